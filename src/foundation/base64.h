#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

using Bytes = std::vector<uint8_t>;

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
inline std::string Base64Encode(const Bytes& data) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// nullopt when the text is not valid padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

// base64url without padding, as used in JWT segments.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace zel
