#pragma once

#include <chrono>
#include <string>

namespace zel {

using Duration = std::chrono::nanoseconds;

// Prints a duration the way the agent's logs and texts show it: 5s, 1m30s, 18.639596365s,
// 1h0m0s, 1.5ms, 0s.
std::string FormatDuration(Duration d);

}  // namespace zel
