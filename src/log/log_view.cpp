#include "log/log_view.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "foundation/error.h"
#include "foundation/mutex.h"

namespace zel {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxValueChars = 160;
constexpr std::string_view kEllipsis = "…";
constexpr size_t kTimeWidth = 12;  // HH:MM:SS.mmm
constexpr size_t kLevelWidth = 5;
// The logger writes flat objects; anything nested deeper than this is not ours, and refusing it
// keeps the recursive parts of the JSON library away from a hostile line.
constexpr int kMaxNesting = 32;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRedBold = "\x1b[1;31m";
constexpr std::string_view kGreenBold = "\x1b[1;32m";
constexpr std::string_view kCyanBold = "\x1b[1;36m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kOpenMarker = ">>>";
constexpr std::string_view kClosedMarker = "<<<";

struct LevelStyle {
  std::string_view name;  // as the logger writes it
  EventLevel level;
  std::string_view label;
  std::string_view color;
};

constexpr LevelStyle kLevels[] = {
    {"debug", EventLevel::kDebug, "DEBUG", kDim},
    {"info", EventLevel::kInfo, "INFO", ""},
    {"warn", EventLevel::kWarn, "WARN", kYellow},
    {"error", EventLevel::kError, "ERROR", kRedBold},
    {"fatal", EventLevel::kFatal, "FATAL", kRedBold},
    {"panic", EventLevel::kPanic, "PANIC", kRedBold},
};

const LevelStyle* FindLevel(std::string_view name) {
  for (const auto& l : kLevels)
    if (l.name == name) return &l;
  return nullptr;
}

// ---- text made safe for one screen line ----

char32_t DecodeUtf8(std::string_view seq) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Code points a terminal acts on rather than shows: C1 controls, which some terminals take as
// escape sequences, line and paragraph separators, and the direction overrides that make text
// read differently from what it holds.
bool IsHidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

struct Unit {
  size_t bytes;  // taken from the input
  size_t width;  // characters shown
};

// Appends the shown form of the character at s[i]: as it is, or escaped when a terminal would
// act on it or it is not UTF-8. Inside quotes, quote and backslash are escaped too.
Unit AppendUnit(std::string& out, std::string_view s, size_t i, bool quoted) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '\n':
        out += "\\n";
        return {1, 2};
      case '\r':
        out += "\\r";
        return {1, 2};
      case '\t':
        out += "\\t";
        return {1, 2};
      case '"':
      case '\\':
        if (!quoted) break;
        out += '\\';
        out += static_cast<char>(c);
        return {1, 2};
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHex(out, "\\x", c, 2);
          return {1, 4};
        }
    }
    out += static_cast<char>(c);
    return {1, 1};
  }
  size_t len = log_detail::Utf8SequenceLength(s.substr(i));
  if (len == 0) {
    AppendHex(out, "\\x", c, 2);
    return {1, 4};
  }
  if (char32_t cp = DecodeUtf8(s.substr(i, len)); IsHidden(cp)) {
    AppendHex(out, "\\u", cp, 4);
    return {len, 6};
  }
  out.append(s.substr(i, len));
  return {len, 1};
}

// Appends `s` made safe; with max_chars, a longer text is cut to max_chars characters ending in
// "…", on a character boundary and never inside an escape.
void AppendText(std::string& out, std::string_view s, bool quoted = false, size_t max_chars = 0) {
  size_t width = 0;
  size_t cut_at = out.size();  // where the text ends if it turns out too long
  for (size_t i = 0; i < s.size();) {
    Unit unit = AppendUnit(out, s, i, quoted);
    i += unit.bytes;
    width += unit.width;
    if (max_chars == 0) continue;
    if (width < max_chars) {
      cut_at = out.size();
    } else if (width > max_chars) {
      out.resize(cut_at);
      out += kEllipsis;
      return;
    }
  }
}

std::string SafeText(std::string_view s) { return ScreenText(s); }

// Whether a value needs quotes to read as one value: empty, or holding what separates fields,
// a quote, a backslash or anything shown escaped.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len = log_detail::Utf8SequenceLength(s.substr(i));
    if (len == 0 || IsHidden(DecodeUtf8(s.substr(i, len)))) return true;
    i += len;
  }
  return false;
}

