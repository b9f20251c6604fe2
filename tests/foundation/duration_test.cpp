/*
 * Compares FormatDuration with exact strings, from nanoseconds up to hours.
 */
#include "foundation/duration.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheAgentsTextForm) {
  struct Case {
    Duration d;
    std::string text;
  };
  // Trailing zeros of a fraction are dropped, so 1500us gives 1.5ms, but zero minutes and seconds
  // stay after an hour, as in 1h0m0s.
  const Case cases[] = {
      {0s, "0s"},
      {5s, "5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {Duration(18'639'596'365), "18.639596365s"},
      {Duration(69'486'910'537), "1m9.486910537s"},
      {1500us, "1.5ms"},
      {100us, "100\xC2\xB5s"},
      {10ns, "10ns"},
      {-5s, "-5s"},
      {Duration(1'000'000'001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace zel
