/*
 * Turns bytes from OpenSSL's random generator into fixed-width text. Each generator fills a byte
 * array, reads it as a big-endian number or as UUID fields, and returns an error in place of a
 * token when the draw fails.
 */
#include "foundation/tokens.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zel {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

Status RandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return Fail(buf);
  }
  return {};
}

}  // namespace

Result<std::string> GenerateBase36Token() {
  std::array<uint8_t, 8> b{};
  if (auto st = RandomBytes(b.data(), b.size()); !st)
    return Fail(fmt::format("не удалось сгенерировать случайное число: {}", st.error().Text()));
  uint64_t r = 0;
  for (uint8_t x : b) r = (r << 8) | x;
  // The remainder is at most 36^8 - 2, so it fits in eight base-36 digits.
  uint64_t n = r % 2821109907455ULL;  // 36^8 - 1
  std::string out(8, '0');
  // Digits are written from the right, and the places not reached keep their '0': 37 gives
  // 00000011.
  for (int i = 7; i >= 0 && n > 0; --i) {
    out[i] = kAlphabet[n % 36];
    n /= 36;
  }
  return out;
}

Result<std::string> GenerateBase62Token() {
  std::array<uint8_t, 16> b{};
  if (auto st = RandomBytes(b.data(), b.size()); !st)
    return Fail(fmt::format("ошибка генерации случайных чисел: {}", st.error().Text()));
  // The 128-bit number the bytes make, in base 62: long division in 32-bit parts, so that every
  // machine computes it the same way.
  std::array<uint32_t, 4> n{};
  for (size_t i = 0; i < b.size(); ++i) n[i / 4] = (n[i / 4] << 8) | b[i];
  // 62^21 is less than 2^128 and 62^22 is more, so 22 digits hold every value.
  std::string out(22, '0');
  for (int i = 21; i >= 0; --i) {
    uint64_t rest = 0;
    for (auto& part : n) {
      const uint64_t cur = (rest << 32) | part;
      // rest is below 62, so cur is below 62 * 2^32 and the quotient fits in 32 bits.
      part = static_cast<uint32_t>(cur / 62);
      rest = cur % 62;
    }
    out[i] = kAlphabet[rest];
  }
  return out;
}

Result<std::string> NewUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = RandomBytes(b.data(), b.size()); !st) return std::unexpected(st.error());
  // Sets the version and variant bits and leaves the others random: 0xFF becomes 0x4F here and
  // 0xBF in byte 8.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
  }
  return out;
}

}  // namespace zel
