/*
 * Tests how JSON log lines are turned into readable text and how the viewer prints or follows a
 * file. The formatting tests build single lines with Line and compare the exact result. The
 * LogViewerTest cases use real files: RunOnce collects the output of a run that ends by itself,
 * while StartFollowing runs the viewer on a thread that prints into SharedOutput. In the follow
 * tests a change to the file generally waits until WaitFor has seen the earlier output, and
 * StopFollowing joins the thread before its status is read.
 */
#include "log/log_view.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Two fraction digits are hundredths, so the expected text shows .120 and not .012.
constexpr std::string_view kTime = R"("time":"2025.12.05 08:42:22.12")";

// A log line as the logger writes it: level, fields, time, message.
std::string Line(std::string_view level, std::string_view msg, std::string_view fields = "") {
  // Message and fields go in without escaping, so callers must pass text that is already valid
  // JSON. Line("info", "m", "\"k\":1") puts k between level and time; an empty level or message
  // leaves its key out altogether.
  std::string out = "{";
  if (!level.empty()) out += fmt::format(R"("level":"{}",)", level);
  if (!fields.empty()) out += std::string(fields) + ",";
  out += kTime;
  if (!msg.empty()) out += fmt::format(R"(,"msg":"{}")", msg);
  return out + "}";
}

// Sets the lowest level so the filter hides nothing and a test sees formatting alone.
LogViewOptions AllLevels() { return {.minLevel = EventLevel::kDebug}; }

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so the three-byte "…" counts as
  // one character.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---- one line ----

