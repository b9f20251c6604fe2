#pragma once

// Bounds on what business applications send. An application is a separate program that may be
// broken or hostile: identifiers it sends are checked before any store lookup, and its texts are
// cut before they reach the log or the platform.

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace zel::app_server {

inline constexpr std::size_t kMaxIdLength = 256;      // characters
inline constexpr std::size_t kMaxLoggedText = 4096;   // bytes of an application text in a log line
inline constexpr std::size_t kMaxTokenLength = 4096;  // bytes of a verification token

// True when the UTF-8 text holds a C0 control character (NUL included), DEL or a C1 control
// character.
bool HoldsControlCharacter(std::string_view text);

// An identifier the agent could have issued or stored: valid UTF-8, at most kMaxIdLength
// characters, no control characters. Empty is accepted; whether empty means anything is the
// caller's business.
Status CheckId(std::string_view id);

// The text cut to at most `limit` bytes on a character boundary, "…" marking a cut.
std::string CutText(std::string_view text, std::size_t limit = kMaxLoggedText);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD: protobuf text
// fields must be UTF-8, or the application cannot read the message at all.
std::string ValidUtf8(std::string_view text);

// The shape of a session id the agent issues: 44 characters of URL-safe base64 ending in "=".
bool IsSessionIdShape(std::string_view id);

}  // namespace zel::app_server