void AppendValue(std::string& out, const Json& value) {
  if (!value.is_string()) {
    AppendText(out, value.dump(-1, ' ', false, Json::error_handler_t::replace), false,
               kMaxValueChars);
    return;
  }
  const auto& s = value.get_ref<const std::string&>();
  bool quoted = NeedsQuotes(s);
  if (quoted) out += '"';
  AppendText(out, s, quoted, kMaxValueChars);
  if (quoted) out += '"';
}

// ---- one parsed line ----

enum class Window { kNone, kOpen, kClosed };

struct Entry {
  const LevelStyle* level = nullptr;  // null: no level, or one this viewer does not know
  std::string level_text;             // the level as written, made safe; empty when absent
  std::string clock;                  // HH:MM:SS.mmm, empty when there is no usable time
  std::string message;
  Window window = Window::kNone;
  std::string fields;  // key=value, space-separated
};

// "2025.12.05 08:42:22.12" -> "08:42:22.120"; nullopt when the text is not a log time.
std::optional<std::string> ClockOf(std::string_view time) {
  auto space = time.rfind(' ');
  std::string_view clock = space == std::string_view::npos ? time : time.substr(space + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (clock.size() < 8 || clock[2] != ':' || clock[5] != ':' || !digits(clock.substr(0, 2)) ||
      !digits(clock.substr(3, 2)) || !digits(clock.substr(6, 2)))
    return std::nullopt;
  std::string_view fraction = clock.substr(8);
  if (!fraction.empty() &&
      (fraction[0] != '.' || fraction.size() > 4 || !digits(fraction.substr(1))))
    return std::nullopt;
  std::string out(clock.substr(0, 8));
  out += fraction.empty() ? "." : fraction;
  out.append(4 - std::max<size_t>(fraction.size(), 1), '0');
  return out;
}

bool NestedTooDeep(std::string_view line) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

void AppendField(std::string& fields, std::string_view key, const Json& value) {
  if (!fields.empty()) fields += ' ';
  AppendText(fields, key);
  fields += '=';
  AppendValue(fields, value);
}

// Takes the keys the viewer shows in a place of their own; true when `key` was one of them.
bool TakeSpecial(Entry& e, const std::string& key, const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (key == "level") {
    if (s.empty()) return true;
    e.level = FindLevel(s);
    e.level_text = SafeText(s);
    return true;
  }
  if (key == "time") {
    auto clock = ClockOf(s);
    if (clock) e.clock = std::move(*clock);
    return clock.has_value();
  }
  if (key == "msg") {
    AppendText(e.message, s);
    return true;
  }
  if (key == "window" && (s == "open" || s == "closed")) {
    e.window = s == "open" ? Window::kOpen : Window::kClosed;
    return true;
  }
  return false;
}

// The line's parts, or nullopt when it is not a JSON object.
std::optional<Entry> ParseEntry(std::string_view line) {
  if (NestedTooDeep(line)) return std::nullopt;
  Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  Entry e;
  for (const auto& item : j.items()) {
    if (!TakeSpecial(e, item.key(), item.value())) AppendField(e.fields, item.key(), item.value());
  }
  return e;
}

std::string_view MarkerOf(Window w) {
  switch (w) {
    case Window::kOpen:
      return kOpenMarker;
    case Window::kClosed:
      return kClosedMarker;
    case Window::kNone:
      break;
  }
  return {};
}

void AppendLevelLabel(std::string& out, const Entry& e, bool color) {
  std::string label;
  std::string_view paint;
  if (e.level) {
    label = e.level->label;
    paint = e.level->color;
  } else {
    for (char c : e.level_text)
      label += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  size_t width = 0;
  for (char c : label) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (color && !paint.empty()) {
    out += paint;
    out += label;
    out += kReset;
  } else {
    out += label;
  }
  if (width < kLevelWidth) out.append(kLevelWidth - width, ' ');
}

// Marker and message, in the window's colour when asked.
std::string Body(const Entry& e, bool color) {
  std::string body(MarkerOf(e.window));
  if (!body.empty() && !e.message.empty()) body += ' ';
  body += e.message;
  if (!color || e.window == Window::kNone || body.empty()) return body;
  return std::string(e.window == Window::kOpen ? kGreenBold : kCyanBold) + body +
         std::string(kReset);
}

// `head`, the body and the fields, one space apart (`field_gap` between body and fields); no
// trailing blanks when there is neither body nor fields.
std::string Join(std::string head, std::string_view body, std::string_view fields,
                 std::string_view field_gap) {
  if (!body.empty()) {
    if (!head.empty()) head += ' ';
    head += body;
  }
  if (!fields.empty()) {
    if (!head.empty()) head += body.empty() ? " " : field_gap;
    head += fields;
  }
  if (body.empty() && fields.empty()) {
    while (!head.empty() && head.back() == ' ') head.pop_back();
  }
  return head;
}

}  // namespace

std::optional<std::string> FormatLogLine(std::string_view line, const LogViewOptions& options) {
  auto e = ParseEntry(line);
  if (!e) return SafeText(line);
  if (e->level && static_cast<int>(e->level->level) < static_cast<int>(options.minLevel))
    return std::nullopt;
  std::string head;
  if (options.time) {
    head = e->clock.empty() ? std::string(kTimeWidth, ' ') : e->clock;
    head += ' ';
  }
  AppendLevelLabel(head, *e, options.color);
  return Join(std::move(head), Body(*e, options.color), e->fields, "  ");
}

std::string PlainLogLine(std::string_view line) {
  auto e = ParseEntry(line);
  if (!e) return SafeText(line);
  std::string head;
  if (!e->level_text.empty()) head = e->level_text + ":";
  return Join(std::move(head), Body(*e, false), e->fields, " ");
}

std::string ScreenText(std::string_view text, size_t max_chars) {
  std::string out;
  AppendText(out, text, /*quoted=*/false, max_chars);
  return out;
}

std::optional<EventLevel> ParseLevelName(std::string_view name) {
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const auto& l : kLevels)
    if (l.name == lower && static_cast<int>(l.level) <= static_cast<int>(EventLevel::kError))
      return l.level;
  return std::nullopt;
}