TEST(FormatLogLine, LinesInTextOut) {
  // Each "я" takes two bytes, so these strings show whether the value limit counts characters or
  // bytes. 160 of them (320 bytes) must be kept whole, while 200 are cut to 159 plus the ellipsis,
  // again 160 characters.
  std::string ya200, ya159, ya160;
  for (int i = 0; i < 200; ++i) ya200 += "я";
  for (int i = 0; i < 159; ++i) ya159 += "я";
  ya160 = ya159 + "я";
  struct Case {
    std::string name;
    std::string line;
    std::string want;
  };
  // The expected texts fix the layout: a twelve-character time, the level padded to five, the
  // message, then two spaces before the fields. A missing time or level leaves blanks of the same
  // width, hence the 13 spaces before INFO. Input that is not a complete JSON object comes back
  // raw, with control characters and invalid bytes escaped.
  const Case cases[] = {
      {"Info", Line("info", "Подключено"), "08:42:22.120 INFO  Подключено"},
      {"Debug", Line("debug", "d"), "08:42:22.120 DEBUG d"},
      {"Warn", Line("warn", "w"), "08:42:22.120 WARN  w"},
      {"Error", Line("error", "e"), "08:42:22.120 ERROR e"},
      {"Fatal", Line("fatal", "f"), "08:42:22.120 FATAL f"},
      {"Panic", Line("panic", "p"), "08:42:22.120 PANIC p"},
      {"NoLevelKeepsTheColumn", Line("", "x"), "08:42:22.120       x"},
      {"UnknownLevelShownAsWritten", Line("trace", "t"), "08:42:22.120 TRACE t"},
      {"TimeWithoutFraction", R"({"level":"info","time":"2025.12.05 08:42:22","msg":"m"})",
       "08:42:22.000 INFO  m"},
      {"TimeOneDigit", R"({"level":"info","time":"2025.12.05 08:42:22.1","msg":"m"})",
       "08:42:22.100 INFO  m"},
      {"TimeThreeDigits", R"({"level":"info","time":"2025.12.05 23:59:59.999","msg":"m"})",
       "23:59:59.999 INFO  m"},
      {"TimeNotOursBecomesAField", R"({"level":"info","time":"вчера","msg":"m"})",
       "             INFO  m  time=вчера"},
      {"NoTimeKeepsTheColumn", R"({"level":"info","msg":"m"})", "             INFO  m"},
      {"Fields",
       Line("warn", "Не удалось", R"("error":"connection reset","topic":"cmd/1","n":-5,"ok":true)"),
       R"(08:42:22.120 WARN  Не удалось  error="connection reset" topic=cmd/1 n=-5 ok=true)"},
      {"FieldsWithoutMessage", Line("info", "", R"("k":"v")"), "08:42:22.120 INFO  k=v"},
      {"NothingButLevel", Line("info", ""), "08:42:22.120 INFO"},
      {"QuotesNewlinesBackslashesInValue", Line("info", "m", R"("k":"say \"hi\"\nnext\\x")"),
       R"(08:42:22.120 INFO  m  k="say \"hi\"\nnext\\x")"},
      {"EmptyAndEqualsValuesQuoted", Line("info", "m", R"("a":"","b":"x=y")"),
       R"(08:42:22.120 INFO  m  a="" b="x=y")"},
      {"ControlsInMessageEscaped", Line("info", R"(one\ntwo\r\t\u001b[31m\u0000 \"q\")"),
       R"(08:42:22.120 INFO  one\ntwo\r\t\x1b[31m\x00 "q")"},
      {"TerminalCodePointsEscaped", Line("info", "a\\u0085b\\u2028c\\u202ed"),
       R"(08:42:22.120 INFO  a\u0085b\u2028c\u202ed)"},
      {"NestedValueAsJson", Line("info", "m", R"("o":{"b":[1,2]})"),
       R"(08:42:22.120 INFO  m  o={"b":[1,2]})"},
      {"LongValueCutOnCharacter", Line("info", "m", R"("k":")" + ya200 + "\""),
       "08:42:22.120 INFO  m  k=" + ya159 + "…"},
      {"ValueOfExactlyTheLimitKept", Line("info", "m", R"("k":")" + ya160 + "\""),
       "08:42:22.120 INFO  m  k=" + ya160},
      {"WindowOpen", Line("info", "Окно связи", R"("window":"open")"),
       "08:42:22.120 INFO  >>> Окно связи"},
      {"WindowClosed", Line("info", "Окно связи", R"("window":"closed","left":3)"),
       "08:42:22.120 INFO  <<< Окно связи  left=3"},
      {"OtherWindowValueIsAField", Line("info", "m", R"("window":"ajar")"),
       "08:42:22.120 INFO  m  window=ajar"},
      {"NotJson", "panic: runtime error\tgoroutine 1", R"(panic: runtime error\tgoroutine 1)"},
      {"TruncatedJson", R"({"level":"info","msg":"обре)", R"({"level":"info","msg":"обре)"},
      {"JsonButNotAnObject", "[1,2]", "[1,2]"},
      {"TrailingGarbage", Line("info", "m") + "}", Line("info", "m") + "}"},
      {"InvalidUtf8", "{\"level\":\"info\",\"msg\":\"a\xff\xc3\"}\r",
       R"({"level":"info","msg":"a\xff\xc3"}\r)"},
      {"DeepNestingShownRaw", std::string(10000, '[') + std::string(10000, ']'),
       std::string(10000, '[') + std::string(10000, ']')},
      {"Empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FormatLogLine(c.line, AllLevels());
    // No value means the line was filtered out, so even an empty input line must return a value,
    // namely empty text.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormatLogLine, CutValueStaysWithinLimitWhenEscapesCrossIt) {
  // Written out, the value would take 158 + 3 * 2 = 164 characters, over the limit of 160. With
  // one place reserved for the ellipsis, 159 remain, and the first "\n" would need places 159 and
  // 160. It is dropped whole, which leaves 158 letters and the ellipsis.
  std::string value(158, 'a');
  value += "\\n\\n\\n";  // three escaped newlines, two characters shown each
  auto got = FormatLogLine(Line("info", "m", R"("k":")" + value + "\""), AllLevels());
  ASSERT_TRUE(got.has_value());
  // The escapes force quotes around the value, so the text starts three characters after the k.
  auto shown = got->substr(got->find("k=\"") + 3);
  shown.pop_back();  // closing quote
  EXPECT_EQ(shown, std::string(158, 'a') + "…");
  EXPECT_LE(CodePoints(shown), 160u);
}

