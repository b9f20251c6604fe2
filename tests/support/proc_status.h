#pragma once

// This process's resident memory and threads, for tests that check what a flood leaves behind.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace zel::testing {

// VmRSS of /proc/self/status; -1 when it cannot be read.
inline long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

inline std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace zel::testing
