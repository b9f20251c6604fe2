#pragma once

// What the fuzz targets share: the input as text, and cutting it into the parts a target feeds to
// different arguments.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zel::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `separator`, taken off `rest`; all of `rest` when there is none.
inline std::string_view TakeUntil(std::string_view& rest, char separator) {
  auto at = rest.find(separator);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return head;
}

// The first byte of the input as a small choice, taken off the input; 0 when it is empty.
inline uint8_t TakeByte(std::string_view& rest) {
  if (rest.empty()) return 0;
  auto b = static_cast<uint8_t>(rest.front());
  rest.remove_prefix(1);
  return b;
}

}  // namespace zel::fuzz
