/*
 * Gives tests a real directory tree that lasts as long as its object, and a fake program runner
 * that records each command, then answers from handlers registered beforehand.
 */
#include "inventory/fakes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace zel::inventory::testing {

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "zel-inv-XXXXXX").string();
  // Fills in the X's inside tmpl and returns a pointer into it, so root_ must copy the path before
  // tmpl goes.
  char* dir = ::mkdtemp(tmpl.data());
  if (!dir) std::abort();
  root_ = dir;
}

TempTree::~TempTree() {
  std::error_code ec;
  // Removal can fail if a test took the owner's rights off the root; errors go to ec, as a
  // destructor must not throw.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

fs::path TempTree::Write(const fs::path& rel, std::string_view content) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

fs::path TempTree::Dir(const fs::path& rel) const {
  fs::create_directories(root_ / rel);
  return root_ / rel;
}

void TempTree::Link(const fs::path& target, const fs::path& rel) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  fs::create_directory_symlink(target, p);
}

void FakeRunner::OnOutput(std::vector<std::string> argv, std::string out, int status) {
  On(std::move(argv), [out, status](const std::vector<std::string>&) -> Result<CommandOutput> {
    return CommandOutput{status, out, {}};
  });
}

CommandRunner FakeRunner::Runner() {
  // Captures this, so the FakeRunner must outlive the returned runner.
  return [this](const std::vector<std::string>& argv) { return Run(argv); };
}

Result<CommandOutput> FakeRunner::Run(const std::vector<std::string>& argv) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
  }
  // The first match wins: {"dpkg"} registered before {"dpkg", "-L"} answers both. The lock is
  // released by now, so a handler may call Calls().
  for (const auto& [prefix, handler] : handlers_) {
    if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin()))
      return handler(argv);
  }
  return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
}

}  // namespace zel::inventory::testing
