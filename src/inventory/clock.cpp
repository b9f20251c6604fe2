/*
 * Reads the boot-time clock as a chrono time point, and formats wall-clock moments as local text
 * with only the fraction digits they need.
 */
#include "inventory/clock.h"

#include <time.h>

#include <ctime>

#include <fmt/format.h>

namespace zel::inventory {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::string FormatTimestamp(TimePoint t) {
  auto since = t.time_since_epoch();
  // Rounding down keeps the fraction non-negative before 1970: -0.25 s is second -1 plus 750000000
  // ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[32], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string frac;
  // A non-zero value guarantees a digit that stops the trimming: 120000000 becomes .12.
  if (nanos != 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{}{} {}", date, frac, zone);
}

}  // namespace zel::inventory
