/*
 * Checks how second counts received as numbers or JSON values become durations that are safe to
 * compute with. Lengths go through PlatformSeconds, which gives an absent result for unusable
 * input and caps the rest at a year. Moments go through PlatformSecondsUntil, which returns the
 * distance from a given now, capped at a year in both directions.
 */
#include "foundation/platform_seconds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zel {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The cap as a plain duration; the limit constant counts the same year in units.
constexpr Duration kYear = 365 * 24h;

TEST(PlatformSeconds, LengthsAreClampedToAYearAndNonsenseIsAbsent) {
  struct Case {
    std::string name;
    nlohmann::ordered_json value;  // as it arrives: an integer, or a double from the store
    Duration second;
    std::optional<Duration> want;
  };
  // Zero is a valid length, but a negative number, text, a bool or null is absent rather than
  // zero. Oversized values are capped before they can overflow nanoseconds. Fractions survive: 1.5
  // gives 1500 ms.
  const Case cases[] = {
      {"Zero", 0, 1s, 0s},
      {"Negative", -1, 1s, std::nullopt},
      {"Five", 5, 1s, 5s},
      {"TenToTheTen", int64_t{10'000'000'000}, 1s, kYear},
      {"Int64Max", kMax, 1s, kYear},
      {"Uint64Max", std::numeric_limits<uint64_t>::max(), 1s, kYear},
      {"Int64Min", std::numeric_limits<int64_t>::min(), 1s, std::nullopt},
      {"JustUnderAYear", kPlatformSecondsLimit - 1, 1s, kYear - 1s},
      {"DoubleZero", 0.0, 1s, 0s},
      {"DoubleNegative", -1.0, 1s, std::nullopt},
      {"DoubleFive", 5.0, 1s, 5s},
      {"DoubleFraction", 1.5, 1s, 1500ms},
      {"DoubleTenToTheTen", 1e10, 1s, kYear},
      {"DoubleInt64Max", 9.223372036854775807e18, 1s, kYear},
      {"DoubleHuge", 1e300, 1s, kYear},
      {"AbsentParameter", "", 1s, std::nullopt},
      {"Text", "5", 1s, std::nullopt},
      {"Null", nullptr, 1s, std::nullopt},
      {"Bool", true, 1s, std::nullopt},
      // Tests shrink the unit; the year shrinks with it.
      {"ShrunkFive", 5, 1ms, 5ms},
      {"ShrunkTenToTheTen", int64_t{10'000'000'000}, 1ms, kPlatformSecondsLimit * 1ms},
      {"ShrunkInt64Max", kMax, 1ms, kPlatformSecondsLimit * 1ms},
      {"ShrunkFraction", 2.5, 1ms, 2500us},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformSeconds(c.value, c.second), c.want) << c.name;
}

TEST(PlatformSeconds, NumbersDirectly) {
  EXPECT_EQ(PlatformSeconds(5), Duration(5s));
  EXPECT_EQ(PlatformSeconds(-1), std::nullopt);
  EXPECT_EQ(PlatformSeconds(kMax), kYear);
  EXPECT_EQ(PlatformSeconds(10'000'000'000LL), kYear);
  EXPECT_EQ(PlatformSeconds(5u, 1ms), Duration(5ms));
  EXPECT_EQ(PlatformSeconds(0.25), Duration(250ms));
  EXPECT_EQ(PlatformSeconds(std::nan("")), std::nullopt);
  // Infinity is absent, unlike the huge but finite 1e300, which is capped at a year.
  EXPECT_EQ(PlatformSeconds(std::numeric_limits<double>::infinity()), std::nullopt);
  // Negative zero counts as zero, not as a negative length.
  EXPECT_EQ(PlatformSeconds(-0.0), Duration(0s));
  // A unit so long that a year of it does not fit saturates instead of wrapping.
  EXPECT_EQ(PlatformSeconds(kMax, 1000h), Duration::max());
}

TEST(PlatformSeconds, MomentsAreClampedToAYearEitherWay) {
  // 2025-01-01T00:00:00.250Z
  const auto now = std::chrono::system_clock::time_point(1735689600s + 250ms);
  struct Case {
    std::string name;
    int64_t at;
    Duration want;
  };
  // The clock stands 250 ms past 1735689600, so that very second is already -250 ms away, and
  // 1735689660 is 59.75 s ahead. Extreme values must be capped without overflowing in the
  // subtraction.
  const Case cases[] = {
      {"InAMinute", 1735689660, 60s - 250ms},
      {"Now", 1735689600, -250ms},
      {"AnHourAgo", 1735686000, -1h - 250ms},
      {"Zero", 0, -kYear},
      {"Negative", -1, -kYear},
      {"TenToTheTen", 10'000'000'000, kYear},  // beyond the nanosecond clock's 2262
      {"Year9999", 253402300799, kYear},
      {"Int64Max", kMax, kYear},
      {"Int64Min", std::numeric_limits<int64_t>::min(), -kYear},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformSecondsUntil(c.at, now), c.want) << c.name;
}

}  // namespace
}  // namespace zel
