#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace zel::platform_sim {

// The conversation as JSON lines, one per message, in the order the platform saw them:
//   {"time":"2025-05-17T09:03:21.042Z","dir":"from_agent","topic":"external/svc:...",
//    "payload":{...}}
// "dir" is "from_agent" or "to_agent". A payload that is not JSON is kept as "payload_text";
// one over 1 MiB as its first 64 KiB with "payload_bytes". With an echo stream, each message
// is also told there as one short line for a person watching.
class MessageLog {
 public:
  static constexpr std::string_view kFromAgent = "from_agent";
  static constexpr std::string_view kToAgent = "to_agent";

  // Appends to `file` (created with mode 0600: messages carry secrets).
  static Result<std::unique_ptr<MessageLog>> Open(const std::filesystem::path& file,
                                                  std::FILE* echo);
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  void Record(std::string_view dir, std::string_view topic, std::string_view payload);

 private:
  MessageLog(int fd, std::FILE* echo) : fd_(fd), echo_(echo) {}
  int fd_;
  std::FILE* echo_;
  std::mutex mu_;
};

// The JSON line of one message (without the newline).
std::string MessageLine(std::string_view time, std::string_view dir, std::string_view topic,
                        std::string_view payload);

// One "[platform] <time of day> <text>" line on `echo` (nothing when it is null), the way the
// message log tells a person watching about a message; control characters become spaces.
void EchoLine(std::FILE* echo, std::string_view text);

}  // namespace zel::platform_sim
