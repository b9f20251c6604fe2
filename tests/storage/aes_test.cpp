/*
 * Checks the AES helpers in both directions: one published vector opened as fixed bytes, then
 * round trips, altered or short input, and a digest. The vector pins the byte layout, which a
 * round trip alone could not do, because sealing and opening could change together and still
 * agree.
 */
#include "storage/aes.h"

#include <gtest/gtest.h>

#include "storage/storage.h"

namespace zel::storage {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
std::string Unhex(std::string_view hex) {
  std::string out;
  // Stops before an unpaired last digit, so "abc" gives the single byte ab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Sealed form is nonce || ciphertext || tag: the published AES-GCM vector (128-bit zero key,
// zero nonce, one zero block) opens from exactly that layout.
TEST(Aes, OpensKnownVectorInNonceCiphertextTagLayout) {
  const std::string key(16, '\0');
  // 12 nonce bytes, 16 of ciphertext and 16 of tag make 44 in all.
  const std::string sealed = std::string(12, '\0') + Unhex("0388dace60b6a392f328c2b971b2fe78") +
                             Unhex("ab6e47d42cec13bdf53a67b21257bddf");
  auto plain = DecryptAES(key, sealed);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, std::string(16, '\0'));
}

TEST(Aes, RoundTripsForEveryKeySize) {
  for (size_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    const std::string key(size, 'k');
    for (const std::string& text : {std::string(), std::string("{\"a\":1}"), std::string(5000, 'x')}) {
      auto sealed = EncryptAES(key, text);
      ASSERT_TRUE(sealed);
      // Ciphertext is as long as its text, so empty text still seals to 28 bytes.
      EXPECT_EQ(sealed->size(), 12 + text.size() + 16);
      EXPECT_EQ(DecryptAES(key, *sealed).value(), text);
    }
  }
}

TEST(Aes, RejectsBadKeysAndData) {
  EXPECT_FALSE(EncryptAES("short", "x"));
  EXPECT_FALSE(DecryptAES(std::string(33, 'k'), std::string(40, 'x')));

  const std::string key(32, 'k');
  auto sealed = EncryptAES(key, "payload").value();
  struct Case {
    const char* name;
    std::string data;
    const Error& want;
  };
  // Each copy differs from the sealed value in one bit. Index 13 is the second ciphertext byte, as
  // the nonce takes 0 to 11.
  std::string flipped_tag = sealed, flipped_body = sealed, flipped_nonce = sealed;
  flipped_tag.back() ^= 1;
  flipped_body[13] ^= 1;
  flipped_nonce[0] ^= 1;
  // Under 12 bytes there is no whole nonce, which is a length error; from 12 bytes on, a missing
  // or cut tag counts as failed authentication.
  const Case cases[] = {
      {"Empty", "", kCiphertextTooShort},
      {"ElevenBytes", sealed.substr(0, 11), kCiphertextTooShort},
      {"NonceOnly", sealed.substr(0, 12), kAuthenticationFailed},
      {"Truncated", sealed.substr(0, sealed.size() - 1), kAuthenticationFailed},
      {"TagAltered", flipped_tag, kAuthenticationFailed},
      {"BodyAltered", flipped_body, kAuthenticationFailed},
      {"NonceAltered", flipped_nonce, kAuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecryptAES(key, c.data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
  }
  EXPECT_EQ(DecryptAES(key, "short").error().Text(), "ciphertext too short");
  EXPECT_FALSE(DecryptAES(std::string(32, 'o'), sealed)) << "another key";
}

TEST(Aes, Sha256) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("").size(), 32u);
}

}  // namespace
}  // namespace zel::storage
