/*
 * Makes a uniquely named directory with mkdtemp and deletes it, with its contents, at the end of
 * scope.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zel::testing {

// A fresh, empty directory under the system's temporary folder, removed by its destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zel-test") {
    // mkdtemp replaces the X characters in place, so it needs this writable string, which
    // afterwards holds the real name.
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zel::testing
