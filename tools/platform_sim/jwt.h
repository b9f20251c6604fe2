#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/record.h"

namespace zel::platform_sim {

// A compact JWT signed with HMAC-SHA256 over `payload`.
Result<std::string> SignHS256(const Json& payload, std::string_view key);

// Base64url without padding.
std::string Base64Url(std::string_view data);

}  // namespace zel::platform_sim
