#include "platform/mqtt/decode.h"

#include <fmt/format.h>

namespace zel::platform::mqtt {

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool HoldsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Status CheckId(std::string_view id) {
  if (HoldsControlCharacter(id)) return Fail("holds a control character");
  std::size_t characters = 0;
  for (char c : id)
    if (!IsContinuationByte(static_cast<unsigned char>(c)) && ++characters > kMaxIdLength)
      return Fail(fmt::format("longer than {} characters", kMaxIdLength));
  return {};
}

Status CheckJsonDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth)
          return Fail(fmt::format("JSON nested deeper than {} levels", maxDepth));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<Json> ParseBoundedJson(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return std::unexpected(st.error());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace zel::platform::mqtt