TEST(FormatLogLine, WithoutTimeColumn) {
  LogViewOptions o = AllLevels();
  o.time = false;
  EXPECT_EQ(FormatLogLine(Line("info", "m", R"("k":1)"), o), "INFO  m  k=1");
  // Only the time column goes: the blank level still takes five characters and a space.
  EXPECT_EQ(FormatLogLine(Line("", "m"), o), "      m");
}

TEST(FormatLogLine, LevelFilter) {
  struct Case {
    EventLevel min;
    std::string level;
    bool shown;
  };
  // Fatal and panic rank above error. Lines with a missing or unknown level pass even the
  // strictest filter, so an odd line is never hidden.
  const Case cases[] = {
      {EventLevel::kDebug, "debug", true}, {EventLevel::kInfo, "debug", false},
      {EventLevel::kInfo, "info", true},   {EventLevel::kWarn, "info", false},
      {EventLevel::kWarn, "warn", true},   {EventLevel::kError, "warn", false},
      {EventLevel::kError, "error", true}, {EventLevel::kError, "fatal", true},
      {EventLevel::kError, "panic", true}, {EventLevel::kError, "", true},
      {EventLevel::kError, "trace", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " at min " + std::to_string(static_cast<int>(c.min)));
    EXPECT_EQ(FormatLogLine(Line(c.level, "m"), {.minLevel = c.min}).has_value(), c.shown);
  }
  // Text that isn't JSON has no level to compare and is shown at any minimum.
  EXPECT_TRUE(FormatLogLine("not json", {.minLevel = EventLevel::kError}).has_value());
}

