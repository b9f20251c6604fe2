#pragma once

#include <string_view>

namespace zel {

inline constexpr std::string_view kAgentVersion = "0.2.2.0";
// The agent's own application identity towards the platform.
inline constexpr std::string_view kAgentAppName = "ZO Zavir";
inline constexpr std::string_view kAgentVendor = "РАВО";

}  // namespace zel
