/*
 * Builds a compact JWT: header and payload are base64url-encoded and joined with a dot, and the
 * raw HMAC-SHA256 of exactly that text is appended as a third encoded part.
 */
#include "platform_sim/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/base64.h"

namespace zel::platform_sim {

std::string Base64Url(std::string_view data) {
  std::string s = Base64Encode(data);
  // Swaps the two characters that differ from plain base64, then drops the padding: the single
  // byte 0xFF gives "_w" instead of "/w==".
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> SignHS256(const Json& payload, std::string_view key) {
  const std::string signingInput = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                   Base64Url(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
            &len))
    return Fail("HMAC-SHA256 failed");
  return signingInput + "." + Base64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

}  // namespace zel::platform_sim
