#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/record.h"

namespace zel {

// A moment in whole seconds together with the zone offset it was taken in. The zero value is
// 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t offset = 0;        // seconds east of UTC

  bool IsZero() const { return unix == kZeroUnix; }
  // The current local time truncated to whole seconds.
  static Timestamp Now();
  // 2025-12-05T08:42:22+03:00, or ...Z for a zero offset.
  std::string RFC3339() const;
  // Accepts fractional seconds (dropped) and Z or ±hh:mm.
  static std::optional<Timestamp> ParseRFC3339(std::string_view text);
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The current UTC offset of the local zone: +03:00.
std::string GetLocalTimezone();

// The local time of day of a moment, as an operator reads it: 21:04:05.
std::string LocalClock(int64_t unix);

// Days since 1970-01-01 from a civil date (proleptic Gregorian calendar), whatever the width of
// time_t, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

namespace record {
template <>
struct Codec<Timestamp> {
  static void ToJson(const Timestamp& v, Json& out) { out = v.RFC3339(); }
  static Status FromJson(const Json& j, Timestamp& v, std::string_view where) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(TypeError(j, where, "time"));
    auto t = Timestamp::ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return std::unexpected(Error(fmt::format("cannot parse time in field {}", where)));
    v = *t;
    return {};
  }
  static bool Empty(const Timestamp& v) { return v.IsZero(); }
  static void PlusV(std::string& out, const Timestamp& v) { out += v.RFC3339(); }
  static void Masked(std::string& out, const Timestamp& v) { PlusV(out, v); }
};
}  // namespace record

}  // namespace zel