// ---- the runner ----

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr size_t kReadChunk = 64 * 1024;
// Longer than any line the logger writes: a file with no newlines is shown in pieces of this
// size instead of being held whole.
constexpr size_t kMaxLineBytes = 1024 * 1024;

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Where complete lines go: straight out, or, while the existing end of the file is read, into a
// window of the last N shown lines.
class LineSink {
 public:
  LineSink(std::ostream& out, const LogViewOptions& options, std::optional<size_t> keep)
      : out_(out), options_(options), keep_(keep) {}

  void Line(std::string_view raw) {
    auto text = FormatLogLine(raw, options_);
    if (!text) return;
    if (!keep_) {
      out_ << *text << '\n';
      return;
    }
    kept_.push_back(std::move(*text));
    if (kept_.size() > *keep_) kept_.pop_front();
  }
  // Prints the kept window; from now on lines go straight out.
  void Release() {
    for (const auto& text : kept_) out_ << text << '\n';
    kept_.clear();
    keep_.reset();
  }
  // A pipe reader sees each batch at once rather than when a buffer fills.
  void Flush() { out_.flush(); }
  bool Good() const { return out_.good(); }

 private:
  std::ostream& out_;
  const LogViewOptions& options_;
  std::optional<size_t> keep_;
  std::deque<std::string> kept_;
};

