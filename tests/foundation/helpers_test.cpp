/*
 * Exercises the small helpers the rest of the agent builds on: coded errors, retry delays and
 * jitter, tokens, masking, number parsing, file creation and atomic writes, system paths,
 * timestamps, base64 and a locked map. Most tests run a table of inputs through one function and
 * compare exact results. The file tests work in temporary directories and change the process-wide
 * umask, which they restore straight after the call under test. The masking switch is tested in
 * child processes because it is read from the environment.
 */
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "foundation/custom_error.h"
#include "foundation/mask.h"
#include "foundation/retry.h"
#include "foundation/safe_map.h"
#include "os/system.h"
#include "foundation/timestamp.h"
#include "foundation/tokens.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text is built from the code and message, then the parameter if set, then the cause if there
// is one.
TEST(CustomError, TextForms) {
  EXPECT_EQ(ErrConfigFile.Text(), "error 1001: Отсутствует или не может быть создан файл конфигурации");
  // Extend returns a new error, so setting the parameter on it must not reach the shared
  // ErrStatistics; the last two checks confirm that.
  CustomError withPrm = ErrStatistics.Extend(Error("boom"));
  withPrm.SetPrm("dpkg");
  EXPECT_EQ(withPrm.Text(),
            "error 1005: Ошибка получения статистики [param: dpkg]: [extends: boom]");
  // Extend drops the parameter and leaves the shared value untouched.
  CustomError extended = withPrm.Extend(Error("again"));
  EXPECT_EQ(extended.Prm(), "");
  EXPECT_EQ(extended.Text(), "error 1005: Ошибка получения статистики: [extends: again]");
  EXPECT_EQ(ErrStatistics.Prm(), "");
  EXPECT_FALSE(ErrStatistics.Err.has_value());
}

// A cause that has its own code becomes a nested object, while a plain one becomes a string. With
// no cause the "error" key is left out, but an empty "param" is still written.
TEST(CustomError, JsonNestsCodedCauses) {
  Error root("disk gone");
  CustomError inner = ErrStatistics.Extend(root);
  CustomError outer = ErrDataStructure.Extend(inner);
  EXPECT_EQ(outer.ToJson().dump(),
            R"({"code":1004,"message":"Некорректная структура данных, ошибка десериализации",)"
            R"("param":"","error":{"code":1005,"message":"Ошибка получения статистики",)"
            R"("param":"","error":"disk gone"}})");
  EXPECT_EQ(ErrConfigFile.ToJson().dump(),
            R"({"code":1001,"message":"Отсутствует или не может быть создан файл конфигурации","param":""})");
  // The cause stays inspectable through the plain error form.
  Error asError = inner;
  // Converting to the plain type must keep the cause chain, or callers could no longer match on
  // the root error.
  EXPECT_TRUE(asError.Is(root));
}

