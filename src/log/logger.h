#pragma once

// The process logger: one JSON object per line with the keys level, the event's fields, time and
// msg, written to standard error or to a size/age/count-rotated file.
//
//   log.Warn().Err(err).Msgf("Не удалось отписаться от {}: {}", topic, err);
//
// Msgf arguments print in their natural text form: an error (anything with Text()) by its text,
// a Duration as 5s or 1m9.486910537s.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/log_output.h"
#include "foundation/mutex.h"

namespace zel {

// Minimum level written: 0 debug, 1 info, 2 warn, 3 error.
enum class LogLevel : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Level of one event; fatal and panic are never filtered, kNone writes no level field.
enum class EventLevel : int8_t { kDebug, kInfo, kWarn, kError, kFatal, kPanic, kNone };

// Raised in the writing thread after a panic-level line is written.
struct LogPanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LogEvent;

// Runs when an event is written, after the time field and before the message; may add fields.
using LogHook = std::function<void(LogEvent& event, EventLevel level, std::string_view msg)>;
// Decides for each event that passes the level whether it is written.
using LogSampler = std::function<bool(EventLevel level)>;

namespace log_detail {

// What one structured logger writes and how; shared, never changed once built.
struct LoggerState {
  std::shared_ptr<LogOutput> output;
  EventLevel level = EventLevel::kDebug;
  std::string context;  // encoded "key":value pairs put into every event, comma-separated
  bool timestamp = true;
  std::vector<LogHook> hooks;
  LogSampler sampler;
};

template <class T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string_view>;
};

// Maps a Msgf argument to what fmt prints: errors by their text, durations in the agent's form.
template <class T>
decltype(auto) Arg(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Duration>) {
    return FormatDuration(v);
  } else if constexpr (HasText<D>) {
    if constexpr (std::is_lvalue_reference_v<decltype(v.Text())>)
      return std::string_view(v.Text());
    else
      return std::string(v.Text());
  } else {
    return std::forward<T>(v);
  }
}

template <class T>
using ArgT = decltype(Arg(std::declval<T>()));

template <class... Args>
using FormatString = fmt::format_string<ArgT<Args>...>;