// One open log file read from where the last read ended, with the unfinished last line held.
class TailedFile {
 public:
  TailedFile() : buf_(kReadChunk) {}
  ~TailedFile() { Close(); }
  TailedFile(const TailedFile&) = delete;
  TailedFile& operator=(const TailedFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  Status Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return Fail(ErrnoText(err));
    }
    Close();
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    pending_.clear();
    return {};
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  // Shorter than what was read: truncated and, perhaps, written anew from the start.
  bool Shrunk() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size < offset_;
  }

  void Rewind(LineSink& sink) {
    FlushPartial(sink);
    offset_ = 0;
  }

  // Reads up to the end of the file, passing each complete line to `sink`.
  Status ReadAvailable(LineSink& sink, const std::stop_token& stop) {
    while (!stop.stop_requested() && sink.Good()) {
      ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), offset_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
      }
      if (n == 0) return {};
      offset_ += n;
      Split(std::string_view(buf_.data(), static_cast<size_t>(n)), sink);
      sink.Flush();
    }
    return {};
  }

  // The held unfinished line, shown as it is: its end will never come.
  void FlushPartial(LineSink& sink) {
    if (pending_.empty()) return;
    sink.Line(pending_);
    pending_.clear();
  }

 private:
  void Split(std::string_view data, LineSink& sink) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(data);
        if (pending_.size() >= kMaxLineBytes) FlushPartial(sink);
        return;
      }
      if (pending_.empty()) {
        sink.Line(data.substr(0, nl));
      } else {
        pending_.append(data.substr(0, nl));
        FlushPartial(sink);
      }
      data.remove_prefix(nl + 1);
    }
  }

  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string pending_;
  std::vector<char> buf_;
};

int ReportOutputFailure() {
  std::cerr << "cannot write the log view\n";
  return 1;
}

int PrintOnce(const LogViewArgs& args, std::ostream& out, const std::stop_token& stop) {
  LineSink sink(out, args.options, args.lines);
  TailedFile file;
  if (auto opened = file.Open(args.file); !opened) {
    std::cerr << fmt::format("cannot read {}: {}\n", args.file, opened.error().Text());
    return 1;
  }
  auto read = file.ReadAvailable(sink, stop);
  file.FlushPartial(sink);
  sink.Release();
  sink.Flush();
  if (!read) {
    std::cerr << fmt::format("cannot read {}: {}\n", args.file, read.error().Text());
    return 1;
  }
  return sink.Good() ? 0 : ReportOutputFailure();
}

// Follows the path rather than the open file, the way the logger's rotation needs.
class Follower {
 public:
  Follower(const LogViewArgs& args, std::ostream& out)
      : path_(args.file), sink_(out, args.options, args.lines) {}

  int Run(const std::stop_token& stop) {
    Mutex mu;                          // guards nothing: only what the wait needs
    std::condition_variable_any wake;  // nothing notifies it: the stop token ends the wait
    while (!stop.stop_requested()) {
      bool again = Step(stop);
      sink_.Release();
      sink_.Flush();
      if (!sink_.Good()) return ReportOutputFailure();
      if (again) continue;
      UniqueLock lock(mu);
      wake.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
    return 0;
  }

 private:
  // Reads what was appended; true when the path now names a new file to be read at once.
  bool Step(const std::stop_token& stop) {
    if (!file_.IsOpen()) {
      if (auto opened = file_.Open(path_); !opened) return Trouble(opened.error());
    }
    // Looked at before the read: the writer creates the new file only once done with the old,
    // so reading the old one to its end afterwards loses nothing.
    struct stat at_path {};
    bool replaced = ::stat(path_.c_str(), &at_path) == 0 && !file_.Is(at_path);
    if (file_.Shrunk()) file_.Rewind(sink_);
    if (auto read = file_.ReadAvailable(sink_, stop); !read) {
      file_.Close();
      return Trouble(read.error());
    }
    told_ = false;
    if (!replaced) return false;
    file_.FlushPartial(sink_);
    file_.Close();
    return true;
  }

  // Told once per spell of trouble: every poll would flood the terminal.
  bool Trouble(const Error& err) {
    if (!told_) std::cerr << fmt::format("{}: {}; waiting for it\n", path_, err.Text());
    told_ = true;
    return false;
  }

  std::string path_;
  LineSink sink_;
  TailedFile file_;
  bool told_ = false;
};

}  // namespace

int RunLogViewer(const LogViewArgs& args, std::ostream& out, std::stop_token stop) {
  if (!args.follow) return PrintOnce(args, out, stop);
  Follower follower(args, out);
  return follower.Run(stop);
}

}  // namespace zel
