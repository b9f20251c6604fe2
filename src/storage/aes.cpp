/*
 * Encrypts and decrypts strings with AES-GCM through OpenSSL, and hashes text with SHA-256.
 * AesGcm::New loads the key into two contexts, one per direction, which Seal and Open reuse by
 * setting just a new nonce for each message. Failures come back as Result errors, with OpenSSL's
 * own error text added where there is one.
 */
#include "storage/aes.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "storage/storage.h"

namespace zel::storage {
namespace {

// Together these add 28 bytes to every message, so an empty plaintext seals to exactly 28 bytes.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Fetched once and kept for the life of the process: an implicit fetch on every use costs more
// than sealing a small value.
const EVP_CIPHER* Fetched(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// The key length alone selects the cipher. The statics are initialised once, thread-safely, and a
// failed fetch is remembered as null too.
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

// Reports the oldest queued error and empties the rest of this thread's queue, so that leftovers
// are not blamed on a later failure.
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

void AesGcm::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Result<AesGcm> AesGcm::New(std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  Ctx seal(EVP_CIPHER_CTX_new()), open(EVP_CIPHER_CTX_new());
  if (!seal || !open) return Fail(OpenSslError("cipher context"));
  // The key schedule happens here; each message then only sets its nonce.
  if (EVP_EncryptInit_ex(seal.get(), *cipher, nullptr, U(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(open.get(), *cipher, nullptr, U(key), nullptr) != 1)
    return Fail(OpenSslError("cipher key"));
  return AesGcm(std::move(seal), std::move(open));
}

Result<std::string> AesGcm::Seal(std::string_view plaintext) {
  // Sized once for all three parts: 5 bytes of plaintext give 33, with the nonce at 0-11, the
  // ciphertext at 12-16 and the tag at 17-32.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  unsigned char* nonce = U(out);
  unsigned char* body = nonce + kNonceSize;
  // Drawn anew for each message, because GCM loses its protection when a nonce repeats under the
  // same key.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(OpenSslError("random nonce"));
  int len = 0;
  // Null cipher and key arguments keep those loaded by New.
  if (EVP_EncryptInit_ex(seal_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(seal_.get(), body, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(seal_.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1)
    return Fail(OpenSslError("encrypt"));
  return out;
}

Result<std::string> AesGcm::Open(std::string_view data) {
  if (data.size() < kNonceSize) return Fail(kCiphertextTooShort);
  // Shorter than a tag cannot be genuine; GCM would reject it the same way.
  if (data.size() < kNonceSize + kTagSize) return Fail(kAuthenticationFailed);
  std::string_view nonce = data.substr(0, kNonceSize);
  // May be empty: 28 bytes of input leave no ciphertext, but the tag is still checked.
  std::string_view sealed = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  // OpenSSL copies the tag in; it never writes through this pointer.
  void* tag = const_cast<char*>(data.data() + data.size() - kTagSize);

  std::string out(sealed.size(), '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(open_.get(), nullptr, nullptr, nullptr, U(nonce)) != 1 ||
      EVP_DecryptUpdate(open_.get(), U(out), &len, U(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1)
    return Fail(OpenSslError("decrypt"));
  // The tag is compared here; until this succeeds `out` holds unverified text, which must not be
  // returned.
  if (EVP_DecryptFinal_ex(open_.get(), U(out) + len, &len) != 1) {
    // A mismatch is an ordinary outcome, as when the storage tries its key on plain values, so it
    // must not stay in the error queue.
    ERR_clear_error();
    return Fail(kAuthenticationFailed);
  }
  return out;
}

// Repeats the key setup on every call; for many messages under one key, keep an AesGcm instead.
Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext) {
  auto aes = AesGcm::New(key);
  if (!aes) return std::unexpected(aes.error());
  return aes->Seal(plaintext);
}

Result<std::string> DecryptAES(std::string_view key, std::string_view data) {
  auto aes = AesGcm::New(key);
  if (!aes) return std::unexpected(aes.error());
  return aes->Open(data);
}

// Returns the 32 raw bytes, not hex, which is why SetSecretKey can use the digest directly as an
// AES-256 key.
std::string Sha256(std::string_view text) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(text), text.size(), U(digest));
  return digest;
}

}  // namespace zel::storage
