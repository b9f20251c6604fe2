/*
 * Turns each message into one JSON line, appends it to a file and, with an echo stream, prints a
 * short version for a person. Record stamps the time, MessageLine builds the line, and one lock
 * covers both the file write and the echo, so the two show messages in the same order. EchoLine
 * prints through the same path but takes no lock.
 */
#include "platform_sim/message_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "foundation/record.h"
#include "platform/mqtt/decode.h"
#include "platform_sim/conversation.h"

namespace zel::platform_sim {
namespace {

constexpr size_t kMaxRecorded = size_t{1} << 20;
constexpr size_t kKeptOfLarge = size_t{64} << 10;
constexpr size_t kEchoLength = 240;

// Bytes that are not valid UTF-8 become U+FFFD; the default handler of dump would throw on them
// instead.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// At most `n` bytes, not cutting a UTF-8 sequence.
std::string_view Prefix(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  // Nothing an agent sends may drive the watcher's terminal.
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) out[i] = ' ';
    // C1 controls (U+0080..U+009F) as UTF-8.
    if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(out[i + 1]) >= 0x80)
      out[i] = out[i + 1] = ' ';
  }
  return out;
}

// Whole lines from every thread of the simulator: one call, one line.
void PrintLine(std::FILE* out, std::string_view time, std::string_view text) {
  // From "2025-05-17T09:03:21.042Z" this takes "09:03:21.042", so `time` must have at least 11
  // characters or substr throws.
  fmt::print(out, "[platform] {} {}\n", time.substr(11, 12), text);
  std::fflush(out);
}

}  // namespace

std::string MessageLine(std::string_view time, std::string_view dir, std::string_view topic,
                        std::string_view payload) {
  Json line;
  line["time"] = std::string(time);
  line["dir"] = std::string(dir);
  line["topic"] = std::string(topic);
  // A payload of exactly 1 MiB is still parsed; one byte more and only its start is kept, with the
  // full size beside it.
  if (payload.size() > kMaxRecorded) {
    line["payload_text"] = std::string(Prefix(payload, kKeptOfLarge));
    line["payload_bytes"] = payload.size();
  } else if (auto json = platform::mqtt::ParseBoundedJson(payload)) {
    line["payload"] = std::move(*json);
  } else {
    line["payload_text"] = std::string(payload);
  }
  return Dump(line);
}

Result<std::unique_ptr<MessageLog>> MessageLog::Open(const std::filesystem::path& file,
                                                     std::FILE* echo) {
  // The mode counts only when the file is created; an existing file keeps its own and grows at its
  // end. The MessageLog owns the descriptor from here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot open " + file.string());
  return std::unique_ptr<MessageLog>(new MessageLog(fd, echo));
}

MessageLog::~MessageLog() { ::close(fd_); }

void MessageLog::Record(std::string_view dir, std::string_view topic, std::string_view payload) {
  const std::string time = NowText();
  std::string line = MessageLine(time, dir, topic, payload);
  line += '\n';
  std::lock_guard lock(mu_);
  // write may take only part of the line, so the loop goes on from `done`.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (!echo_) return;
  // The time of day is enough for someone watching; the file has the date.
  std::string shown = payload.size() > kEchoLength ? std::string(Prefix(payload, kEchoLength)) + "…"
                                                   : std::string(payload);
  PrintLine(
      echo_, time,
      fmt::format("{} {} {}", dir == kFromAgent ? "got " : "sent", OneLine(topic), OneLine(shown)));
}

void EchoLine(std::FILE* out, std::string_view text) {
  if (!out) return;
  PrintLine(out, NowText(), OneLine(Prefix(text, kEchoLength * 2)));
}

}  // namespace zel::platform_sim
