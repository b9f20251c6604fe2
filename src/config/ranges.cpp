#include "config/ranges.h"

#include <array>
#include <limits>
#include <map>
#include <type_traits>

#include "config/config.h"
#include "foundation/platform_seconds.h"

namespace zel::config {
namespace {

// Ports the agent listens on or connects to; 0 would be a port picked by the system.
constexpr Range kPort{1, 65535};
// Sending periods in seconds: a zero or negative period is no period, and anything beyond a year
// is read as "not for a long time" everywhere else the agent takes seconds.
constexpr Range kPeriod{1, kPlatformSecondsLimit};
// Log limits (days, megabytes): 0 or below leaves the logger's own limit in force (30 days,
// 50 MB), so a negative value is kept as it is rather than replaced by the settings' default; the
// logger takes an int.
constexpr Range kLogLimit{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};

struct KeyRange {
  std::string_view key;
  Range range;
};
constexpr std::array<KeyRange, 7> kRanges{{
    {"zela_port", kPort},
    {"zelu_port", kPort},
    {"zel_mqtt_port", kPort},
    {"log_depth_in_days", kLogLimit},
    {"log_depth_in_mb", kLogLimit},
    {"static_data_timeout_in_sec", kPeriod},
    {"dynamic_data_timeout_in_sec", kPeriod},
}};

template <class T>
void CollectDefaults(const T& rec, std::map<std::string, int64_t, std::less<>>& out) {
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (record::Described<M>)
      CollectDefaults(rec.*(f.member), out);
    else if constexpr (std::is_same_v<M, int64_t>)
      out.emplace(std::string(f.Key()), rec.*(f.member));
  });
}

}  // namespace

std::optional<Range> RangeOf(std::string_view key) {
  for (const auto& r : kRanges)
    if (r.key == key) return r.range;
  return std::nullopt;
}

int64_t DefaultOf(std::string_view key) {
  static const auto defaults = [] {
    std::map<std::string, int64_t, std::less<>> out;
    CollectDefaults(DefaultProvider::Defaults(), out);
    return out;
  }();
  auto it = defaults.find(key);
  return it == defaults.end() ? 0 : it->second;
}

Status CheckRange(std::string_view key, std::string_view name, int64_t value) {
  auto range = RangeOf(key);
  if (!range || (value >= range->min && value <= range->max)) return {};
  return Fail(fmt::format("{}: значение {} вне допустимого диапазона {}–{}", name, value,
                          range->min, range->max));
}

std::optional<std::string> KeepOrDefault(std::string_view key, std::string_view name,
                                         int64_t& value) {
  auto st = CheckRange(key, name, value);
  if (st) return std::nullopt;
  value = DefaultOf(key);
  return fmt::format("{}; используется значение по умолчанию {}", st.error().Text(), value);
}

}  // namespace zel::config
