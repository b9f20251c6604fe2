/*
 * Hides sensitive parts of log text and limits its length. MaskTopic() consults the process-wide
 * switch in MaskingEnabled(), while CutForLog() applies whether masking is on or off.
 */
#include "foundation/mask.h"

#include <cstdlib>

namespace zel {

bool MaskingEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("DISABLE_MASK");
    if (!v) return true;
    std::string_view s(v);
    return !(s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True");
  }();
  return enabled;
}

std::string MaskTopic(std::string_view topic) {
  if (!MaskingEnabled()) return std::string(topic);
  auto pos = topic.rfind('/');
  if (pos == std::string_view::npos) return "****";
  return "****/" + std::string(topic.substr(pos + 1));
}

std::string CutForLog(std::string text) {
  if (text.size() <= kLoggedTextLimit) return text;
  size_t n = kLoggedTextLimit;
  // Not in the middle of a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // If a two-byte character occupies bytes 4095 and 4096, n steps back to 4095 and the whole
  // character is dropped. The ellipsis is added on top of the limit.
  text.resize(n);
  text += "…";
  return text;
}

}  // namespace zel
