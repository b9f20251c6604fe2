#pragma once

// Bounded decoding of what the platform's broker delivers. A broken or hostile peer on the broker
// must not exhaust the stack, memory or the log: documents nested too deeply and identifiers that
// are too long or hold control characters are refused like text that is not JSON at all, so every
// caller handles them on the one path it already has for undecodable input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/record.h"

namespace zel::platform::mqtt {

inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxIdLength = 256;  // characters

// An identifier of a task, an application or an operation: at most kMaxIdLength characters and no
// control characters (C0, DEL, C1). Empty is accepted; whether empty is meaningful is the reader's
// business.
Status CheckId(std::string_view id);

// True when the UTF-8 text holds a C0 control character (NUL included), DEL or a C1 control
// character.
bool HoldsControlCharacter(std::string_view text);

// Refuses text whose arrays and objects nest deeper than `maxDepth`. Looks only at brackets outside
// strings and stops at the first level too deep, so a megabyte of "[" costs nothing.
Status CheckJsonDepth(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// JSON text within the depth limit, parsed; the parser's message on malformed text.
Result<Json> ParseBoundedJson(std::string_view text);

// The exact bytes of the value of `key` in the top-level JSON object `doc`, as they stand in the
// text (no surrounding whitespace), so a number too big for a double or a "2.50" reaches its
// reader unchanged; decoding and dumping again would round the one and trim the other. Keys match
// after unescaping; of a key given more than once the last counts, as with the parser. Nullopt when
// `doc` is not a well-formed JSON object or lacks the key. Linear in the text and free of
// recursion, so any input, however deep, is safe.
std::optional<std::string_view> RawMemberText(std::string_view doc, std::string_view key);

// A payload record from a message: a JSON object within the limits. Keys the record does not know
// are ignored and a null reads as an empty value; a value of the wrong type is an error.
template <class T>
Result<T> DecodePayload(std::string_view payload) {
  auto json = ParseBoundedJson(payload);
  if (!json) return std::unexpected(json.error());
  constexpr auto desc = record::DescOf<T>();
  // A bare null would decode into an empty record and look like a request with no ids.
  if (!json->is_object()) return std::unexpected(record::TypeError(*json, desc.name, desc.name));
  T value{};
  if (auto st = FromJson(*json, value); !st) return std::unexpected(st.error());
  return value;
}

// The JSON text of a payload record; an encoder fault becomes an error.
template <class T>
Result<std::string> EncodePayload(const T& value) {
  try {
    return ToJsonText(value);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace zel::platform::mqtt
