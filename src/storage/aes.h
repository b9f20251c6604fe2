#pragma once

// AES-GCM with a 12-byte random nonce and a 16-byte tag, no additional data. The sealed form is
// nonce || ciphertext || tag.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.h"

struct evp_cipher_ctx_st;

namespace zel::storage {

// One key, ready for many seals and opens (the key schedule is done once). Not thread-safe.
class AesGcm {
 public:
  // `key` is 16, 24 or 32 bytes (AES-128/192/256).
  static Result<AesGcm> New(std::string_view key);

  Result<std::string> Seal(std::string_view plaintext);
  // Fails with kCiphertextTooShort below 12 bytes and kAuthenticationFailed when the key is
  // wrong or the data were altered.
  Result<std::string> Open(std::string_view data);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  using Ctx = std::unique_ptr<evp_cipher_ctx_st, CtxFree>;
  AesGcm(Ctx seal, Ctx open) : seal_(std::move(seal)), open_(std::move(open)) {}

  Ctx seal_, open_;
};

Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext);
Result<std::string> DecryptAES(std::string_view key, std::string_view data);

// SHA-256 of `text`.
std::string Sha256(std::string_view text);

}  // namespace zel::storage
