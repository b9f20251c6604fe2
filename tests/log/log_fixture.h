/*
 * Gives log tests a scratch directory, an in-memory log output and helpers that read written logs
 * back. Text from ReadFile or ReadGzip can be cut by SplitLines, and a single line then goes
 * through Parse and Keys. CaptureOutput guards its lines and close count with one mutex, so a test
 * may read them while another thread logs.
 */
#pragma once

#include "support/temp_dir.h"

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logger.h"

namespace zel::logtest {

// A temp dir that can also list what the logger left in it.
class TempDir : public zel::testing::TempDir {
 public:
  TempDir() : zel::testing::TempDir("zel-log") {}

  // Names of the entries, sorted.
  std::vector<std::string> List(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path() / sub))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so tests could not compare the names without this.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// An output that keeps the lines it is given.
class CaptureOutput : public LogOutput {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy, made under the lock, that later writes can't change.
    return lines_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int closes_ = 0;
};

// A file that can't be opened reads as empty text, whereas ReadGzip throws.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string ReadGzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) throw std::runtime_error("gzopen " + path);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop also ends on a read error, so a damaged archive yields the part decoded before it.
  gzclose(gz);
  return out;
}

// The text split after each newline; every line keeps its newline.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline is kept: "a\nb" gives "a\n" and "b".
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

inline nlohmann::ordered_json Parse(const std::string& line) {
  // The ordered type keeps keys as written, so Keys can check field order; malformed text throws.
  return nlohmann::ordered_json::parse(line);
}

inline std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

}  // namespace zel::logtest
