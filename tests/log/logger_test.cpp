/*
 * Exercises the logger from the JSON text of a single line up to rotating files written by several
 * threads. Most tests build a logger over an in-memory capture, write events through it, then
 * parse the captured lines and compare keys, values and levels. The later ones log to real files
 * in a temporary directory and read those back. The exit handler is static and so shared by all
 * loggers in the process, which is why the fixture swaps in a throwing one before a test and puts
 * an exiting one back after it.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "log/rotating_file.h"
#include "log_fixture.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using logtest::CaptureOutput;
using logtest::Keys;
using logtest::Parse;
using logtest::ReadFile;
using logtest::SplitLines;
using logtest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Thrown in place of ending the process, so a test can catch a fatal event and look at its exit
// status. It does not derive from std::exception, so a handler for standard exceptions lets it
// pass.
struct ExitCalled {
  int status;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Throwing leaves the fatal call by unwinding, so the code after it in the test is not
    // reached, just as after a real exit.
    Logger::SetExitHandler([](int status) { throw ExitCalled{status}; });
  }
  void TearDown() override {
    // std::_Exit ends the process without running static destructors or flushing streams. With it
    // in place, a fatal event after this fixture no longer throws a type nobody catches.
    Logger::SetExitHandler([](int status) { std::_Exit(status); });
  }

  // Builds a logger on whatever out_ points to at the time of the call. Table tests therefore
  // replace out_ first and call this second; in the other order the new capture would stay empty.
  std::unique_ptr<Logger> Captured(LogLevel level = LogLevel::kDebug) {
    return std::make_unique<Logger>(
        std::vector<Logger::Option>{Logger::WithLogLevel(level), Logger::WithOutput(out_)});
  }
  // Parses into ordered_json because it keeps keys in the order they were written. Plain json
  // would sort them, and the key order checks would then prove nothing.
  std::vector<nlohmann::ordered_json> Parsed() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : out_->Lines()) out.push_back(Parse(line));
    return out;
  }
  Strings Levels() const {
    Strings levels;
    for (const auto& j : Parsed()) levels.push_back(j.value("level", "<none>"));
    return levels;
  }

  // Shared between the test and its logger, so lines can still be read after a fatal or panic
  // event has unwound out of the logging call.
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
};

// ---- line format ----

TEST_F(LoggerTest, LineIsOneJsonObjectWithLevelFieldsTimeAndMessage) {
  auto log = Captured();
  log->Warn().Err(Error("boom")).Msg("text");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The fraction is optional because trailing zeros are dropped and a whole second prints none.
  // regex_match needs the entire string to fit, so the closing newline and the absence of any
  // other field are checked as well.
  static const std::regex kLine(
      R"(\{"level":"warn","error":"boom","time":"\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,3})?","msg":"text"\}\n)");
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
}

// Runs one event per case and compares the full key list in order, then the values the case names.
// Keys left out of the values, such as time, are checked for presence and place but not for
// content.
TEST_F(LoggerTest, KeysAndValuesOfEventShapes) {
  struct Case {
    std::string name;
    std::function<void(Logger&)> write;
    Strings keys;
    nlohmann::ordered_json values;  // checked key by key; time is checked by the line test
  };
  const Case cases[] = {
      {"EmptyTextHasNoMsg",
       [](Logger& l) { l.Info().Msg(""); },
       {"level", "time"},
       {{"level", "info"}}},
      {"LogHasNoLevel", [](Logger& l) { l.Log().Msg("x"); }, {"time", "msg"}, {{"msg", "x"}}},
      {"TypedFieldsInOrder",
       [](Logger& l) {
         // The duration is written as text, not as a number: 90s is 60 + 30 seconds and reads
         // "1m30s".
         l.Info().Str("s", "v").Int("i", -5).Bool("b", true).Dur("d", 90s).Msg("m");
       },
       {"level", "s", "i", "b", "d", "time", "msg"},
       {{"s", "v"}, {"i", -5}, {"b", true}, {"d", "1m30s"}, {"msg", "m"}}},
      {"MsgfPrintsErrorsAndDurationsAsText",
       [](Logger& l) {
         // The duration counts nanoseconds: 69'486'910'537 ns is 69.486910537 s, which is one
         // minute and 9.486910537 s.
         l.Error().Msgf("a {} b {} c {} d {}", Error("e1"), Duration(69'486'910'537), 42, "s");
       },
       {"level", "time", "msg"},
       {{"level", "error"}, {"msg", "a e1 b 1m9.486910537s c 42 d s"}}},
      {"EscapedText",
       [](Logger& l) { l.Debug().Str("k\"ey", "a\\b").Msg("q\" nl\n tab\t ctl\x01 ru Привет"); },
       {"level", "k\"ey", "time", "msg"},
       {{"k\"ey", "a\\b"}, {"msg", "q\" nl\n tab\t ctl\x01 ru Привет"}}},
      {"ContextFieldsBeforeEventFields",
       [](Logger& l) {
         l.With().Str("component", "bus").Int("n", 3).Logger().Warn().Str("e", "x").Msg("m");
       },
       {"level", "component", "n", "e", "time", "msg"},
       {{"component", "bus"}, {"n", 3}}},
      {"PrintSpacesOnlyBetweenNonText",
       [](Logger& l) { l.Print("a", 1, 2, "b", Error("e")); },
       {"level", "time", "msg"},
       {{"level", "debug"}, {"msg", "a1 2be"}}},
      {"PrintfIsDebug",
       [](Logger& l) { l.Printf("try {} of {}", 1, 3); },
       {"level", "time", "msg"},
       {{"level", "debug"}, {"msg", "try 1 of 3"}}},
      {"WithLevelFatalDoesNotExit",
       [](Logger& l) { l.WithLevel(EventLevel::kFatal).Msg("f"); },
       {"level", "time", "msg"},
       {{"level", "fatal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps earlier lines out, so the size check of 1 counts this case's
    // output alone. For the case with a fatal level it also matters that nothing is thrown: an
    // ExitCalled would escape and fail the test.
    out_ = std::make_shared<CaptureOutput>();
    auto log = Captured();
    c.write(*log);
    auto parsed = Parsed();
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(Keys(parsed[0]), c.keys);
    // Walks the expected values, not the parsed line, so fields a case does not list are no
    // failure here. A key missing from the line reads as null and fails the comparison.
    for (const auto& [k, v] : c.values.items()) EXPECT_EQ(parsed[0][k], v) << k;
  }
}

TEST(LogTime, LocalTimeWithUpToThreeFractionDigits) {
  const auto base = std::chrono::system_clock::from_time_t(1764924142);
  std::time_t tt = 1764924142;
  std::tm tm{};
  // The expected date is computed in the machine's own time zone, so the test holds wherever it
  // runs.
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof(date), "%Y.%m.%d %H:%M:%S", &tm);
  struct Case {
    std::chrono::nanoseconds offset;
    std::string fraction;
  };
  // Digits below a millisecond are cut, not rounded: 500us prints nothing, and 999'999'999ns
  // prints ".999" and does not carry into the next second. Trailing zeros go too, so 120ms gives
  // ".12", while 1ms keeps its leading zeros as ".001".
  const Case cases[] = {
      {0ns, ""},   {120ms, ".12"},          {100ms, ".1"}, {1ms, ".001"},
      {500us, ""}, {999'999'999ns, ".999"}, {10ms, ".01"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The cast is needed because the system clock's tick may be coarser than the nanoseconds of
    // the table.
    log_detail::AppendLogTime(
        out, base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.offset));
    EXPECT_EQ(out, std::string(date) + c.fraction) << c.offset.count();
  }
}

TEST(JsonString, EscapesControlQuotesAndInvalidUtf8) {
  struct Case {
    std::string in, out;
  };
  // Bytes that do not form valid UTF-8 are replaced one by one, so the two bytes of the truncated
  // sequence give two U+FFFD. The literal with \xff is split because a hex escape swallows all hex
  // digits after it, and the b would become part of it. The control character case passes its
  // length, since a plain literal would end at the leading NUL.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Привет €😀", "\"Привет €😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    log_detail::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // An independent parser confirms that the escaped text is valid JSON, beyond matching the
    // expected string.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// ---- levels ----

TEST_F(LoggerTest, SetLevelMapsOutOfRangeValuesToDebug) {
  struct Case {
    int set;
    LogLevel get;
    Strings written;
  };
  const Case cases[] = {
      {0, LogLevel::kDebug, {"debug", "info", "warn", "error"}},
      {1, LogLevel::kInfo, {"info", "warn", "error"}},
      {2, LogLevel::kWarn, {"warn", "error"}},
      {3, LogLevel::kError, {"error"}},
      {7, LogLevel::kDebug, {"debug", "info", "warn", "error"}},
      {-1, LogLevel::kDebug, {"debug", "info", "warn", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    out_ = std::make_shared<CaptureOutput>();
    // Starts at error, a level that differs from the debug expected for 7 and -1. A SetLevel that
    // ignored such values would leave error in place and fail.
    auto log = Captured(LogLevel::kError);
    log->SetLevel(c.set);
    EXPECT_EQ(log->GetLevel(), c.get);
    log->Debug().Msg("d");
    log->Info().Msg("i");
    log->Warn().Msg("w");
    log->Error().Msg("e");
    EXPECT_EQ(Levels(), c.written);
  }
}

TEST_F(LoggerTest, DefaultLevelIsInfo) {
  Logger log({Logger::WithOutput(out_)});
  EXPECT_EQ(log.GetLevel(), LogLevel::kInfo);
  log.Debug().Msg("d");
  // Printf logs at debug, so the default level drops it along with the Debug event, and the info
  // line is the one that remains.
  log.Printf("p");
  log.Info().Msg("i");
  EXPECT_EQ(Levels(), Strings{"info"});
}

TEST_F(LoggerTest, PanicIsWrittenAtAnyLevelThenThrows) {
  auto log = Captured(LogLevel::kError);
  try {
    // The exception text is the formatted message alone. The error field added by Err belongs to
    // the written line and does not appear in what().
    log->Panic().Err(Error("cause")).Msgf("Ошибка создания сервиса: {}", Error("cause"));
    FAIL() << "no LogPanic";
  } catch (const LogPanic& p) {
    EXPECT_STREQ(p.what(), "Ошибка создания сервиса: cause");
  }
  EXPECT_EQ(Levels(), Strings{"panic"});
}

// The handler throws out of Msg while the logger is still alive, so the line and the one close
// counted below were both done by the fatal event itself, not by the logger's destructor.
TEST_F(LoggerTest, FatalIsWrittenAtAnyLevelThenClosesAndExits) {
  auto log = Captured(LogLevel::kError);
  try {
    log->Fatal().Msg("Принудительное завершение сервиса");
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(Levels(), Strings{"fatal"});
  EXPECT_EQ(out_->Closes(), 1);
}

TEST_F(LoggerTest, FatalfWritesDebugLineThenExits) {
  struct Case {
    LogLevel level;
    size_t lines;
  };
  // The line goes out at debug level while the exit does not depend on the level: a debug logger
  // writes one line, an info logger none, and both end with status 1.
  for (auto c : {Case{LogLevel::kDebug, 1}, Case{LogLevel::kInfo, 0}}) {
    out_ = std::make_shared<CaptureOutput>();
    auto log = Captured(c.level);
    try {
      log->Fatalf("boom {}", 5);
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.status, 1);
    }
    auto parsed = Parsed();
    ASSERT_EQ(parsed.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(parsed[0]["level"], "debug");
      // The newline is part of the message value, escaped inside the JSON string, and separate
      // from the one that ends the log line.
      EXPECT_EQ(parsed[0]["msg"], "FATAL: boom 5\n");
    }
  }
}

// ---- derived structured loggers ----

TEST_F(LoggerTest, DerivedLoggersLeaveTheLoggerUnchanged) {
  auto log = Captured(LogLevel::kDebug);
  auto other = std::make_shared<CaptureOutput>();

  log->Level(EventLevel::kError).Warn().Msg("dropped by level");
  // A sampler returns true to keep an event. This one returns false for info, so the event is
  // dropped although the level would let it through.
  log->Sample([](EventLevel l) { return l != EventLevel::kInfo; }).Info().Msg("sampled out");
  log->Output(other).Info().Msg("elsewhere");
  // The hook runs when Msg is called, after the time is added and before the message, which puts
  // len between the two. For "hooked" it adds 6.
  log->Hook([](LogEvent& e, EventLevel, std::string_view msg) {
       e.Int("len", static_cast<int64_t>(msg.size()));
     })
      .Warn()
      .Msg("hooked");
  // Written through the base logger after all four derivations. Had the level, sampler, output or
  // hook stuck to it, this line would be missing or would carry a len field.
  log->Info().Msg("plain");

  auto parsed = Parsed();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(Keys(parsed[0]), (Strings{"level", "time", "len", "msg"}));
  EXPECT_EQ(parsed[0]["len"], 6);
  EXPECT_EQ(Keys(parsed[1]), (Strings{"level", "time", "msg"}));
  ASSERT_EQ(other->Lines().size(), 1u);
  EXPECT_THAT(other->Lines()[0], HasSubstr("\"msg\":\"elsewhere\""));
}

// ---- outputs ----

TEST_F(LoggerTest, WithoutFileLinesGoToStandardError) {
  // The logger is built before the capture starts, so its output has to reach whatever standard
  // error is at the moment of writing.
  Logger log;
  ::testing::internal::CaptureStderr();
  log.Info().Err(Error("e")).Msg("to stderr");
  std::string err = ::testing::internal::GetCapturedStderr();
  auto j = Parse(err);
  EXPECT_EQ(Keys(j), (Strings{"level", "error", "time", "msg"}));
  EXPECT_EQ(j["msg"], "to stderr");
}

TEST_F(LoggerTest, DisablePrintDiscardsWhenThereIsNoFile) {
  Logger log({Logger::WithDisablePrint(true)});
  ::testing::internal::CaptureStderr();
  log.Error().Msg("nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggerTest, FileAndItsDirectoryAreCreatedByTheFirstLine) {
  TempDir dir;
  std::string file = dir.File("logs/zela.log");
  Logger log({Logger::WithLogLevel(LogLevel::kInfo), Logger::WithFile(file)});
  // Building the logger touches no disk; the file appears with the first line that passes the
  // level. A wrong path therefore shows up at the first write, not at construction.
  EXPECT_FALSE(std::filesystem::exists(file));
  log.Info().Msg("first");
  log.Debug().Msg("below level");
  auto lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Parse(lines[0])["msg"], "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, SetFileMovesLinesAndStartedEventsFinishWhereTheyBegan) {
  TempDir dir;
  Logger log({Logger::WithFile(dir.File("a.log"))});
  log.Info().Msg("one");
  // An event is tied to the output that was current when it started. "late" therefore lands in
  // a.log after the switch, giving that file two lines, and b.log gets just "two".
  auto started = log.Info();
  log.SetFile(dir.File("b.log"));
  EXPECT_EQ(log.GetFile(), dir.File("b.log"));
  started.Msg("late");
  log.Info().Msg("two");

  auto a = SplitLines(ReadFile(dir.File("a.log")));
  auto b = SplitLines(ReadFile(dir.File("b.log")));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(Parse(a[1])["msg"], "late");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Parse(b[0])["msg"], "two");
}

// The tap sees what an operator must see (warn and above, each once, with its level) whatever
// the output, and it stays through a change of file and level.
TEST_F(LoggerTest, TheTapSeesWarnLinesAndAboveAcrossReconfiguration) {
  TempDir dir;
  Logger log({Logger::WithLogLevel(LogLevel::kDebug), Logger::WithFile(dir.File("a.log"))});
  std::vector<std::pair<EventLevel, std::string>> seen;
  std::mutex mu;
  // The tap takes the level as an argument next to the finished line, so a reader need not dig it
  // out of the JSON. The lambda holds references to locals, hence the lock for calls from other
  // threads.
  log.SetTap([&](EventLevel level, std::string_view line) {
    std::lock_guard lock(mu);
    seen.emplace_back(level, Parse(std::string(line))["msg"]);
  });
  log.Debug().Msg("d");
  log.Info().Msg("i");
  log.Warn().Msg("w");
  // A field whose key and value resemble a level must not mislead the tap: the event is still
  // reported as an error.
  log.Error().Str("level2", "warn").Msg("e");
  log.SetFile(dir.File("b.log"));
  log.SetLevel(2);
  log.Warn().Msg("after");
  // An event without a level does not reach the tap, so it is absent from the expected list.
  log.Log().Msg("no level");
  const std::vector<std::pair<EventLevel, std::string>> expected = {
      {EventLevel::kWarn, "w"}, {EventLevel::kError, "e"}, {EventLevel::kWarn, "after"}};
  EXPECT_EQ(seen, expected);
  // The file got every line as before.
  EXPECT_EQ(SplitLines(ReadFile(dir.File("a.log"))).size(), 4u);
  log.SetTap(nullptr);
  log.Error().Msg("untapped");
  EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(LoggerTest, CloseReleasesTheFileAndTheNextLineReopensIt) {
  TempDir dir;
  Logger log({Logger::WithFile(dir.File("zela.log"))});
  log.Info().Msg("one");
  // Two lines at the end show that the reopened file is appended to and not truncated.
  EXPECT_TRUE(log.Close());
  log.Info().Msg("two");
  EXPECT_EQ(SplitLines(ReadFile(dir.File("zela.log"))).size(), 2u);
}

TEST_F(LoggerTest, UnwritableFileReportsOnStandardErrorAndLoggingGoesOn) {
  TempDir dir;
  // A regular file stands where the log path needs a directory, so opening fails with "Not a
  // directory". The temporary stream closes at the end of this statement, which puts the file on
  // disk before the logger tries.
  std::ofstream(dir.File("plain")) << "x";
  Logger log({Logger::WithFile(dir.File("plain/zela.log"))});
  ::testing::internal::CaptureStderr();
  log.Info().Msg("lost");
  log.Info().Msg("lost too");
  std::string err = ::testing::internal::GetCapturedStderr();
  auto reports = SplitLines(err);
  // One report per lost event: a failed write is neither fatal nor silenced after the first time.
  ASSERT_EQ(reports.size(), 2u) << err;
  EXPECT_THAT(reports[0], HasSubstr("could not write event"));
  EXPECT_THAT(reports[0], HasSubstr("Not a directory"));

  log.SetFile(dir.File("ok/zela.log"));
  log.Info().Msg("kept");
  EXPECT_EQ(SplitLines(ReadFile(dir.File("ok/zela.log"))).size(), 1u);
}

TEST_F(LoggerTest, LimitSettersKeepPositiveValuesAndRebuildTheOutputAlways) {
  struct Case {
    std::string name;
    void (Logger::*set)(int);
    int (Logger::*get)() const;
  };
  const Case cases[] = {
      {"Size", &Logger::SetSize, &Logger::GetSize},
      {"MaxAge", &Logger::SetMaxAge, &Logger::GetMaxAge},
      {"MaxBackups", &Logger::SetMaxBackups, &Logger::GetMaxBackups},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger log({Logger::WithFile(dir.File("zela.log"))});
    EXPECT_EQ((log.*c.get)(), 0);
    // Pairs of the value set and the value expected afterwards. Zero and negative values keep the
    // previous limit, so 0 and -2 both still read 5, and 7 then replaces it.
    for (auto [value, expect] : {std::pair{5, 5}, {0, 5}, {-2, 5}, {7, 7}}) {
      // A weak pointer watches the old output without keeping it alive. A shared one here would
      // itself stop the release that is checked below.
      std::weak_ptr<LogOutput> before = log.Current().GetOutput();
      (log.*c.set)(value);
      EXPECT_EQ((log.*c.get)(), expect) << value;
      // The replaced output is rebuilt and, with no event holding it, released at once.
      EXPECT_TRUE(before.expired()) << value;
    }
  }
}

TEST_F(LoggerTest, FileRotatesAtTheConfiguredSizeIntoCompressedBackups) {
  TempDir dir;
  Logger log({Logger::WithFile(dir.File("zela.log"))});
  log.SetSize(1);
  std::string filler(1000, 'x');
  // A line takes a little over 1000 bytes, so 1100 of them come to roughly 1.17 million bytes:
  // past the 1 MB limit once, and far from a second time.
  for (int i = 0; i < 1100; ++i) log.Info().Int("i", i).Msg(filler);
  auto file = std::dynamic_pointer_cast<RotatingFile>(log.Current().GetOutput());
  ASSERT_NE(file, nullptr);
  // Compression runs in the background after the move. Without this wait the listing could still
  // show the uncompressed backup or a half-finished state.
  file->WaitForMaintenance();

  auto names = dir.List();
  // The backup comes first because a hyphen sorts before a dot.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "zela.log");
  EXPECT_TRUE(std::regex_match(
      names[0], std::regex(R"(zela-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)")))
      << names[0];
  auto moved = SplitLines(logtest::ReadGzip(dir.File(names[0])));
  auto current = SplitLines(ReadFile(dir.File("zela.log")));
  // Both files together hold all lines, with the oldest in the backup and the newest in the live
  // file, so the rotation lost nothing and kept the order.
  EXPECT_EQ(moved.size() + current.size(), 1100u);
  EXPECT_EQ(Parse(moved.front())["i"], 0);
  EXPECT_EQ(Parse(current.back())["i"], 1099);
}

// A file moved aside is compressed although the output is rebuilt right after (every setter
// rebuilds it, and every import sets each log setting) and although the logger ends right after.
TEST_F(LoggerTest, MovedFilesAreCompressedThoughTheOutputIsRebuiltOrTheLoggerEnds) {
  TempDir dir;
  constexpr int kLines = 3300;  // three rotations at 1 MB
  {
    Logger log({Logger::WithFile(dir.File("zela.log"))});
    log.SetSize(1);
    std::string filler(1000, 'x');
    for (int i = 0; i < kLines; ++i) {
      log.Info().Int("i", i).Msg(filler);
      // A negative age leaves the setting as it is but still replaces the output, here after every
      // 100 lines and so 33 times in the run, some of them close to a rotation.
      if (i % 100 == 99) log.SetMaxAge(-1);
    }
  }
  auto names = dir.List();
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  size_t lines = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    if (name == "zela.log") {
      lines += SplitLines(ReadFile(dir.File(name))).size();
      continue;
    }
    EXPECT_TRUE(name.ends_with(".log.gz"));
    // Unpacks only names that end in .gz, so a backup left uncompressed is reported by the check
    // above and not also as a broken archive.
    if (name.ends_with(".gz")) lines += SplitLines(logtest::ReadGzip(dir.File(name))).size();
  }
  EXPECT_EQ(lines, static_cast<size_t>(kLines));
}

// Every import sets each log setting, and so rebuilds the output: a flood of them while files
// wait to be compressed adds no thread, however many writers come and go.
TEST_F(LoggerTest, RebuildsWhileFilesWaitForCompressionAddNoThreads) {
  // Linux lists one entry per live thread of the process in this directory, so the distance is the
  // current thread count.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  TempDir dir;
  Logger log({Logger::WithFile(dir.File("zela.log"))});
  log.SetSize(1);
  std::string filler(1000, 'x');
  for (int i = 0; i < 1100; ++i) log.Info().Int("i", i).Msg(filler);  // one rotation
  // Taken after the first rotation has already asked for compression. The later check allows fewer
  // threads, since one may end in the meantime, but not more.
  const auto before = threads();
  for (int i = 0; i < 300; ++i) {
    log.SetMaxAge(-1);
    log.Info().Int("i", i).Msg(filler);  // the new writer opens, and asks for a pass
  }
  EXPECT_LE(threads(), before);
  // The pending work is not tied to the current output, so the wait is on maintenance as a whole,
  // with a bound that turns a hang into a failure.
  ASSERT_TRUE(WaitForLogMaintenance(std::chrono::seconds(60)));
  for (const auto& name : dir.List())
    EXPECT_TRUE(name == "zela.log" || name.ends_with(".log.gz")) << name;
}

// ---- concurrency ----

TEST_F(LoggerTest, ThreadsLogWhileTheOutputIsReconfigured) {
  TempDir dir;
  Logger log({Logger::WithFile(dir.File("zela.log"))});
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::atomic<bool> done{false};
  std::thread reconfigure([&] {
    for (int i = 0; !done.load(); ++i) {
      log.SetLevel(i % 2);  // debug or info: info lines are always written
      log.SetMaxBackups(10);
      // 1600 lines of a few hundred bytes stay far below 50 MB, so no rotation takes place and all
      // lines can be looked for in one file.
      log.SetSize(50);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log.Info().Int("t", t).Int("i", i).Str("pad", std::string(100, 'p')).Msg("line");
    });
  for (auto& w : writers) w.join();
  // Set after the writers have been joined, so the output keeps being replaced for as long as
  // lines are written.
  done = true;
  reconfigure.join();

  std::set<std::pair<int, int>> seen;
  auto lines = SplitLines(ReadFile(dir.File("zela.log")));
  for (const auto& line : lines) {
    auto j = Parse(line);  // a torn or interleaved line would not parse
    seen.insert({j["t"].get<int>(), j["i"].get<int>()});
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The line count rules out lost lines, and the count of distinct thread and index pairs rules
  // out a duplicate standing in for a missing one.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zel
