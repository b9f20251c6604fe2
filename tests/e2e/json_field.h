#pragma once

#include <regex>
#include <string>

namespace zel::testing {

// The value of `key` in a line of JSON the programs under test print, string or not; empty when
// the key is missing.
inline std::string Field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":\"?([^\",}]*)");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

}  // namespace zel::testing