TEST(FormatLogLine, ColourOnlyWhenAsked) {
  struct Case {
    std::string line;
    std::string code;  // expected with colour
  };
  // Each code holds the reset directly after the coloured text, so a colour that spills into the
  // padding fails the match. For window lines the colour covers the marker and the message
  // together.
  const Case cases[] = {
      {Line("debug", "m"), "\x1b[2mDEBUG\x1b[0m"},
      {Line("warn", "m"), "\x1b[33mWARN\x1b[0m"},
      {Line("error", "m"), "\x1b[1;31mERROR\x1b[0m"},
      {Line("fatal", "m"), "\x1b[1;31mFATAL\x1b[0m"},
      {Line("panic", "m"), "\x1b[1;31mPANIC\x1b[0m"},
      {Line("info", "Окно", R"("window":"open")"), "\x1b[1;32m>>> Окно\x1b[0m"},
      {Line("info", "Окно", R"("window":"closed")"), "\x1b[1;36m<<< Окно\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogViewOptions o = AllLevels();
    o.color = true;
    // A line that was wrongly filtered out becomes empty text here and fails the match.
    EXPECT_THAT(FormatLogLine(c.line, o).value_or(""), HasSubstr(c.code));
    o.color = false;
    EXPECT_THAT(FormatLogLine(c.line, o).value_or(""), Not(HasSubstr("\x1b")));
  }
  // Info keeps the terminal's own colour, and the column stays aligned after a coloured label.
  EXPECT_EQ(FormatLogLine(Line("info", "m"), {.color = true}), "08:42:22.120 INFO  m");
  // The first of the two spaces pads WARN to five characters and the second separates the columns.
  // Both follow the reset, because counting the escape bytes as width would shift the message.
  EXPECT_EQ(FormatLogLine(Line("warn", "m"), {.color = true}),
            "08:42:22.120 \x1b[33mWARN\x1b[0m  m");
}

TEST(PlainLogLine, LevelMessageAndFieldsWithoutTime) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Unlike the column layout, the level is in lower case with a colon and no padding, and one
  // space precedes the fields. Without a level the colon goes too. Window markers and escaping
  // work as in FormatLogLine.
  const Case cases[] = {
      {Line("warn", "Не удалось", R"("error":"connection reset")"),
       R"(warn: Не удалось error="connection reset")"},
      {Line("debug", "d"), "debug: d"},
      {Line("info", "", R"("k":"v")"), "info: k=v"},
      {Line("", "m", R"("k":1)"), "m k=1"},
      {Line("info", "Окно связи", R"("window":"open")"), "info: >>> Окно связи"},
      {Line("error", "a\\nb"), R"(error: a\nb)"},
      {"raw\x1b[2J text", R"(raw\x1b[2J text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(PlainLogLine(c.line), c.want);
  }
}

TEST(ParseLevelName, KnownNamesOnly) {
  EXPECT_EQ(ParseLevelName("debug"), EventLevel::kDebug);
  EXPECT_EQ(ParseLevelName("info"), EventLevel::kInfo);
  // Upper case is accepted too.
  EXPECT_EQ(ParseLevelName("WARN"), EventLevel::kWarn);
  EXPECT_EQ(ParseLevelName("error"), EventLevel::kError);
  // "fatal" occurs as a level in log lines but is no valid minimum. Longer forms, prefixes and
  // numbers are refused and not guessed at.
  for (std::string_view bad : {"", "fatal", "warning", "inf", "2"}) {
    EXPECT_EQ(ParseLevelName(bad), std::nullopt) << bad;
  }
}

// ---- the runner on real files ----

// An output stream the follower writes from its thread while the test reads it.
class SharedOutput : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  Strings Lines() const {
    // Drops the last character of each line on the assumption that it is a newline. Text caught in
    // the middle of a line would lose a real character, so exact comparisons belong after the
    // follower has stopped.
    Strings lines;
    for (auto& l : logtest::SplitLines(Text())) {
      l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }

 protected:
  // No buffer is ever set up, so single characters arrive here and blocks in xsputn, and text is
  // visible to the test without a flush.
  int_type overflow(int_type c) override {
    // Returning eof would signal a failed write, so a call without a character answers with some
    // other value.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mu_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The whole block is added under one lock, so a reader never sees half of it.
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Appends with one write call, as the logger does, so a reader sees it whole or not at all.
void Append(const std::string& path, std::string_view text) {
  // O_APPEND writes at the current end of the file, which matters after the file was truncated.
  // O_CREAT makes the new file once the old one has been renamed away.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A failed ASSERT leaves only this function; the calling test carries on.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class LogViewerTest : public ::testing::Test {
 protected:
  LogViewArgs Args() const {
    // The time column is off so that expected lines stay short; everything from debug up is shown.
    LogViewArgs a;
    a.file = path_;
    a.options.minLevel = EventLevel::kDebug;
    a.options.time = false;
    return a;
  }

  Strings RunOnce(const LogViewArgs& args, int want_status = 0) {
    std::ostringstream out;
    // The empty stop token can never ask for a stop, so args must not have follow set or the call
    // would not return.
    EXPECT_EQ(RunLogViewer(args, out, {}), want_status);
    Strings lines;
    // Cuts the final newline from each line. The viewer ends even an unfinished last line with
    // one, so no text is lost.
    for (auto& l : logtest::SplitLines(out.str())) lines.push_back(l.substr(0, l.size() - 1));
    return lines;
  }

  void StartFollowing(LogViewArgs args) {
    args.follow = true;
    // args is copied into the thread because the parameter is gone once this function returns. The
    // fixture members are used through this and must outlive the thread.
    follower_ = std::jthread([this, args](std::stop_token stop) {
      std::ostream out(&output_);
      // Written by the follower thread without a lock, so the test may read it only after the join
      // in StopFollowing.
      status_ = RunLogViewer(args, out, stop);
    });
  }

  // Waits, with a deadline, until the follower has printed `text`.
  void WaitFor(std::string_view text) {
    // The deadline turns a follower that never prints into a failure with the output so far, not a
    // hang. The search covers everything printed since the start, so a text that already appeared
    // earlier returns at once and proves nothing new.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (output_.Text().find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "never printed: " << text << "\nprinted:\n"
          << output_.Text();
      std::this_thread::sleep_for(5ms);
    }
  }

  int StopFollowing() {
    follower_.request_stop();
    // join waits for the viewer to return, which makes the plain read of status_ valid.
    follower_.join();
    return status_;
  }

  logtest::TempDir dir_;
  // Only the name is made here; the file doesn't exist until a test appends to it. dir_ has to be
  // declared first because this initialiser uses it.
  std::string path_ = dir_.File("zela.log");
  SharedOutput output_;
  // -1 can't be mistaken for the 0 and 1 the tests expect from a finished run.
  int status_ = -1;
  std::jthread follower_;  // last: stopped before the output it writes to goes
};

TEST_F(LogViewerTest, PrintsTheFileKeepingDamagedAndUnfinishedLines) {
  // The last line lacks both its closing brace and a newline, like a write that was cut short, and
  // must still be printed as it stands.
  Append(path_, Line("info", "one") + "\nnot json\n" + Line("debug", "two") + "\n" +
                    R"({"level":"warn","msg":"cut off)");
  auto args = Args();
  EXPECT_THAT(RunOnce(args), ElementsAre("INFO  one", "not json", "DEBUG two",
                                         R"({"level":"warn","msg":"cut off)"));
  // Raising the level removes only the debug line. The damaged line says "warn", but it can't be
  // parsed and is shown as raw text.
  args.options.minLevel = EventLevel::kInfo;
  EXPECT_THAT(RunOnce(args),
              ElementsAre("INFO  one", "not json", R"({"level":"warn","msg":"cut off)"));
}

TEST_F(LogViewerTest, LastLinesAreTheLastShownOnes) {
  std::string text;
  for (int i = 1; i <= 6; ++i) text += Line("info", fmt::format("i{}", i)) + "\n";
  text += Line("debug", "hidden") + "\n";
  Append(path_, text);
  auto args = Args();
  args.lines = 3;
  EXPECT_THAT(RunOnce(args), ElementsAre("INFO  i5", "INFO  i6", "DEBUG hidden"));
  // The limit counts lines after filtering: the hidden debug line takes up none of the three
  // places, so i4 moves in.
  args.options.minLevel = EventLevel::kInfo;
  EXPECT_THAT(RunOnce(args), ElementsAre("INFO  i4", "INFO  i5", "INFO  i6"));
  // Asking for more lines than exist returns all six.
  args.lines = 100;
  EXPECT_EQ(RunOnce(args).size(), 6u);
}

TEST_F(LogViewerTest, UnreadableFileIsAnErrorWithoutFollow) {
  auto args = Args();
  // path_ was never created, so the run must end with status 1 and print nothing to the output.
  EXPECT_THAT(RunOnce(args, 1), ElementsAre());
  args.file = dir_.Path().string();  // a directory
  EXPECT_THAT(RunOnce(args, 1), ElementsAre());
}

TEST_F(LogViewerTest, FollowsAppendedAndUnfinishedLines) {
  Append(path_, Line("info", "first") + "\n");
  StartFollowing(Args());
  WaitFor("INFO  first");
  // The unfinished line arrives with a complete one, so once that is printed the follower has
  // read the unfinished part too and must be holding it.
  Append(path_, Line("info", "second") + "\n" + R"({"level":"info","msg":"hal)");
  WaitFor("INFO  second");
  // Completes the JSON begun in the previous write. The two pieces must come out as one line, so
  // the exact list below would also catch the first half being printed early.
  Append(path_, "ves\"}\n");
  WaitFor("INFO  halves");
  EXPECT_EQ(StopFollowing(), 0);
  EXPECT_THAT(output_.Lines(), ElementsAre("INFO  first", "INFO  second", "INFO  halves"));
}

TEST_F(LogViewerTest, FollowsTheLastLinesThenNewOnes) {
  std::string text;
  for (int i = 1; i <= 5; ++i) text += Line("info", fmt::format("i{}", i)) + "\n";
  Append(path_, text);
  auto args = Args();
  // The limit applies only to what the file held at the start; i6 is added to the two lines and
  // doesn't push i4 out.
  args.lines = 2;
  StartFollowing(args);
  WaitFor("INFO  i5");
  Append(path_, Line("info", "i6") + "\n");
  WaitFor("INFO  i6");
  EXPECT_EQ(StopFollowing(), 0);
  EXPECT_THAT(output_.Lines(), ElementsAre("INFO  i4", "INFO  i5", "INFO  i6"));
}

// No old line at all: a console that starts with the agent shows only this run.
TEST_F(LogViewerTest, FollowsOnlyNewLinesWithNoneKept) {
  Append(path_, Line("info", "old") + "\n" + Line("info", "older") + "\n");
  auto args = Args();
  args.lines = 0;
  StartFollowing(args);
  // Whether a line lands before or after the follower's first read cannot be seen from here:
  // lines are appended until one comes through, which happens only once the old part is read.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (output_.Lines().empty() && std::chrono::steady_clock::now() < until) {
    Append(path_, Line("info", "probe") + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // By now a probe has normally come through, so the old part has been read and this line must be
  // printed.
  Append(path_, Line("info", "new") + "\n");
  WaitFor("INFO  new");
  EXPECT_EQ(StopFollowing(), 0);
  auto lines = output_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO  new");
  // How many probes get through depends on timing, so each line is checked on its own and no exact
  // list is compared. "old" or "older" would fail here.
  for (const auto& l : lines) EXPECT_TRUE(l == "INFO  probe" || l == "INFO  new") << l;
}

TEST_F(LogViewerTest, FollowsRotation) {
  Append(path_, Line("info", "before") + "\n");
  StartFollowing(Args());
  WaitFor("INFO  before");
  // Waiting for "before" first ensures that the follower already has the old file open when it is
  // renamed.
  std::filesystem::rename(path_, path_ + ".1");
  // Written to the old file after it moved: still read before the new file is.
  Append(path_ + ".1", Line("info", "late-old") + "\n");
  Append(path_, Line("info", "new-1") + "\n");
  WaitFor("INFO  new-1");
  // A second line after the switch shows that the follower stays with the new file.
  Append(path_, Line("info", "new-2") + "\n");
  WaitFor("INFO  new-2");
  EXPECT_EQ(StopFollowing(), 0);
  EXPECT_THAT(output_.Lines(),
              ElementsAre("INFO  before", "INFO  late-old", "INFO  new-1", "INFO  new-2"));
}

TEST_F(LogViewerTest, FollowsTruncation) {
  Append(path_, Line("info", "long enough line one") + "\n" + Line("info", "line two") + "\n");
  StartFollowing(Args());
  WaitFor("INFO  line two");
  std::filesystem::resize_file(path_, 0);
  // The new line is shorter than the two already read, so the file is smaller than the follower's
  // last position whenever it looks next. It has to start again from the beginning, or "again"
  // would be missed.
  Append(path_, Line("info", "again") + "\n");
  WaitFor("INFO  again");
  Append(path_, Line("info", "more") + "\n");
  WaitFor("INFO  more");
  EXPECT_EQ(StopFollowing(), 0);
  EXPECT_THAT(output_.Lines(), ElementsAre("INFO  long enough line one", "INFO  line two",
                                           "INFO  again", "INFO  more"));
}

TEST_F(LogViewerTest, WaitsForTheFileToAppear) {
  SharedOutput errors;
  // The notice goes to std::cerr from the follower thread, so the replacement buffer has to be one
  // that locks.
  auto* saved = std::cerr.rdbuf(&errors);
  StartFollowing(Args());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A plain loop and not WaitFor: that helper watches output_, and a fatal check here would leave
  // the test with std::cerr still pointing at the local buffer.
  while (errors.Text().find("waiting for it") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Must come before errors goes out of scope, and before the checks, so that later messages reach
  // the real stream.
  std::cerr.rdbuf(saved);
  EXPECT_THAT(errors.Lines(), ElementsAre(path_ + ": No such file or directory; waiting for it"));
  Append(path_, Line("warn", "created") + "\n");
  WaitFor("WARN  created");
  // With follow set, a file missing at the start is no failure: the status is 0, where a single
  // run returns 1.
  EXPECT_EQ(StopFollowing(), 0);
  EXPECT_THAT(output_.Lines(), ElementsAre("WARN  created"));
}

}  // namespace
}  // namespace zel
