#pragma once

// The process logger: one JSON object per line with the keys level, the event's fields, time and
// msg, written to standard error or to a size/age/count-rotated file.
//
//   log.Warn().Err(err).Msgf("Не удалось отписаться от {}: {}", topic, err.Text());

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/duration.h"
#include "foundation/error.h"

namespace zel {

// Minimum level written: 0 debug, 1 info, 2 warn, 3 error.
enum class LogLevel : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Level of one event; fatal and panic are never filtered, kNone writes no level field.
enum class EventLevel : int8_t { kDebug, kInfo, kWarn, kError, kFatal, kPanic, kNone };

// Where finished lines go. Write receives one whole line, newline included, and must write it
// with a single call so that lines never interleave.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual Status Write(std::string_view line) = 0;
  // Closes a file output; outputs that cannot be closed do nothing.
  virtual Status Close() { return {}; }
};

// Raised in the writing thread after a panic-level line is written.
struct LogPanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Logger;

// One log line being built. Ends with Msg or Msgf; an event below the logger's level does
// nothing and costs almost nothing.
class LogEvent {
 public:
  LogEvent(LogEvent&&) = default;
  LogEvent& operator=(LogEvent&&) = delete;
  LogEvent(const LogEvent&) = delete;
  ~LogEvent() = default;

  bool Enabled() const { return output_ != nullptr; }

  LogEvent& Err(const Error& err);  // key "error" with the error's text
  LogEvent& Str(std::string_view key, std::string_view value);
  LogEvent& Int(std::string_view key, int64_t value);
  LogEvent& Bool(std::string_view key, bool value);
  LogEvent& Dur(std::string_view key, Duration value);  // text form: 1m30s

  void Msg(std::string_view text);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled()) return;
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class Logger;
  LogEvent(std::shared_ptr<LogOutput> output, EventLevel level);
  void Finish(std::string_view text);

  std::shared_ptr<LogOutput> output_;  // null when the event is dropped
  EventLevel level_;
  std::string fields_;  // already-encoded ,"key":value pairs
};

class Logger {
 public:
  using Option = std::function<void(Logger&)>;

  // Options applied in order before the output is built once.
  static Option WithLogLevel(LogLevel level);  // stores the level without rebuilding
  static Option WithFile(std::string path);    // stores the file without rebuilding
  static Option WithDisablePrint(bool disable);
  // Sends lines to the given output instead of a file or standard error (tests, tools).
  static Option WithOutput(std::shared_ptr<LogOutput> output);

  explicit Logger(std::vector<Option> options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // 1, 2, 3 → info, warn, error; any other value → debug.
  void SetLevel(int level);
  LogLevel GetLevel() const;
  void SetFile(std::string path);
  void SetSize(int megabytes);   // stored only when > 0; the output is rebuilt in any case
  void SetMaxAge(int days);      // stored only when > 0; the output is rebuilt in any case
  void SetMaxBackups(int count);  // stored only when > 0; the output is rebuilt in any case
  int GetSize() const;
  int GetMaxAge() const;
  int GetMaxBackups() const;
  std::string GetFile() const;
  Status Close();

  LogEvent Debug() const { return Start(EventLevel::kDebug); }
  LogEvent Info() const { return Start(EventLevel::kInfo); }
  LogEvent Warn() const { return Start(EventLevel::kWarn); }
  LogEvent Error() const { return Start(EventLevel::kError); }
  LogEvent Fatal() const { return Start(EventLevel::kFatal); }
  LogEvent Panic() const { return Start(EventLevel::kPanic); }
  LogEvent WithLevel(EventLevel level) const { return Start(level); }
  LogEvent Log() const { return Start(EventLevel::kNone); }

  // Writes the formatted text as a debug-level message.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Debug().Msgf(format, std::forward<Args>(args)...);
  }
  // Writes "FATAL: <text>\n" as a debug-level message, then exits with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    FatalText(fmt::format(format, std::forward<Args>(args)...));
  }

  // What a fatal event does after its line is written; tests replace it. Process-wide.
  static void SetExitHandler(std::function<void(int)> handler);

 private:
  friend class LogEvent;
  LogEvent Start(EventLevel level) const;
  [[noreturn]] void FatalText(const std::string& text) const;
  void reconfigureOutput();
  static void Exit(int status);

  mutable std::mutex mu_;  // guards the settings below and the swap of output_
  std::string logFile_;
  bool disablePrint_ = false;
  int maxBackups_ = 0;
  int maxSize_ = 0;
  int maxAge_ = 0;
  std::shared_ptr<LogOutput> fixedOutput_;  // set by WithOutput
  std::atomic<LogLevel> logLevel_{LogLevel::kInfo};
  std::atomic<std::shared_ptr<LogOutput>> output_;
};

}  // namespace zel
