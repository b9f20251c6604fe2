/*
 * Builds topic names by filling patterns, and takes inbound topics apart into agent, service and
 * task name. The two directions order agent and service differently, so extractComponents looks
 * for prefixes and not for positions. ValidateAUID checks an identifier for use in a name; the
 * Name methods do not call it, so the caller has to.
 */
#include "platform/mqtt/topics.h"

#include <fmt/format.h>

#include <vector>

#include "platform/mqtt/decode.h"

namespace zel::platform::mqtt {

std::string FormatTopic(std::string_view pattern, std::string_view auid) {
  // fmt::runtime gives up the compile-time check of the pattern: one that asks for more than a
  // single argument throws here.
  return fmt::format(fmt::runtime(pattern), auid);
}

std::string OutboundTopic::Name(std::string_view auid) const { return FormatTopic(pattern, auid); }

std::string TaskAnswerTopic::Name(std::string_view service, std::string_view auid,
                                  std::string_view taskName) const {
  return fmt::format(fmt::runtime(pattern), service, auid, taskName);
}

namespace {

// Empty segments are kept, so "a//b" gives "a", "" and "b", and an empty topic gives one empty
// segment. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitTopic(std::string_view topic) {
  std::vector<std::string_view> segments;
  for (;;) {
    auto slash = topic.find('/');
    segments.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    topic.remove_prefix(slash + 1);
  }
}

// The text after `prefix` in the first segment holding it, up to a repeat of the prefix.
std::string_view AfterPrefix(const std::vector<std::string_view>& segments,
                             std::string_view prefix) {
  // The prefix may stand anywhere in a segment. The first segment holding it decides: when nothing
  // follows the prefix there, the result is empty and later segments are not tried.
  for (auto segment : segments) {
    auto pos = segment.find(prefix);
    if (pos == std::string_view::npos) continue;
    auto rest = segment.substr(pos + prefix.size());
    return rest.substr(0, rest.find(prefix));
  }
  return {};
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte announces n continuation bytes; a sequence cut off by the end of the text is
    // invalid, and the loop below never reads past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // For example, the bytes C1 81 decode to 0x41, which is below the 0x80 a two-byte form must
    // reach.
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

Result<TopicComponents> extractComponents(std::string_view topic) {
  const auto segments = SplitTopic(topic);
  if (segments.size() < 3) return Fail("invalid input format");
  TopicComponents parts;
  parts.agentID = AfterPrefix(segments, "agent:");
  if (parts.agentID.empty()) return Fail("agent prefix not found");
  parts.service = AfterPrefix(segments, "svc:");
  if (parts.service.empty()) return Fail("service prefix not found");
  // The last segment is taken as it is: empty after a trailing slash, or the service segment
  // itself when nothing follows that.
  parts.taskName = segments.back();
  return parts;
}

Status ValidateAUID(std::string_view auid) {
  if (auid.empty()) return Fail("AUID is empty");
  for (char c : auid)
    if (c == '/' || c == '+' || c == '#')
      return Fail(fmt::format("AUID holds \"{}\", which topic names cannot carry", c));
  if (HoldsControlCharacter(auid)) return Fail("AUID holds a control character");
  if (!ValidUtf8(auid)) return Fail("AUID is not valid UTF-8");
  return {};
}

}  // namespace zel::platform::mqtt
