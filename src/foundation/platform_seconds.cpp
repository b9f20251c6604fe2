#include "foundation/platform_seconds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zel {
namespace {

// One year of `second`s, saturated for a unit so long that a year of it does not fit.
Duration Limit(Duration second) {
  if (second.count() > std::numeric_limits<Duration::rep>::max() / kPlatformSecondsLimit)
    return Duration::max();
  return kPlatformSecondsLimit * second;
}

}  // namespace

std::optional<Duration> PlatformSeconds(uint64_t seconds, Duration second) {
  if (seconds >= static_cast<uint64_t>(kPlatformSecondsLimit)) return Limit(second);
  return static_cast<int64_t>(seconds) * second;
}

std::optional<Duration> PlatformSeconds(int64_t seconds, Duration second) {
  if (seconds < 0) return std::nullopt;
  return PlatformSeconds(static_cast<uint64_t>(seconds), second);
}

std::optional<Duration> PlatformSeconds(double seconds, Duration second) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (seconds >= static_cast<double>(kPlatformSecondsLimit)) return Limit(second);
  // Below a year the product stays far inside the range of a nanosecond count.
  return Duration(static_cast<Duration::rep>(seconds * static_cast<double>(second.count())));
}

std::optional<Duration> PlatformSeconds(const nlohmann::ordered_json& value, Duration second) {
  if (value.is_number_float()) return PlatformSeconds(value.get<double>(), second);
  if (value.is_number_unsigned()) return PlatformSeconds(value.get<uint64_t>(), second);
  if (value.is_number_integer()) return PlatformSeconds(value.get<int64_t>(), second);
  return std::nullopt;
}

Duration PlatformSecondsUntil(int64_t unixSeconds, std::chrono::system_clock::time_point now) {
  // In 64 bits on every machine: whole seconds first (a difference beyond the limit is the
  // limit), nanoseconds only once the difference is known to be small.
  constexpr int64_t kNanos = 1'000'000'000;
  constexpr int64_t kLimit = kPlatformSecondsLimit * kNanos;
  const int64_t nowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t nowSeconds = nowNanos / kNanos;
  int64_t nowRest = nowNanos % kNanos;
  if (nowRest < 0) {
    nowRest += kNanos;
    --nowSeconds;
  }
  int64_t seconds = 0;
  if (__builtin_sub_overflow(unixSeconds, nowSeconds, &seconds))
    return std::chrono::nanoseconds(unixSeconds > 0 ? kLimit : -kLimit);
  if (seconds > kPlatformSecondsLimit + 1) return std::chrono::nanoseconds(kLimit);
  if (seconds < -kPlatformSecondsLimit - 1) return std::chrono::nanoseconds(-kLimit);
  return std::chrono::nanoseconds(std::clamp(seconds * kNanos - nowRest, -kLimit, kLimit));
}

}  // namespace zel
