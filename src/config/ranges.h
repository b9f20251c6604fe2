#pragma once

// The values each numeric setting may take. Every source of settings checks against the same
// table: an import naming a value outside it is refused whole, while the settings file and the
// environment fall back to the built-in default for that one setting.
//
//   if (auto st = CheckRange("zela_port", "zela_port", 70000); !st)
//     return st;  // "zela_port: значение 70000 вне допустимого диапазона 1–65535"
//   if (auto note = KeepOrDefault("zela_port", "ZELA_PORT", port)) problems.push_back(*note);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace zel::config {

struct Range {
  int64_t min = 0;
  int64_t max = 0;
};

// The range of the numeric setting with this JSON key; nullopt for a key without one.
std::optional<Range> RangeOf(std::string_view key);

// The built-in default of the numeric setting with this JSON key (0 for an unknown key).
int64_t DefaultOf(std::string_view key);

// An error "<name>: значение <value> вне допустимого диапазона <min>–<max>" when `value` lies
// outside the range of the setting with JSON key `key`; `name` is what the source calls the
// setting (a JSON or YAML key, an environment variable).
Status CheckRange(std::string_view key, std::string_view name, int64_t value);

// A value read at start-up: kept when in range, else replaced by the built-in default. The text
// returned for a replaced value gives the reason and the default taken.
std::optional<std::string> KeepOrDefault(std::string_view key, std::string_view name,
                                         int64_t& value);

}  // namespace zel::config
