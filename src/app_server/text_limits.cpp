/*
 * Checks and trims untrusted text byte by byte, without relying on a locale. One decoder,
 * SequenceLength, decides what counts as a valid UTF-8 character; the identifier check, the
 * control-character search and the repair of broken text walk their input with it. They differ on
 * a bad byte: the check fails, the search skips it and the repair substitutes it.
 */
#include "app_server/text_limits.h"

#include <fmt/format.h>

#include <cstdint>

namespace zel::app_server {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it does not start one; the code
// point goes to `cp`.
std::size_t SequenceLength(std::string_view s, uint32_t& cp) {
  // Reads s[0] unconditionally, so callers must pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n = 0;
  // The smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not valid UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace

bool HoldsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    std::size_t n = SequenceLength(text.substr(i), cp);
    // A lone byte 0x85 is skipped as invalid, while C2 85 decodes to U+0085 and counts as a
    // control character.
    if (n == 0) {
      ++i;
      continue;
    }
    if (IsControl(cp)) return true;
    i += n;
  }
  return false;
}

Status CheckId(std::string_view id) {
  std::size_t chars = 0;
  // Counts characters, not bytes: 256 two-byte letters pass although they take 512 bytes.
  for (std::size_t i = 0; i < id.size(); ++chars) {
    uint32_t cp = 0;
    std::size_t n = SequenceLength(id.substr(i), cp);
    if (n == 0) return Fail("идентификатор не в кодировке UTF-8");
    if (IsControl(cp)) return Fail("идентификатор содержит управляющие символы");
    i += n;
  }
  if (chars > kMaxIdLength)
    return Fail(fmt::format("идентификатор длиннее {} символов", kMaxIdLength));
  return {};
}

std::string CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Cutting "aé" at 2 lands on the second byte of "é", so end drops to 1 and the result is "a…";
  // the marker's own bytes come on top of the limit.
  std::size_t end = limit;
  // Back up to the start of the character the limit falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    std::size_t n = SequenceLength(text.substr(i), cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte only, so a truncated E2 82 yields two replacement characters and a valid
      // character right after is kept.
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

bool IsSessionIdShape(std::string_view id) {
  // The size test comes first because back() on an empty view is undefined.
  if (id.size() != 44 || id.back() != '=') return false;
  for (char c : id.substr(0, 43)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zel::app_server
