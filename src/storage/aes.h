#pragma once

// AES-GCM with a 12-byte random nonce and a 16-byte tag, no additional data. The sealed form is
// nonce || ciphertext || tag.

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace zel::storage {

// `key` is 16, 24 or 32 bytes (AES-128/192/256).
Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext);

// Fails with kCiphertextTooShort below 12 bytes and kAuthenticationFailed when the key is wrong
// or the data were altered.
Result<std::string> DecryptAES(std::string_view key, std::string_view data);

// SHA-256 of `text`.
std::string Sha256(std::string_view text);

}  // namespace zel::storage
