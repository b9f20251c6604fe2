#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zel::inventory {

using TimePoint = std::chrono::system_clock::time_point;
// Collectors read the time through this, so tests can move it.
using Clock = std::function<TimePoint()>;

inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// Time since boot, suspended time included. Cache ages are measured on it: the wall clock can be
// set back (by hand, or by a first time sync on a device without a battery-backed clock), and an
// age measured there would then keep a cached value for as long as the clock was moved.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using MonotonicTime = BootClock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

inline MonotonicTime MonotonicNow() { return BootClock::now(); }

// When a cached value was collected: the wall time to show, the monotonic time for its age.
struct CacheStamp {
  TimePoint wall;
  MonotonicTime mono;
};

// A full local date and time: 2024-05-17 12:03:21.123456789 +0300 MSK.
std::string FormatTimestamp(TimePoint t);

}  // namespace zel::inventory
