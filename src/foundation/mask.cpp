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

}  // namespace zel
