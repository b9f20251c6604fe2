/*
 * Builds JSON log lines and hands them to an output. Start() checks the level and gives the event
 * either the current output or null; the field methods append encoded pairs to one string, and
 * Msg() has Finish() assemble and write the line. A null output turns the whole chain into no-ops.
 * Setters change settings under mu_ and swap the output atomically, so logging threads read level
 * and output without that mutex.
 */
#include "foundation/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace zel {
namespace {

// Temporary minimal implementation: standard error or a fixed output, no file rotation yet.
class StderrOutput : public LogOutput {
 public:
  Status Write(std::string_view line) override {
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return Fail("write failed");
    return {};
  }
};

// Appends s as a quoted JSON string. Newlines are escaped, which keeps an event on one line, and
// invalid UTF-8 is replaced, where the default handler would throw out of the logging call.
void AppendString(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view LevelName(EventLevel level) {
  switch (level) {
    case EventLevel::kDebug: return "debug";
    case EventLevel::kInfo: return "info";
    case EventLevel::kWarn: return "warn";
    case EventLevel::kError: return "error";
    case EventLevel::kFatal: return "fatal";
    case EventLevel::kPanic: return "panic";
    case EventLevel::kNone: return "";
  }
  return "";
}

// A function-local static, so the handler exists on first use, even from another file's static
// initialisation. The default ends the process without running destructors or atexit handlers.
std::function<void(int)>& ExitHandler() {
  static std::function<void(int)> handler = [](int status) { std::_Exit(status); };
  return handler;
}

}  // namespace

LogEvent::LogEvent(std::shared_ptr<LogOutput> output, EventLevel level)
    : output_(std::move(output)), level_(level) {}

LogEvent& LogEvent::Err(const zel::Error& err) { return Str("error", err.Text()); }

// Each pair is stored with a leading comma, so that it can follow the level field directly;
// Finish() removes the comma when there is no level.
LogEvent& LogEvent::Str(std::string_view key, std::string_view value) {
  if (!Enabled()) return *this;
  fields_ += ',';
  AppendString(fields_, key);
  fields_ += ':';
  AppendString(fields_, value);
  return *this;
}

LogEvent& LogEvent::Int(std::string_view key, int64_t value) {
  if (!Enabled()) return *this;
  fields_ += ',';
  AppendString(fields_, key);
  fields_ += ':';
  fields_ += std::to_string(value);
  return *this;
}

LogEvent& LogEvent::Bool(std::string_view key, bool value) {
  if (!Enabled()) return *this;
  fields_ += ',';
  AppendString(fields_, key);
  fields_ += value ? ":true" : ":false";
  return *this;
}

LogEvent& LogEvent::Dur(std::string_view key, Duration value) {
  return Str(key, FormatDuration(value));
}

void LogEvent::Msg(std::string_view text) {
  if (!Enabled()) return;
  Finish(text);
}

// Field order is level, the event's own fields, time, msg. The time is local, in whole seconds,
// and an empty text leaves msg out.
void LogEvent::Finish(std::string_view text) {
  std::string line = "{";
  if (level_ != EventLevel::kNone) {
    line += "\"level\":";
    AppendString(line, LevelName(level_));
  }
  line += fields_;
  // Without a level the line starts as "{,"; dropping the comma keeps the JSON valid. With neither
  // level nor fields the line is still "{", and the size check below adds no comma before time.
  if (line.size() > 1 && line[1] == ',') line.erase(1, 1);
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y.%m.%d %H:%M:%S", &tm);
  if (line.size() > 1) line += ',';
  line += "\"time\":";
  AppendString(line, buf);
  if (!text.empty()) {
    line += ",\"msg\":";
    AppendString(line, text);
  }
  line += "}\n";
  (void)output_->Write(line);
  // The output is closed before exiting because the default handler runs no destructors. A
  // replaced handler that returns lets the caller continue.
  if (level_ == EventLevel::kFatal) {
    (void)output_->Close();
    Logger::Exit(1);
  }
  // Thrown after the write, so the line is out before the stack unwinds. Msg() on a panic event
  // therefore does not return normally.
  if (level_ == EventLevel::kPanic) throw LogPanic(std::string(text));
}

Logger::Option Logger::WithLogLevel(LogLevel level) {
  return [level](Logger& l) { l.logLevel_ = level; };
}
Logger::Option Logger::WithFile(std::string path) {
  return [path = std::move(path)](Logger& l) { l.logFile_ = path; };
}
Logger::Option Logger::WithDisablePrint(bool disable) {
  return [disable](Logger& l) { l.disablePrint_ = disable; };
}
Logger::Option Logger::WithOutput(std::shared_ptr<LogOutput> output) {
  return [output = std::move(output)](Logger& l) { l.fixedOutput_ = output; };
}

Logger::Logger(std::vector<Option> options) {
  for (auto& o : options) o(*this);
  reconfigureOutput();
}

Logger::~Logger() = default;

// Setters call this with mu_ held; the constructor needs no lock, as no other thread has the
// object yet. An output given by WithOutput takes precedence. Events already started keep the
// previous output alive through their own shared_ptr.
void Logger::reconfigureOutput() {
  std::shared_ptr<LogOutput> out = fixedOutput_;
  if (!out) out = std::make_shared<StderrOutput>();
  output_.store(std::move(out));
}

void Logger::SetLevel(int level) {
  LogLevel l = LogLevel::kDebug;
  // 0 and values out of range stay at debug; the check also keeps the cast within the enum's named
  // values.
  if (level >= 1 && level <= 3) l = static_cast<LogLevel>(level);
  std::lock_guard lock(mu_);
  logLevel_ = l;
  reconfigureOutput();
}
LogLevel Logger::GetLevel() const { return logLevel_.load(); }
void Logger::SetFile(std::string path) {
  (void)Close();
  std::lock_guard lock(mu_);
  logFile_ = std::move(path);
  reconfigureOutput();
}
// A size of zero or less keeps the earlier value.
void Logger::SetSize(int mb) {
  std::lock_guard lock(mu_);
  if (mb > 0) maxSize_ = mb;
  reconfigureOutput();
}
void Logger::SetMaxAge(int days) {
  std::lock_guard lock(mu_);
  if (days > 0) maxAge_ = days;
  reconfigureOutput();
}
void Logger::SetMaxBackups(int count) {
  std::lock_guard lock(mu_);
  if (count > 0) maxBackups_ = count;
  reconfigureOutput();
}
int Logger::GetSize() const {
  std::lock_guard lock(mu_);
  return maxSize_;
}
int Logger::GetMaxAge() const {
  std::lock_guard lock(mu_);
  return maxAge_;
}
int Logger::GetMaxBackups() const {
  std::lock_guard lock(mu_);
  return maxBackups_;
}
std::string Logger::GetFile() const {
  std::lock_guard lock(mu_);
  return logFile_;
}
// Does not take mu_, which is not recursive; the loaded shared_ptr keeps the output alive during
// the call even if a setter swaps it.
Status Logger::Close() {
  auto out = output_.load();
  return out ? out->Close() : Status{};
}

// With the level at warn (2), info (1) gets a null output and error (3) passes. Fatal, panic and
// level-less events skip the comparison.
LogEvent Logger::Start(EventLevel level) const {
  bool always = level == EventLevel::kFatal || level == EventLevel::kPanic ||
                level == EventLevel::kNone;
  if (!always && static_cast<int>(level) < static_cast<int>(logLevel_.load()))
    return LogEvent(nullptr, level);
  return LogEvent(output_.load(), level);
}

void Logger::FatalText(const std::string& text) const {
  Debug().Msg("FATAL: " + text + "\n");
  Exit(1);
  // Reached when a replaced exit handler returns; it upholds the [[noreturn]] promise.
  std::abort();
}

void Logger::SetExitHandler(std::function<void(int)> handler) { ExitHandler() = std::move(handler); }

void Logger::Exit(int status) { ExitHandler()(status); }

}  // namespace zel
