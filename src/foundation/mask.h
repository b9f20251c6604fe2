#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/record.h"

namespace zel {

// Masking of identifiers, secrets, tokens and topics in log text. "DISABLE_MASK" set to 1, t, T,
// TRUE, true or True turns it off; the variable is read once per process.
bool MaskingEnabled();

// The masked text form of a value (records with sensitive fields as *****), or its plain text
// form with all fields when masking is off.
template <class T>
std::string MaskSensitiveFields(const T& value) {
  return MaskingEnabled() ? MaskedText(value) : PlusV(value);
}

// "****/" and the part after the last "/"; "****" without a "/".
std::string MaskTopic(std::string_view topic);

// "******", or the plain text form when masking is off.
template <class T>
std::string MaskText(const T& value) {
  return MaskingEnabled() ? std::string("******") : PlusV(value);
}

// Record text in a log line is cut here.
inline constexpr size_t kLoggedTextLimit = 4096;

// The text cut at kLoggedTextLimit bytes (never inside a UTF-8 sequence), with "…" when cut.
std::string CutForLog(std::string text);

// A record as a log line shows it: masked, and cut.
template <class T>
std::string MaskedForLog(const T& record) {
  return CutForLog(MaskSensitiveFields(record));
}

}  // namespace zel
