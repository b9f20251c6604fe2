#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/duration.h"

namespace zel {

// The longest length a platform-given number of seconds stands for: one year. Anything longer
// (10^10 s, INT64_MAX) means "not for a long time" and would overflow a nanosecond count.
inline constexpr int64_t kPlatformSecondsLimit = int64_t{365} * 24 * 3600;

// A length the platform gives in seconds (next_connection, connection_ttl, next_timeout_update,
// a Retry-After), as a duration of `second`s (tests shrink the unit), clamped to one year of
// them. A fraction is kept. nullopt for a value that is no length at all (negative, not finite,
// not a number): the caller treats it like an absent value.
std::optional<Duration> PlatformSeconds(int64_t seconds, Duration second = std::chrono::seconds(1));
std::optional<Duration> PlatformSeconds(uint64_t seconds, Duration second = std::chrono::seconds(1));
std::optional<Duration> PlatformSeconds(double seconds, Duration second = std::chrono::seconds(1));
// A stored or received JSON value: integer and floating-point numbers as above; anything else
// (the empty string that stands for an absent parameter included) is nullopt.
std::optional<Duration> PlatformSeconds(const nlohmann::ordered_json& value,
                                        Duration second = std::chrono::seconds(1));

// Other integer types without an ambiguous call: PlatformSeconds(5).
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int64_t> && !std::same_as<T, uint64_t>)
std::optional<Duration> PlatformSeconds(T seconds, Duration second = std::chrono::seconds(1)) {
  if constexpr (std::is_signed_v<T>)
    return PlatformSeconds(static_cast<int64_t>(seconds), second);
  else
    return PlatformSeconds(static_cast<uint64_t>(seconds), second);
}

// The time from `now` until a platform-given moment in Unix seconds (a token's "exp" or "iat",
// an HTTP date), negative when it has passed, clamped to one year either way. Moments far
// beyond what the clock can hold (a year 9999 date) come out as a year, never wrapped round.
Duration PlatformSecondsUntil(int64_t unixSeconds, std::chrono::system_clock::time_point now);

}  // namespace zel