TEST(RetryTimeout, GrowsToOneHour) {
  struct Case {
    int attempt;
    Duration want;
  };
  // The delay grows by a factor of about 3.728 per attempt: 5 s, 18.64 s, 69.49 s, about 259 s,
  // about 966 s, then 3600 s at attempt 5, where it stays. Negative attempts count as 0.
  const Case cases[] = {
      {-3, 5s},
      {0, 5s},
      {1, Duration(18'639'596'365)},
      {2, Duration(69'486'910'537)},
      {5, 1h},
      {10, 1h},
  };
  for (const auto& c : cases) {
    // Double rounding may differ in the last nanoseconds; the printed form must agree to 1 µs.
    auto got = RetryTimeout(c.attempt);
    EXPECT_LE(std::chrono::abs(got - c.want), 1us) << c.attempt << " " << FormatDuration(got);
  }
  EXPECT_EQ(FormatDuration(RetryTimeout(1)).substr(0, 7), "18.6395");
  // Attempts 3 and 4, about 259 s and 966 s, must still be growing and below the cap.
  EXPECT_LT(RetryTimeout(3), RetryTimeout(4));
  EXPECT_LT(RetryTimeout(4), 1h);
}

// The result lies in a half-open range: the lower bound can be drawn, the upper one cannot.
TEST(JitterDuration, StaysWithinItsBounds) {
  struct Case {
    std::initializer_list<Duration> args;
    Duration lo, hi;
  };
  // One argument is the upper bound and two may come in either order. Equal bounds are widened by
  // 10 s, so 5s and 5s give 5 to 15. A negative bound becomes 0, {3s, 0s} gives 3 to 10, and three
  // arguments fall back to the default of 0 to 10.
  const Case cases[] = {
      {{}, 0s, 10s},
      {{30s}, 0s, 30s},
      {{30s, 10s}, 10s, 30s},
      {{5s, 5s}, 5s, 15s},
      {{-5s, 2s}, 0s, 2s},
      {{3s, 0s}, 3s, 10s},
      {{1s, 2s, 3s}, 0s, 10s},
  };
  for (const auto& c : cases) {
    // The values are random, so each case is drawn many times to make a breach of the bounds
    // likely to show.
    for (int i = 0; i < 2000; ++i) {
      Duration d = JitterDuration(c.args);
      ASSERT_GE(d, c.lo);
      ASSERT_LT(d, c.hi);
    }
  }
}

TEST(JitterLock, StoppedSignalEndsAtOnce) {
  std::stop_source stop;
  // Stop is requested before the call, so a version that slept first could hold the test for up to
  // an hour.
  stop.request_stop();
  auto st = JitterLock(stop.get_token(), {1h});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStopped()));
  bool ran = false;
  // Jitter must report the stop and skip the work, not run it without the delay.
  EXPECT_FALSE(Jitter(stop.get_token(), [&]() -> Status { ran = true; return {}; }));
  EXPECT_FALSE(ran);
}

TEST(Tokens, LengthsAndAlphabets) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto t36 = GenerateBase36Token();
    ASSERT_TRUE(t36);
    ASSERT_EQ(t36->size(), 8u);
    ASSERT_EQ(t36->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    auto t62 = GenerateBase62Token();
    ASSERT_TRUE(t62);
    ASSERT_EQ(t62->size(), 22u);
    ASSERT_EQ(t62->find_first_not_of(
                  "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    // Collects the tokens so that a repeat among the 500 shows as a smaller set at the end.
    seen.insert(*t62);
    auto uuid = NewUUID();
    ASSERT_TRUE(uuid);
    ASSERT_EQ(uuid->size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the first character of the third group, which holds
    // the UUID version.
    ASSERT_EQ((*uuid)[14], '4');
  }
  EXPECT_EQ(seen.size(), 500u);
}

// AUID is expected to be masked and Name to stay readable, wherever this record appears: as a
// member, behind a pointer or in a vector.
struct Inner {
  std::string AUID, Name;
};
constexpr auto Describe(std::type_identity<Inner>) {
  return record::Record<Inner>("Inner", record::F("AUID", &Inner::AUID),
                               record::F("Name", &Inner::Name));
}
// Three fields whose names call for masking, one that must stay visible, and a pointer to show
// that masking follows it.
struct Outer {
  Inner Embedded;
  std::string Token, TemporaryID, Secret, Kept;
  std::shared_ptr<Inner> Ptr;
};
constexpr auto Describe(std::type_identity<Outer>) {
  using record::F;
  // The names given here are what the masking and the text use, so the member Embedded is printed
  // as Inner. In this text form an embedded record still keeps its own braces.
  return record::Record<Outer>("Outer", F("Inner", &Outer::Embedded, {.embedded = true}),
                               F("Token", &Outer::Token), F("TemporaryID", &Outer::TemporaryID),
                               F("Secret", &Outer::Secret), F("Kept", &Outer::Kept),
                               F("Ptr", &Outer::Ptr));
}

TEST(Masking, TopicsAndNestedRecords) {
  struct Case {
    std::string topic, want;
  };
  const Case cases[] = {{"abc", "****"}, {"a/b/c", "****/c"}, {"a/", "****/"}, {"", "****"}};
  for (const auto& c : cases) EXPECT_EQ(MaskTopic(c.topic), c.want) << c.topic;

  Outer o{{"agent-1", "n"}, "tok", "tmp", "sec", "visible", std::make_shared<Inner>(Inner{"x", "y"})};
  // A masked field shows five stars whatever its length, so "tok" and "agent-1" look alike.
  EXPECT_EQ(MaskSensitiveFields(o),
            "Outer{Inner: Inner{AUID: *****, Name: n}, Token: *****, TemporaryID: *****, "
            "Secret: *****, Kept: visible, Ptr: Inner{AUID: *****, Name: y}}");
  EXPECT_EQ(MaskText(std::string("secret")), "******");
  EXPECT_EQ(MaskSensitiveFields(std::vector<Inner>{{"a", "b"}}), "[Inner{AUID: *****, Name: b}]");
}

TEST(Masking, OnlyListedValuesSwitchItOff) {
  // This style runs the test binary again for each death test, so every value is set in a fresh
  // process and the parent's environment is untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    int masked;  // exit status: 1 masked, 0 plain
  };
  // Presence of the variable is not enough: "yes" leaves masking on, just as "false" does.
  const Case cases[] = {{"yes", 1}, {"1", 0}, {"True", 0}, {"false", 1}, {"t", 0}};
  for (const auto& c : cases) {
    // The child reports its result through the exit code; _Exit ends it at once, without running
    // the exit handlers.
    EXPECT_EXIT(
        {
          setenv("DISABLE_MASK", c.value, 1);
          std::_Exit(MaskTopic("a/b") == "****/b" ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.masked), "")
        << c.value;
  }
}

// One bad item fails the whole list, so no partial result is returned. A leading plus is accepted;
// overflow, empty text and a trailing space are not.
TEST(Atoi, ConvertsAllOrNothing) {
  auto ok = Atoi({"3", "-4", "+5"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int>{3, -4, 5}));
  auto bad = Atoi({"3", "x", "5"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"x\""), std::string::npos);
  EXPECT_FALSE(Atoi({"99999999999"}));
  EXPECT_FALSE(Atoi({""}));
  EXPECT_FALSE(Atoi({"1 "}));
}

TEST(Files, CheckOrCreateFileMakesDirectoryAndFile) {
  testing::TempDir tmp("zel-files");
  // A known mode on the existing parent lets the later check prove that it was left alone.
  fs::permissions(tmp.Path(), fs::perms(0755));
  std::string path = (tmp.Path() / "a" / "b" / "sub" / "f.yml").string();
  // A strict umask must not leave the folders stricter, nor a loose one looser.
  for (mode_t mask : {mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // Each round must create the whole chain again, or the second umask would test nothing.
    fs::remove_all(tmp.Path() / "a");
    mode_t old = ::umask(mask);
    auto first = CheckOrCreateFile(path);
    ::umask(old);
    ASSERT_TRUE(first) << first.error().Text();
    // The value tells whether the file was already there: false when this call made it, true on
    // the second call.
    EXPECT_FALSE(*first);
    EXPECT_EQ(fs::file_size(path), 0u);
    // The file follows the umask, while the new folders must be exactly 0750. Under umask 077 a
    // plain mkdir would leave them at 0700.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600 & ~mask));
    for (const char* dir : {"a", "a/b", "a/b/sub"})
      EXPECT_EQ(fs::status(tmp.Path() / dir).permissions() & fs::perms::all, fs::perms(0750))
          << dir;
    EXPECT_EQ(fs::status(tmp.Path()).permissions() & fs::perms::all, fs::perms(0755));
    auto second = CheckOrCreateFile(path);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
  }
  // A folder that already exists keeps its mode.
  fs::remove_all(tmp.Path() / "a");
  fs::create_directories(tmp.Path() / "a");
  fs::permissions(tmp.Path() / "a", fs::perms(0711));
  ASSERT_TRUE(CheckOrCreateFile(path));
  EXPECT_EQ(fs::status(tmp.Path() / "a").permissions() & fs::perms::all, fs::perms(0711));
  EXPECT_EQ(fs::status(tmp.Path() / "a" / "b").permissions() & fs::perms::all, fs::perms(0750));
}

// Returns an empty string when the file cannot be opened, so a missing file looks the same as an
// empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Files, WriteFileAtomic) {
  testing::TempDir tmp("zel-files");
  const std::string file = tmp.File("settings.yml");
  auto mode = [](const std::string& p) {
    // Reads the mode of the path itself and does not follow a link.
    return fs::symlink_status(p).permissions() & fs::perms::all;
  };

  // A new file: the requested mode, less the umask.
  mode_t old = ::umask(022);
  // 0666 less the umask 022 gives the 0644 expected below.
  ASSERT_TRUE(WriteFileAtomic(file, "one", 0666));
  ::umask(old);
  EXPECT_EQ(ReadAll(file), "one");
  EXPECT_EQ(mode(file), fs::perms(0644));

  // An existing file keeps its mode, whatever mode is asked for new files.
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(WriteFileAtomic(file, "two", 0666));
  EXPECT_EQ(ReadAll(file), "two");
  EXPECT_EQ(mode(file), fs::perms(0640));

  // A temporary file left by an interrupted write is replaced; a link planted there is not
  // followed.
  std::ofstream(tmp.File("victim")) << "keep";
  // The link sits at the temporary name the writer uses. If it were followed, "three" would land
  // in victim.
  fs::create_symlink(tmp.File("victim"), file + ".tmp");
  ASSERT_TRUE(WriteFileAtomic(file, "three"));
  EXPECT_EQ(ReadAll(file), "three");
  EXPECT_EQ(ReadAll(tmp.File("victim")), "keep");

  // A link to the file stays a link; its target gets the content.
  fs::create_symlink(file, tmp.File("link.yml"));
  // Renaming over the link itself would turn it into a regular file and leave settings.yml with
  // the old text.
  ASSERT_TRUE(WriteFileAtomic(tmp.File("link.yml"), "four"));
  EXPECT_TRUE(fs::is_symlink(tmp.File("link.yml")));
  EXPECT_EQ(ReadAll(file), "four");
  EXPECT_EQ(mode(file), fs::perms(0640));

  // Failures leave no temporary file behind.
  fs::create_directory(tmp.File("dir"));
  auto st = WriteFileAtomic(tmp.File("dir"), "five");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Is a directory"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(WriteFileAtomic(tmp.File("missing/file"), "six"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.Path())) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before comparing. A leftover .tmp file
  // from any of the writes would show up as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "link.yml", "settings.yml", "victim"}));
}

TEST(System, WellKnownPaths) {
  EXPECT_EQ(GetLogDir(), "/var/log/zel/agent");
  EXPECT_EQ(GetConfigDir(), "/etc/zel/agent");
  auto exe = GetExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(*HasAdminPrivileges(), ::geteuid() == 0);
  auto tz = GetLocalTimezone();
  // The offset has the form +03:00: a sign, two digits, a colon and two digits.
  ASSERT_EQ(tz.size(), 6u);
  EXPECT_TRUE(tz[0] == '+' || tz[0] == '-');
}

TEST(Timestamp, Rfc3339RoundTrip) {
  struct Case {
    std::string text, printed;
  };
  // The offset is kept rather than converted to UTC, and a fraction is accepted but not printed.
  // Years before 1970 must work as well.
  const Case cases[] = {
      {"2025-12-05T08:42:22+03:00", "2025-12-05T08:42:22+03:00"},
      {"2025-12-05T08:42:22.123Z", "2025-12-05T08:42:22Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59-05:30", "1969-12-31T23:59:59-05:30"},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->RFC3339(), c.printed);
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(Timestamp::ParseRFC3339("0001-01-01T00:00:00Z")->unix, Timestamp::kZeroUnix);
  // Refused in turn: month 13, a space instead of T with no seconds or zone, an offset without its
  // colon, and plain junk.
  for (auto bad : {"2025-13-01T00:00:00Z", "2025-12-05 08:42", "2025-12-05T08:42:22+0300", "x"})
    EXPECT_FALSE(Timestamp::ParseRFC3339(bad)) << bad;
}

TEST(Base64, StandardAndUrl) {
  EXPECT_EQ(Base64Encode(std::string_view("hello")), "aGVsbG8=");
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  // The standard form insists on padding, whereas the URL form below accepts text without it.
  EXPECT_FALSE(Base64Decode("aGVsbG8"));
  EXPECT_FALSE(Base64Decode("a*=="));
  EXPECT_EQ(*Base64UrlDecode("eyJhIjoxfQ"), "{\"a\":1}");
}

TEST(SafeMap, ConcurrentReadersAndWriters) {
  SafeMap<int> m;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Only 17 keys are shared by the four threads, so stores, loads and deletes keep meeting
        // on the same entries.
        std::string key = std::to_string(i % 17);
        m.Store(key, t);
        (void)m.Load(key);
        if (i % 5 == 0) m.Delete(key);
      }
    });
  // Destroying the jthreads joins them, so the checks below run with no writer left.
  threads.clear();
  EXPECT_FALSE(m.Load("nope").has_value());
  m.Store("k", 7);
  EXPECT_EQ(m.Load("k"), 7);
}

}  // namespace
}  // namespace zel