template <class... A>
std::string Format(fmt::string_view format, const A&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

// Go-style Sprint: operands side by side, a space between two operands when neither is text.
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class... Args>
std::string Sprint(Args&&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&]<class T>(T&& v) {
    constexpr bool text = kIsText<std::remove_cvref_t<T>>;
    if (!first && !text && !prev_text) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", Arg(std::forward<T>(v)));
    prev_text = text;
    first = false;
  };
  (one(std::forward<Args>(args)), ...);
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not
// begin one (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s);

// JSON string literal of `s` (quotes included): ", \ and control characters escaped, invalid
// UTF-8 bytes replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
// Local time as 2025.12.05 08:42:22.12: up to three fraction digits, trailing zeros dropped,
// no dot when the fraction is zero.
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace log_detail

// One log line being built. Ends with Msg or Msgf; an event below the logger's level does
// nothing and costs almost nothing.
class LogEvent {
 public:
  LogEvent(LogEvent&&) = default;
  LogEvent& operator=(LogEvent&&) = delete;
  LogEvent(const LogEvent&) = delete;
  ~LogEvent() = default;

  bool Enabled() const { return state_ != nullptr; }

  LogEvent& Err(const Error& err);  // key "error" with the error's text
  LogEvent& Str(std::string_view key, std::string_view value);
  LogEvent& Int(std::string_view key, int64_t value);
  LogEvent& Bool(std::string_view key, bool value);
  LogEvent& Dur(std::string_view key, Duration value);  // text form: 1m30s

  // Writes the line; an empty text leaves out the msg key.
  void Msg(std::string_view text);
  template <class... Args>
  void Msgf(log_detail::FormatString<Args...> format, Args&&... args) {
    if (!Enabled() && then_ == Then::kNothing) return;
    Msg(log_detail::Format(fmt::string_view(format), log_detail::Arg(std::forward<Args>(args))...));
  }

 private:
  friend class StructuredLogger;
  friend class Logger;
  // What follows the write: nothing, closing the output and exiting, or raising LogPanic.
  enum class Then : int8_t { kNothing, kExit, kPanic };

  LogEvent(std::shared_ptr<const log_detail::LoggerState> state, EventLevel level, Then then);
  void Finish(std::string_view text);
  void AfterWrite(std::string_view text, LogOutput* output);

  std::shared_ptr<const log_detail::LoggerState> state_;  // null when the event is dropped
  EventLevel level_;
  Then then_;
  std::string buf_;  // the line so far, from "{"
};

class LogContext;

// A structured logger: an output, a minimum level, fields for every event, hooks and a sampler.
// Cheap to copy; the derived loggers below never change the one they come from.
class StructuredLogger {
 public:
  // Writes to `output`; events below `level` are dropped; every event gets the time field.
  explicit StructuredLogger(std::shared_ptr<LogOutput> output,
                            EventLevel level = EventLevel::kDebug);

  LogEvent Debug() const { return Start(EventLevel::kDebug, LogEvent::Then::kNothing); }
  LogEvent Info() const { return Start(EventLevel::kInfo, LogEvent::Then::kNothing); }
  LogEvent Warn() const { return Start(EventLevel::kWarn, LogEvent::Then::kNothing); }
  LogEvent Error() const { return Start(EventLevel::kError, LogEvent::Then::kNothing); }
  // After its line is written the output is closed and the process exits with status 1.
  LogEvent Fatal() const { return Start(EventLevel::kFatal, LogEvent::Then::kExit); }
  // After its line is written LogPanic carrying the message is thrown.
  LogEvent Panic() const { return Start(EventLevel::kPanic, LogEvent::Then::kPanic); }
  // An event at `level` that neither exits nor throws, whatever the level.
  LogEvent WithLevel(EventLevel level) const { return Start(level, LogEvent::Then::kNothing); }
  // An event without a level field.
  LogEvent Log() const { return Start(EventLevel::kNone, LogEvent::Then::kNothing); }

  StructuredLogger Output(std::shared_ptr<LogOutput> output) const;
  LogContext With() const;
  StructuredLogger Level(EventLevel level) const;
  StructuredLogger Sample(LogSampler sampler) const;
  StructuredLogger Hook(LogHook hook) const;

  EventLevel GetLevel() const { return state_->level; }
  const std::shared_ptr<LogOutput>& GetOutput() const { return state_->output; }

 private:
  friend class Logger;
  friend class LogContext;
  explicit StructuredLogger(std::shared_ptr<const log_detail::LoggerState> state)
      : state_(std::move(state)) {}
  LogEvent Start(EventLevel level, LogEvent::Then then) const;
  template <class F>
  StructuredLogger Derive(F&& change) const;

  std::shared_ptr<const log_detail::LoggerState> state_;
};

// Builds a structured logger whose events all carry the fields added here.
//   auto log = base.With().Str("component", "mqtt").Logger();
class LogContext {
 public:
  LogContext& Err(const Error& err);
  LogContext& Str(std::string_view key, std::string_view value);
  LogContext& Int(std::string_view key, int64_t value);
  LogContext& Bool(std::string_view key, bool value);
  LogContext& Dur(std::string_view key, Duration value);
  StructuredLogger Logger() const;

 private:
  friend class StructuredLogger;
  explicit LogContext(log_detail::LoggerState state) : state_(std::move(state)) {}
  log_detail::LoggerState state_;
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
  // Closes the current output, then writes to `path` (empty: standard error).
  void SetFile(std::string path);
  void SetSize(int megabytes);    // stored only when > 0; the output is rebuilt in any case
  void SetMaxAge(int days);       // stored only when > 0; the output is rebuilt in any case
  void SetMaxBackups(int count);  // stored only when > 0; the output is rebuilt in any case
  int GetSize() const;
  int GetMaxAge() const;
  int GetMaxBackups() const;
  std::string GetFile() const;
  // Closes a file output (a later line opens it again); standard error is left open.
  Status Close();

  // Sees every line of warn level or above once it is written (whatever the output), with its
  // level: the plain copy for an operator's terminal or the journal, the last error of the status.
  // Runs in the writing thread and must not log.
  using Tap = std::function<void(EventLevel level, std::string_view line)>;
  void SetTap(Tap tap);

  LogEvent Debug() const { return Start(EventLevel::kDebug); }
  LogEvent Info() const { return Start(EventLevel::kInfo); }
  LogEvent Warn() const { return Start(EventLevel::kWarn); }
  LogEvent Error() const { return Start(EventLevel::kError); }
  LogEvent Fatal() const { return Current().Fatal(); }
  LogEvent Panic() const { return Current().Panic(); }
  LogEvent WithLevel(EventLevel level) const { return Current().WithLevel(level); }
  LogEvent Log() const { return Current().Log(); }

  // The structured logger in use now, and copies of it that differ in one respect; the Logger
  // itself is unchanged.
  StructuredLogger Current() const { return StructuredLogger(LoadState()); }
  StructuredLogger Output(std::shared_ptr<LogOutput> output) const {
    return Current().Output(std::move(output));
  }
  LogContext With() const { return Current().With(); }
  StructuredLogger Level(EventLevel level) const { return Current().Level(level); }
  StructuredLogger Sample(LogSampler sampler) const { return Current().Sample(std::move(sampler)); }
  StructuredLogger Hook(LogHook hook) const { return Current().Hook(std::move(hook)); }

  // Writes the values, printed one after another, as a debug-level message.
  template <class... Args>
  void Print(Args&&... args) const {
    auto event = Debug();
    if (event.Enabled()) event.Msg(log_detail::Sprint(std::forward<Args>(args)...));
  }
  // Writes the formatted text as a debug-level message.
  template <class... Args>
  void Printf(log_detail::FormatString<Args...> format, Args&&... args) const {
    Debug().Msgf(format, std::forward<Args>(args)...);
  }
  // Writes "FATAL: <text>\n" as a debug-level message, then exits with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(log_detail::FormatString<Args...> format, Args&&... args) const {
    FatalText(
        log_detail::Format(fmt::string_view(format), log_detail::Arg(std::forward<Args>(args))...));
  }

  // What a fatal event does after its line is written; tests replace it. Process-wide.
  static void SetExitHandler(std::function<void(int)> handler);

 private:
  LogEvent Start(EventLevel level) const;
  [[noreturn]] void FatalText(const std::string& text) const;
  void reconfigureOutput() ZEL_REQUIRES(mu_);
  std::shared_ptr<const log_detail::LoggerState> LoadState() const ZEL_EXCLUDES(stateMu_);

  // Lock order: mu_ → stateMu_.
  // mu_ guards the settings below and makes their changes and the swaps of state_ one at a time.
  mutable Mutex mu_;
  std::string logFile_ ZEL_GUARDED_BY(mu_);
  bool disablePrint_ ZEL_GUARDED_BY(mu_) = false;
  int maxBackups_ ZEL_GUARDED_BY(mu_) = 0;
  int maxSize_ ZEL_GUARDED_BY(mu_) = 0;
  int maxAge_ ZEL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<LogOutput> fixedOutput_ ZEL_GUARDED_BY(mu_);  // set by WithOutput
  std::shared_ptr<const Tap> tap_ ZEL_GUARDED_BY(mu_);
  // Not under a lock: an atomic, read by every event; written under mu_ with the swap it causes.
  std::atomic<LogLevel> logLevel_{LogLevel::kInfo};
  // Only copied or replaced under stateMu_, never used under it: writing threads wait for
  // nothing longer than a reference count change.
  mutable Mutex stateMu_;
  std::shared_ptr<const log_detail::LoggerState> state_ ZEL_GUARDED_BY(stateMu_);
};

}  // namespace zel
