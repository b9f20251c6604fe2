/*
 * Turns bytes into padded base64 text and back, and also decodes the unpadded URL-safe variant.
 * Both decoders share one strict routine and differ only in lookup table and padding rule. Apart
 * from closing padding, a character outside the alphabet, even whitespace, gives nullopt; empty
 * input gives an empty string.
 */
#include "foundation/base64.h"

#include <array>

namespace zel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int8_t, 256> MakeTable(char c62, char c63) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 62; ++i) t[static_cast<uint8_t>(kStd[i])] = static_cast<int8_t>(i);
  t[static_cast<uint8_t>(c62)] = 62;
  t[static_cast<uint8_t>(c63)] = 63;
  return t;
}

std::optional<std::string> Decode(std::string_view in, const std::array<int8_t, 256>& table,
                                  bool padded) {
  if (padded && in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (padded) {
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    // At most two signs are stripped; any other '=' stays in the text and fails the table lookup.
    in.remove_suffix(pad);
  }
  // One leftover character holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old high bits may fall off the unsigned accumulator, since at most 12 low bits are still
    // needed. For "Zg==", 25 and 32 make 1632; shifting by 4 gives 102, 'f', with four zero bits
    // left.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += kStd[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += rest == 2 ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  static const auto table = MakeTable('+', '/');
  return Decode(text, table, true);
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  static const auto table = MakeTable('-', '_');
  return Decode(text, table, false);
}

}  // namespace zel
