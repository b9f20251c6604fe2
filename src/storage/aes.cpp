#include "storage/aes.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "storage/storage.h"

namespace zel::storage {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: an implicit fetch on every use costs more than sealing a small value.
const EVP_CIPHER* Fetched(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return cipher;  // kept for the life of the process
}

Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  static const EVP_CIPHER* const k128 = Fetched("AES-128-GCM");
  static const EVP_CIPHER* const k192 = Fetched("AES-192-GCM");
  static const EVP_CIPHER* const k256 = Fetched("AES-256-GCM");
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = k128; break;
    case 24: cipher = k192; break;
    case 32: cipher = k256; break;
    default: return Fail(fmt::format("invalid AES key size {}", key.size()));
  }
  if (!cipher) return Fail("AES-GCM is not available");
  return cipher;
}

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, buf));
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext) {
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSslError("cipher context"));

  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  unsigned char* nonce = U(out);
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(OpenSslError("random nonce"));

  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, U(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          nonce + kNonceSize + plaintext.size()) != 1)
    return Fail(OpenSslError("encrypt"));
  return out;
}

Result<std::string> DecryptAES(std::string_view key, std::string_view data) {
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  if (data.size() < kNonceSize) return Fail(kCiphertextTooShort);
  // Shorter than a tag cannot be genuine; GCM would reject it the same way.
  if (data.size() < kNonceSize + kTagSize) return Fail(kAuthenticationFailed);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSslError("cipher context"));
  std::string_view nonce = data.substr(0, kNonceSize);
  std::string_view sealed = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));

  std::string out(sealed.size(), '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1)
    return Fail(OpenSslError("decrypt"));
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) != 1) {
    ERR_clear_error();
    return Fail(kAuthenticationFailed);
  }
  return out;
}

std::string Sha256(std::string_view text) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(text), text.size(), U(digest));
  return digest;
}

}  // namespace zel::storage
