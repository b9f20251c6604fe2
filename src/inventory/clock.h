#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zel::inventory {

using TimePoint = std::chrono::system_clock::time_point;
// Collectors read the time through this, so tests can move it.
using Clock = std::function<TimePoint()>;

inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// A full local date and time: 2024-05-17 12:03:21.123456789 +0300 MSK.
std::string FormatTimestamp(TimePoint t);

}  // namespace zel::inventory
