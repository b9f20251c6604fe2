/*
 * Builds JSON log lines and hands each one to an output. A start call on Logger or
 * StructuredLogger takes a shared immutable state (output, level, context, hooks, sampler) and
 * returns a LogEvent, which collects fields in its own buffer and writes them in one piece on Msg.
 * Settings are never edited in a live state: derived loggers copy it, and Logger builds a new one
 * and swaps the pointer, so events already started finish on the state they took. Level, context,
 * fields, time, hook fields and msg appear in that order.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "log/rotating_file.h"

namespace zel {
namespace {

// These three stand in when the matching setting is not positive, as it is until set; the getters
// go on returning the stored 0.
constexpr int kDefaultMaxSizeMb = 50;
constexpr int kDefaultMaxAgeDays = 30;
constexpr int kDefaultMaxBackups = 10;
constexpr std::chrono::seconds kMaintenanceAtEnd{10};
constexpr int64_t kMegabyte = 1024 * 1024;

// Writes all of `data` to `fd`: one call unless the kernel takes less.
Status WriteFd(int fd, std::string_view data) {
  // A short write is carried on from where it stopped: if the kernel takes 100 of 300 bytes, the
  // next call gets the remaining 200.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // EINTR means that nothing was written before the signal came, so the same bytes are sent
      // again without being doubled.
      if (errno == EINTR) continue;
      return Fail(std::system_category().message(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class StderrOutput : public LogOutput {
 public:
  Status Write(std::string_view line) override { return WriteFd(STDERR_FILENO, line); }
};

class DiscardOutput : public LogOutput {
 public:
  Status Write(std::string_view) override { return {}; }
};

std::string_view LevelName(EventLevel level) {
  switch (level) {
    case EventLevel::kDebug:
      return "debug";
    case EventLevel::kInfo:
      return "info";
    case EventLevel::kWarn:
      return "warn";
    case EventLevel::kError:
      return "error";
    case EventLevel::kFatal:
      return "fatal";
    case EventLevel::kPanic:
      return "panic";
    case EventLevel::kNone:
      return "";
  }
  return "";
}

// The level a finished line names; kNone for a line without one.
EventLevel LineLevel(std::string_view line) {
  // Matches by prefix alone, without parsing, because the LogEvent constructor puts the level
  // first and with no spaces. A change of layout there must be made here too, or the tap would see
  // no lines.
  constexpr std::string_view kPrefix = "{\"level\":\"";
  if (!line.starts_with(kPrefix)) return EventLevel::kNone;
  line.remove_prefix(kPrefix.size());
  for (auto level : {EventLevel::kDebug, EventLevel::kInfo, EventLevel::kWarn, EventLevel::kError,
                     EventLevel::kFatal, EventLevel::kPanic}) {
    std::string_view name = LevelName(level);
    // The closing quote must follow the name, so that only a whole level name matches and not one
    // that merely begins a longer word.
    if (line.starts_with(name) && line.substr(name.size()).starts_with('"')) return level;
  }
  return EventLevel::kNone;
}

// Writes to the real output, then shows lines of warn level and above to the tap.
class TappedOutput : public LogOutput {
 public:
  TappedOutput(std::shared_ptr<LogOutput> out, std::shared_ptr<const Logger::Tap> tap)
      : out_(std::move(out)), tap_(std::move(tap)) {}
  Status Write(std::string_view line) override {
    // The tap runs even when the write failed, and the caller still gets the status of the real
    // write.
    Status st = out_->Write(line);
    EventLevel level = LineLevel(line);
    // kNone is the highest enumerator, so it would pass the warn comparison; the second test keeps
    // lines without a level from the tap.
    if (level >= EventLevel::kWarn && level != EventLevel::kNone) (*tap_)(level, line);
    return st;
  }
  Status Close() override { return out_->Close(); }

 private:
  std::shared_ptr<LogOutput> out_;
  std::shared_ptr<const Logger::Tap> tap_;
};

// Being a function-local static, the handler exists from its first use, even by code that runs
// during static initialization. _Exit runs no destructors or atexit handlers, which is why
// AfterWrite closes the output before calling it.
std::function<void(int)>& ExitHandler() {
  static std::function<void(int)> handler = [](int status) { std::_Exit(status); };
  return handler;
}

// Adds `"key":` to an object being built in `buf` (which starts with "{") or to a list of
// context pairs (which starts empty).
void AppendKey(std::string& buf, std::string_view key) {
  // No comma after "{" or in an empty context; one in every other case. After `{"level":"warn"`
  // the last character is a quote, so the next key gets its comma. Encoded values end in a quote,
  // a digit or a letter, never in "{", so the test cannot be misled.
  if (!buf.empty() && buf.back() != '{') buf += ',';
  log_detail::AppendJsonString(buf, key);
  buf += ':';
}

void AppendInt(std::string& buf, int64_t value) {
  // The longest int64_t takes 20 characters with its minus sign, so to_chars always has room and
  // ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  buf.append(digits, end);
}


// Goes straight to standard error and not through a logger, so a failing output cannot cause a
// further failing event. A failure here is dropped, as there is nowhere left to report it.
void ReportWriteError(const Error& err) {
  std::string line = "logger: could not write event: " + err.Text() + "\n";
  (void)WriteFd(STDERR_FILENO, line);
}

}  // namespace

namespace log_detail {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not
// begin one.
size_t Utf8SequenceLength(std::string_view s) {
  // `s` must not be empty, since the first byte is read at once. ASCII bytes give 0 as well, so a
  // caller has to handle bytes below 0x80 before asking.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text gives 0 and nothing is
  // read past it.
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // beginning of the run of bytes copied as they are
  size_t i = 0;
  // Bytes that need no change only move `i`; an escape first flushes the run from `start`. For a"b
  // the run a is copied, then \" is added, and the final append copies b.
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = Utf8SequenceLength(s.substr(i)); len > 0) {
        i += len;
        continue;
      }
    }
    out.append(s, start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\\ufffd";
        }
    }
    start = ++i;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<milliseconds>(t.time_since_epoch());
  // Rounds down and not towards zero, so the milliseconds stay within 0 to 999 even before 1970:
  // -1 ms becomes second -1 and 999 ms.
  auto secs = floor<seconds>(since);
  auto millis = static_cast<int>((since - secs).count());
  // Breaking a time into local fields costs far more than the rest of a line; lines come many
  // per second, so each thread keeps the text of the last second it printed.
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (secs.count() != cached_sec) {
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    auto r = fmt::format_to_n(cached, sizeof(cached), "{:04d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    // r.size is the length the whole text needs, which may exceed what was stored, so it is capped
    // at the buffer. A four-digit year gives 19 characters.
    cached_len = std::min(r.size, sizeof(cached));
    cached_sec = secs.count();
  }
  out.append(cached, cached_len);
  // This return also makes the trimming below stop: at least one digit is not zero from here on.
  // 120 ms gives .120 and then .12, while 5 ms stays .005.
  if (millis == 0) return;
  char frac[4] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
  size_t n = 4;
  while (frac[n - 1] == '0') --n;
  out.append(frac, n);
}

}  // namespace log_detail

// ---- LogEvent ----

LogEvent::LogEvent(std::shared_ptr<const log_detail::LoggerState> state, EventLevel level,
                   Then then)
    : state_(std::move(state)), level_(level), then_(then) {
  // A dropped event leaves before the reserve, so it allocates no buffer; the null state then
  // turns the field methods into no-ops.
  if (!state_) return;
  buf_.reserve(512);  // a typical line with a Russian message passes 256 bytes
  buf_ += '{';
  if (level_ != EventLevel::kNone) {
    buf_ += "\"level\":\"";
    buf_ += LevelName(level_);
    buf_ += '"';
  }
  if (!state_->context.empty()) {
    // The context is already encoded with its inner commas and goes in as one piece. It needs a
    // comma in front only when a level was written, that is when the buffer holds more than "{".
    if (buf_.size() > 1) buf_ += ',';
    buf_ += state_->context;
  }
}

LogEvent& LogEvent::Err(const zel::Error& err) { return Str("error", err.Text()); }

LogEvent& LogEvent::Str(std::string_view key, std::string_view value) {
  // Keys are not compared with those already present: using the same key twice writes it twice.
  if (!Enabled()) return *this;
  AppendKey(buf_, key);
  log_detail::AppendJsonString(buf_, value);
  return *this;
}

LogEvent& LogEvent::Int(std::string_view key, int64_t value) {
  if (!Enabled()) return *this;
  AppendKey(buf_, key);
  AppendInt(buf_, value);
  return *this;
}

LogEvent& LogEvent::Bool(std::string_view key, bool value) {
  if (!Enabled()) return *this;
  AppendKey(buf_, key);
  buf_ += value ? "true" : "false";
  return *this;
}

LogEvent& LogEvent::Dur(std::string_view key, Duration value) {
  // Str makes the same test, but only after its argument is ready; testing here spares a dropped
  // event the formatting.
  if (!Enabled()) return *this;
  return Str(key, FormatDuration(value));
}

void LogEvent::Msg(std::string_view text) {
  if (Enabled()) {
    Finish(text);
  } else if (then_ != Then::kNothing) {
    // A fatal or panic event that a sampler or a raised level dropped still ends the flow.
    AfterWrite(text, nullptr);
  }
}

void LogEvent::Finish(std::string_view text) {
  // The event is spent: a second Msg writes nothing, and the state outlives this call.
  auto state = std::move(state_);
  // The clock is read when the line is finished, not when the event was started.
  if (state->timestamp) {
    AppendKey(buf_, "time");
    buf_ += '"';
    log_detail::AppendLogTime(buf_, std::chrono::system_clock::now());
    buf_ += '"';
  }
  if (!state->hooks.empty()) {
    // Hooks add fields through the public methods, which need the event to be live.
    state_ = state;
    // Hooks run in the order they were added. One must not call Msg on the event: its state is
    // live here, so that would enter Finish and run the hooks again.
    for (const auto& hook : state->hooks) hook(*this, level_, text);
    state_.reset();
  }
  if (!text.empty()) {
    AppendKey(buf_, "msg");
    log_detail::AppendJsonString(buf_, text);
  }
  buf_ += "}\n";
  // A failed write is reported but does not stop the flow: a fatal event still exits and a panic
  // event still throws.
  if (auto written = state->output->Write(buf_); !written) ReportWriteError(written.error());
  AfterWrite(text, state->output.get());
}

void LogEvent::AfterWrite(std::string_view text, LogOutput* output) {
  switch (then_) {
    case Then::kNothing:
      return;
    case Then::kExit:
      // `output` is null when the event was dropped; nothing is closed then, but the handler still
      // runs. A replaced handler may return, and then Msg returns as usual.
      if (output) (void)output->Close();
      ExitHandler()(1);
      return;
    case Then::kPanic:
      throw LogPanic(std::string(text));
  }
}

// ---- StructuredLogger ----

StructuredLogger::StructuredLogger(std::shared_ptr<LogOutput> output, EventLevel level) {
  auto state = std::make_shared<log_detail::LoggerState>();
  state->output = std::move(output);
  state->level = level;
  state_ = std::move(state);
}

LogEvent StructuredLogger::Start(EventLevel level, LogEvent::Then then) const {
  const auto& s = *state_;
  // The sampler is asked only about events that pass the level. A dropped event still carries
  // `then`, so a fatal or panic one keeps its effect.
  if (static_cast<int>(level) < static_cast<int>(s.level) || (s.sampler && !s.sampler(level)))
    return LogEvent(nullptr, level, then);
  return LogEvent(state_, level, then);
}

template <class F>
StructuredLogger StructuredLogger::Derive(F&& change) const {
  // The change is made on a private copy before it is shared as const, so no event or logger can
  // see it half done. The output pointer is copied, so both loggers write to the same output
  // unless it is the thing changed.
  auto copy = std::make_shared<log_detail::LoggerState>(*state_);
  change(*copy);
  return StructuredLogger(std::shared_ptr<const log_detail::LoggerState>(std::move(copy)));
}

StructuredLogger StructuredLogger::Output(std::shared_ptr<LogOutput> output) const {
  return Derive([&](log_detail::LoggerState& s) { s.output = std::move(output); });
}

LogContext StructuredLogger::With() const { return LogContext(*state_); }

StructuredLogger StructuredLogger::Level(EventLevel level) const {
  return Derive([&](log_detail::LoggerState& s) { s.level = level; });
}

StructuredLogger StructuredLogger::Sample(LogSampler sampler) const {
  return Derive([&](log_detail::LoggerState& s) { s.sampler = std::move(sampler); });
}

StructuredLogger StructuredLogger::Hook(LogHook hook) const {
  // Added after the inherited hooks, so it runs last and sees an event that already holds their
  // fields.
  return Derive([&](log_detail::LoggerState& s) { s.hooks.push_back(std::move(hook)); });
}

// ---- LogContext ----

LogContext& LogContext::Err(const zel::Error& err) { return Str("error", err.Text()); }

LogContext& LogContext::Str(std::string_view key, std::string_view value) {
  // Fields are encoded once here and only copied into each event later. The context grows as
  // `"a":1,"b":true`, continuing any pairs inherited from the logger that With was called on.
  AppendKey(state_.context, key);
  log_detail::AppendJsonString(state_.context, value);
  return *this;
}

LogContext& LogContext::Int(std::string_view key, int64_t value) {
  AppendKey(state_.context, key);
  AppendInt(state_.context, value);
  return *this;
}

LogContext& LogContext::Bool(std::string_view key, bool value) {
  AppendKey(state_.context, key);
  state_.context += value ? "true" : "false";
  return *this;
}

LogContext& LogContext::Dur(std::string_view key, Duration value) {
  return Str(key, FormatDuration(value));
}

StructuredLogger LogContext::Logger() const {
  // Copies the state, so this context can take more fields afterwards without changing loggers
  // already made from it.
  return StructuredLogger(std::make_shared<const log_detail::LoggerState>(state_));
}

// ---- Logger ----

Logger::Option Logger::WithLogLevel(LogLevel level) {
  return [level](Logger& l) { l.logLevel_ = level; };
}
Logger::Option Logger::WithFile(std::string path) {
  // Assigns a copy and keeps its own path, so the same option can be applied to more than one
  // Logger.
  return [path = std::move(path)](Logger& l) ZEL_REQUIRES(l.mu_) { l.logFile_ = path; };
}
Logger::Option Logger::WithDisablePrint(bool disable) {
  return [disable](Logger& l) ZEL_REQUIRES(l.mu_) { l.disablePrint_ = disable; };
}
Logger::Option Logger::WithOutput(std::shared_ptr<LogOutput> output) {
  return [output = std::move(output)](Logger& l) ZEL_REQUIRES(l.mu_) { l.fixedOutput_ = output; };
}

Logger::Logger(std::vector<Option> options) {
  // Held for the options, which write guarded fields, and for reconfigureOutput, which requires
  // it. When two options set the same thing, the later one wins.
  MutexLock lock(mu_);
  for (auto& o : options) o(*this);
  reconfigureOutput();
}

Logger::~Logger() {
  if (fixedOutput_ || logFile_.empty()) return;
  // The files this logger moved aside last are compressed before it is gone: the process may end
  // right after. A bound, so a slow disk never holds the exit for long.
  {
    MutexLock lock(stateMu_);
    // Lets go of this logger's hold on the output before the wait; a StructuredLogger copy or an
    // unfinished event can still keep it alive.
    state_.reset();
  }
  (void)WaitForLogMaintenance(kMaintenanceAtEnd);
}

// Picks the output by priority: fixed output, file, discard, standard error; so disablePrint_
// matters only without the first two. The new state has no context, hooks or sampler. Structured
// loggers taken earlier keep their old state, so later changes of settings do not reach them.
void Logger::reconfigureOutput() {
  std::shared_ptr<LogOutput> out;
  if (fixedOutput_) {
    out = fixedOutput_;
  } else if (!logFile_.empty()) {
    RotatingFile::Options o;
    o.filename = logFile_;
    // Worked out in 64 bits: the default 50 gives 52428800 bytes, and 4096 would already pass the
    // range of a 32-bit int.
    o.max_bytes = int64_t{maxSize_ > 0 ? maxSize_ : kDefaultMaxSizeMb} * kMegabyte;
    o.max_age = std::chrono::days(maxAge_ > 0 ? maxAge_ : kDefaultMaxAgeDays);
    o.max_backups = maxBackups_ > 0 ? maxBackups_ : kDefaultMaxBackups;
    o.compress = true;
    out = std::make_shared<RotatingFile>(std::move(o));
  } else if (disablePrint_) {
    out = std::make_shared<DiscardOutput>();
  } else {
    out = std::make_shared<StderrOutput>();
  }
  // Wraps whichever output was chosen, even the discarding one, so the tap sees warnings when
  // printing is disabled.
  if (tap_) out = std::make_shared<TappedOutput>(std::move(out), tap_);
  auto state = std::make_shared<log_detail::LoggerState>();
  state->output = std::move(out);
  // The cast holds because both enums number debug to error from 0 to 3; a new LogLevel value must
  // keep to that.
  state->level = static_cast<EventLevel>(logLevel_.load());
  // Events already started keep the state they began with and finish on the old output, which
  // is released when the last of them is done (here, outside stateMu_, when none is running).
  std::shared_ptr<const log_detail::LoggerState> old;
  {
    MutexLock lock(stateMu_);
    old = std::exchange(state_, std::move(state));
  }
}

std::shared_ptr<const log_detail::LoggerState> Logger::LoadState() const {
  MutexLock lock(stateMu_);
  return state_;
}

void Logger::SetLevel(int level) {
  LogLevel l = LogLevel::kDebug;
  // The range is tested before the cast because LogLevel is stored in an int8_t: 257 cast first
  // would turn into 1, info.
  if (level >= 1 && level <= 3) l = static_cast<LogLevel>(level);
  MutexLock lock(mu_);
  // Start reads this atomic first and the state's own level second, so a raised level works at
  // once, a lowered one only after the swap below.
  logLevel_ = l;
  reconfigureOutput();
}

LogLevel Logger::GetLevel() const { return logLevel_.load(); }

void Logger::SetFile(std::string path) {
  MutexLock lock(mu_);
  (void)LoadState()->output->Close();
  logFile_ = std::move(path);
  reconfigureOutput();
}

void Logger::SetSize(int megabytes) {
  MutexLock lock(mu_);
  // Zero or less keeps the earlier value, so once a size is set there is no way back to the
  // default through this call.
  if (megabytes > 0) maxSize_ = megabytes;
  reconfigureOutput();
}

void Logger::SetMaxAge(int days) {
  MutexLock lock(mu_);
  if (days > 0) maxAge_ = days;
  reconfigureOutput();
}

void Logger::SetMaxBackups(int count) {
  MutexLock lock(mu_);
  if (count > 0) maxBackups_ = count;
  reconfigureOutput();
}

int Logger::GetSize() const {
  MutexLock lock(mu_);
  return maxSize_;
}

int Logger::GetMaxAge() const {
  MutexLock lock(mu_);
  return maxAge_;
}

int Logger::GetMaxBackups() const {
  MutexLock lock(mu_);
  return maxBackups_;
}

std::string Logger::GetFile() const {
  MutexLock lock(mu_);
  return logFile_;
}

Status Logger::Close() { return LoadState()->output->Close(); }

void Logger::SetTap(Tap tap) {
  MutexLock lock(mu_);
  // An empty function removes the tap. The shared pointer keeps a replaced tap alive for events
  // still writing through the old output.
  tap_ = tap ? std::make_shared<const Tap>(std::move(tap)) : nullptr;
  reconfigureOutput();
}

LogEvent Logger::Start(EventLevel level) const {
  // Checked before the state is loaded so that a dropped event touches no shared counter.
  if (static_cast<int>(level) < static_cast<int>(logLevel_.load(std::memory_order_relaxed)))
    return LogEvent(nullptr, level, LogEvent::Then::kNothing);
  // Level and output come from one loaded state, so a swap in the meantime cannot mix old and new
  // settings within an event.
  return StructuredLogger(LoadState()).Start(level, LogEvent::Then::kNothing);
}

void Logger::FatalText(const std::string& text) const {
  Debug().Msg("FATAL: " + text + "\n");
  ExitHandler()(1);
  // Reached when a handler set through SetExitHandler returns; the function is [[noreturn]] and
  // must not come back to its caller.
  std::abort();
}

void Logger::SetExitHandler(std::function<void(int)> handler) {
  // No lock guards the handler, so set it while no other thread can reach a fatal event.
  ExitHandler() = std::move(handler);
}

}  // namespace zel
