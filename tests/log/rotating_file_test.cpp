/*
 * Checks a size-limited log file and its backups on real files in temporary directories. Time
 * comes from a clock passed in through the options, so backup names and ages can be predicted to
 * the millisecond. A write or a rotation moves the full file aside on the calling thread, while
 * compression and pruning happen in a background pass. Tests that look at the results of that pass
 * wait for it first.
 */
#include "log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "log_fixture.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using logtest::ReadFile;
using logtest::ReadGzip;
using logtest::SplitLines;
using logtest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;
using TimePoint = std::chrono::system_clock::time_point;

// 2025-12-05 08:42:22 UTC
const TimePoint kT0 = std::chrono::system_clock::from_time_t(1764924142);

// A clock that the test moves by hand.
struct ManualClock {
  // Held by shared pointer so that the clock function given to a file and the test move the same
  // counter, and atomic because the background pass reads it from another thread.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1764924142000);
  RotatingFile::Clock Fn() const {
    // Copies the pointer and not this, so the function stays valid even if it outlives the
    // ManualClock.
    return [ms = ms] { return TimePoint(std::chrono::milliseconds(ms->load())); };
  }
  void Advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// Replaces the content of an existing file. The temporary stream closes at the end of the
// statement, so the data is on disk when the call returns.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(BackupName, BaseHyphenUtcTimeWithMillisecondsAndExtension) {
  const auto t = kT0 + 123ms + 456us;  // the fraction is cut, not rounded
  struct Case {
    std::string file, backup;
  };
  // The time goes in front of the last extension alone, so a.b.log keeps "a.b" as its base, and a
  // name without an extension simply ends with the time.
  const Case cases[] = {
      {"/var/log/zela/zela.log", "/var/log/zela/zela-2025-12-05T08-42-22.123.log"},
      {"zela.log", "zela-2025-12-05T08-42-22.123.log"},
      {"/x/app", "/x/app-2025-12-05T08-42-22.123"},
      {"/x/a.b.log", "/x/a.b-2025-12-05T08-42-22.123.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupName(c.file, t), c.backup);
}

TEST(BackupTime, ReadsOnlyNamesOfThisFilesBackups) {
  const std::string file = "/logs/zela.log";
  struct Case {
    std::string name;
    std::optional<TimePoint> time;
  };
  // The base, the extension and the exact digit layout must all fit, with .gz allowed on top.
  // Times that do not exist are refused as well, such as 30 February or hour 24. Pruning deletes
  // by these names, so a match that is too loose would cost unrelated files.
  const Case cases[] = {
      {"zela-2025-12-05T08-42-22.123.log", kT0 + 123ms},
      {"zela-2025-12-05T08-42-22.123.log.gz", kT0 + 123ms},
      {"zela.log", std::nullopt},
      {"other-2025-12-05T08-42-22.123.log", std::nullopt},
      {"zela-2025-12-05T08-42-22.123.txt", std::nullopt},
      {"zela-2025-12-05T08:42:22.123.log", std::nullopt},
      {"zela-2025-12-05T08-42-22.12.log", std::nullopt},
      {"zela-2025-02-30T08-42-22.123.log", std::nullopt},
      {"zela-2025-12-05T24-00-00.000.log", std::nullopt},
      {"zela-notes.log", std::nullopt},
      {"zela-9999-12-31T00-00-00.000.log", std::nullopt},  // beyond what the clock holds
      {"zela-1000-01-01T00-00-00.000.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupTime(file, c.name), c.time) << c.name;
  // The name a file is moved to reads back as the time it was moved.
  EXPECT_EQ(
      BackupTime(file, "zela-2025-12-05T08-42-22.123.log"),
      BackupTime(file, std::filesystem::path(BackupName(file, kT0 + 123ms)).filename().string()));
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Sets the name, the size limit and the test clock. Compression, count and age stay at their
  // defaults, and tests that need them set them on the returned copy.
  RotatingFile::Options Opts(int64_t max_bytes) const {
    RotatingFile::Options o;
    o.filename = file_;
    o.max_bytes = max_bytes;
    o.now = clock_.Fn();
    return o;
  }
  // The path a file gets when it is moved aside at the given time. Tests that never advance the
  // clock can pass the start time.
  std::string Backup(TimePoint t) const { return BackupName(file_, t); }

  // Must stay declared before file_, whose initializer uses it; members are initialized in the
  // order of declaration.
  TempDir dir_;
  std::string file_ = dir_.File("zela.log");
  ManualClock clock_;
};

TEST_F(RotatingFileTest, OpensOnFirstWriteAndAppendsToAnExistingFile) {
  WriteFile(file_, "old\n");
  RotatingFile f(Opts(100));
  // The constructor has not touched the file yet; opening waits for the first write.
  EXPECT_EQ(ReadFile(file_), "old\n");
  ASSERT_TRUE(f.Write("new\n"));
  EXPECT_EQ(ReadFile(file_), "old\nnew\n");
}

TEST_F(RotatingFileTest, WriteThatWouldExceedTheLimitMovesTheFileAsideFirst) {
  RotatingFile f(Opts(100));
  std::string a(50, 'a'), b(50, 'b'), c(10, 'c');
  ASSERT_TRUE(f.Write(a));
  ASSERT_TRUE(f.Write(b));  // exactly at the limit: no rotation
  EXPECT_EQ(dir_.List(), Strings{"zela.log"});
  // The file holds 50 + 50 = 100 bytes, and 10 more would make 110, over the limit of 100. The
  // move comes before the write, so a line is never split across two files.
  ASSERT_TRUE(f.Write(c));
  EXPECT_EQ(ReadFile(Backup(kT0)), a + b);
  EXPECT_EQ(ReadFile(file_), c);
}

TEST_F(RotatingFileTest, ExistingFileAtTheLimitIsMovedAsideOnOpen) {
  WriteFile(file_, std::string(95, 'o'));
  // The size already on disk counts from the start: 95 + 10 = 105 exceeds 100, so the first write
  // rotates at once.
  RotatingFile f(Opts(100));
  ASSERT_TRUE(f.Write("0123456789"));
  EXPECT_EQ(ReadFile(Backup(kT0)), std::string(95, 'o'));
  EXPECT_EQ(ReadFile(file_), "0123456789");
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsRefused) {
  RotatingFile f(Opts(10));
  auto written = f.Write(std::string(11, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "write length 11 exceeds maximum file size 10");
  // The refusal comes before anything is opened or moved, since no rotation could make room for 11
  // bytes under a limit of 10.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(RotatingFileTest, NewFileKeepsTheModeOfTheOneMovedAside) {
  WriteFile(file_, "x");
  std::filesystem::permissions(file_, std::filesystem::perms(0640));
  RotatingFile f(Opts(100));
  // Rotates without a write before it, so the mode has to come from the file found on disk.
  ASSERT_TRUE(f.Rotate());
  EXPECT_EQ(std::filesystem::status(file_).permissions(), std::filesystem::perms(0640));
}

TEST_F(RotatingFileTest, CloseReleasesTheFileAndWritingReopensIt) {
  RotatingFile f(Opts(100));
  ASSERT_TRUE(f.Write("1\n"));
  ASSERT_TRUE(f.Close());
  // Closing with nothing open succeeds and changes nothing.
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(f.Write("2\n"));
  EXPECT_EQ(ReadFile(file_), "1\n2\n");
}

TEST_F(RotatingFileTest, MovedFilesAreCompressed) {
  auto o = Opts(100);
  o.compress = true;
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("first line\n"));
  ASSERT_TRUE(f.Rotate());
  f.WaitForMaintenance();
  EXPECT_FALSE(std::filesystem::exists(Backup(kT0)));
  EXPECT_EQ(ReadGzip(Backup(kT0) + ".gz"), "first line\n");
  // The compressed backup and the new live file; the uncompressed original is gone.
  EXPECT_EQ(dir_.List().size(), 2u);
}

TEST_F(RotatingFileTest, PruningByCountAndAge) {
  const std::string b = "zela-";
  struct Case {
    std::string name;
    int max_backups;
    std::chrono::hours max_age;
    // Zero sets no limit here, as it does for the count: the count cases keep old files with an
    // age of 0h, and the age cases keep all recent ones with a count of 0.
    Strings before;  // besides zela.log
    Strings after;
  };
  // Counting goes by backup time, so a file and its .gz copy with the same time use one place:
  // with a limit of 2, three files of 3 and 4 December stay and the one of 2 December goes. For
  // age, 30 days before 5 December 08:42:22 is 5 November 08:42:22, so 4 November is dropped and 6
  // November kept. Huge ages must not overflow when subtracted from the current time, or recent
  // files would be deleted.
  const Case cases[] = {
      {"CountKeepsNewest",
       2,
       0h,
       {b + "2025-12-01T00-00-00.000.log", b + "2025-12-02T00-00-00.000.log.gz",
        b + "2025-12-03T00-00-00.000.log", b + "2025-12-04T00-00-00.000.log"},
       {b + "2025-12-03T00-00-00.000.log", b + "2025-12-04T00-00-00.000.log"}},
      {"FileAndItsCompressedCopyCountOnce",
       2,
       0h,
       {b + "2025-12-03T00-00-00.000.log", b + "2025-12-03T00-00-00.000.log.gz",
        b + "2025-12-04T00-00-00.000.log.gz", b + "2025-12-02T00-00-00.000.log"},
       {b + "2025-12-03T00-00-00.000.log", b + "2025-12-03T00-00-00.000.log.gz",
        b + "2025-12-04T00-00-00.000.log.gz"}},
      {"AgeDropsOlderThanTheLimit",
       0,
       24h * 30,
       {b + "2025-11-04T00-00-00.000.log", b + "2025-11-06T00-00-00.000.log.gz"},
       {b + "2025-11-06T00-00-00.000.log.gz"}},
      {"AgeLimitOfTheLargestSettingIsNoLimit",  // days(INT_MAX) reaches beyond the clock
       0,
       24h * std::numeric_limits<int>::max(),
       {b + "2025-11-04T00-00-00.000.log", b + "2020-01-01T00-00-00.000.log.gz"},
       {b + "2020-01-01T00-00-00.000.log.gz", b + "2025-11-04T00-00-00.000.log"}},
      {"AgeLimitOfTheLargestHoursIsNoLimit",
       0,
       std::chrono::hours::max(),
       {b + "2025-11-04T00-00-00.000.log"},
       {b + "2025-11-04T00-00-00.000.log"}},
      {"AgeLimitNearTheClocksEarliestTimeStillPrunes",  // 300 years back: 1725
       0,
       24h * 365 * 300,
       {b + "1700-01-01T00-00-00.000.log", b + "2025-11-04T00-00-00.000.log"},
       {b + "2025-11-04T00-00-00.000.log"}},
      {"OtherFilesAreNeverTouched",
       1,
       24h,
       {"zela-notes.log", "other.log", b + "2020-01-01T00-00-00.000.txt"},
       {b + "2020-01-01T00-00-00.000.txt", "other.log", "zela-notes.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The content does not matter, not even for .gz names, because pruning judges a file by its
    // name.
    for (const auto& n : c.before) WriteFile(dir.File(n), "x");
    RotatingFile::Options o;
    o.filename = dir.File("zela.log");
    o.max_backups = c.max_backups;
    o.max_age = c.max_age;
    o.now = clock_.Fn();  // 2025-12-05
    RotatingFile f(o);
    ASSERT_TRUE(f.Write("line\n"));  // the first write tidies what an earlier run left
    f.WaitForMaintenance();
    Strings after = c.after;
    after.push_back("zela.log");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(dir.List(), after);
  }
}

TEST_F(RotatingFileTest, FaultInMaintenanceIsReportedInTheFileAndLaterPassesRun) {
  // Shared because the clock function is copied into the options, and atomic because the
  // background pass reads it while the test changes it.
  auto failing = std::make_shared<std::atomic<bool>>(true);
  auto o = Opts(1 << 20);  // room for the fault line and its stack
  o.max_age = 24h;
  o.now = [failing, clock = clock_.Fn()] {
    if (failing->load()) throw std::runtime_error("clock failed");
    return clock();
  };
  const std::string old = dir_.File("zela-2025-11-01T00-00-00.000.log");
  WriteFile(old, "x");
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("line\n"));  // no rotation: only the maintenance pass reads the clock
  f.WaitForMaintenance();
  auto lines = SplitLines(ReadFile(file_));
  ASSERT_EQ(lines.size(), 2u);
  // The pass runs beside the write, so the fault's line may come before or after it.
  if (lines[1] == "line\n") std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[0], "line\n");
  auto fault = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(fault["level"], "error");
  EXPECT_THAT(fault["msg"].get<std::string>(), ::testing::StartsWith("clock failed:"));
  // The pass stopped at the clock before deleting anything, so the expired backup is still there.
  EXPECT_TRUE(std::filesystem::exists(old));

  // Has to come before the rotation, which itself reads the clock to name the backup. The pass
  // that follows then removes the file of 1 November, more than 24 hours old.
  failing->store(false);
  ASSERT_TRUE(f.Rotate());
  f.WaitForMaintenance();
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(RotatingFileTest, RotationsKeepOnlyTheNewestBackups) {
  auto o = Opts(10);
  o.max_backups = 2;
  o.compress = true;
  RotatingFile f(o);
  // Ten bytes fill the file exactly, so each write after the first moves the previous digit aside.
  // The write of '4' at T0+4s moves the '3' file, which is why the backup stamped 08-42-26 holds
  // threes.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(f.Write(std::string(10, static_cast<char>('0' + i))));
    clock_.Advance(1s);
  }
  f.WaitForMaintenance();
  // Rotations happened at T0+1s .. T0+4s; the two newest remain.
  EXPECT_EQ(dir_.List(), (Strings{"zela-2025-12-05T08-42-25.000.log.gz",
                                  "zela-2025-12-05T08-42-26.000.log.gz", "zela.log"}));
  EXPECT_EQ(ReadGzip(dir_.File("zela-2025-12-05T08-42-26.000.log.gz")), std::string(10, '3'));
  EXPECT_EQ(ReadFile(file_), std::string(10, '4'));
}

TEST_F(RotatingFileTest, ConcurrentWritersAcrossRotationsLoseNoLine) {
  // Every rotation gets a distinct name: the clock moves 1 ms per reading.
  auto ms = std::make_shared<std::atomic<int64_t>>(1764924142000);
  auto o = Opts(2000);
  // With a fixed clock, two rotations in the same millisecond would ask for the same backup name.
  o.now = [ms] { return TimePoint(std::chrono::milliseconds(ms->fetch_add(1))); };
  RotatingFile f(o);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(f.Write(fmt::format("{:02d}-{:05d}-padding\n", t, i)));
    });
  for (auto& w : writers) w.join();

  size_t lines = 0;
  for (const auto& name : dir_.List()) {
    auto text = ReadFile(dir_.File(name));
    // A line is 17 bytes, so 117 of them, 1989 bytes, fit under 2000. The 1200 lines therefore
    // spread over about eleven files, and no count or age limit is set that could prune one.
    EXPECT_LE(text.size(), 2000u) << name;
    for (const auto& line : SplitLines(text)) {
      EXPECT_EQ(line.size(), 17u) << line;  // whole, never torn
      ++lines;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Outputs the logger replaced may still be finishing lines on the same file while the new one
// opens it for the first time: whichever of them creates the missing file, none of them truncates
// it or moves it aside, and every line stays in the one file.
TEST_F(RotatingFileTest, WritersOpeningAMissingFileTogetherLoseNoLine) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Removes the directory along with the file, so in each round the writers also compete to
    // create the directory.
    std::filesystem::remove_all(dir_.File("log"));
    auto o = Opts(1 << 20);
    o.filename = dir_.File("log/zela.log");
    std::vector<std::unique_ptr<RotatingFile>> files;
    for (int w = 0; w < kWriters; ++w) files.push_back(std::make_unique<RotatingFile>(o));
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        ready.fetch_add(1);
        // Spins until all threads have started, so their first writes overlap as closely as
        // possible. Without it the first thread could finish opening before the last one exists.
        while (ready.load() < kWriters) {
        }
        ASSERT_TRUE(files[w]->Write(fmt::format("{:02d}\n", w)));
      });
    for (auto& t : writers) t.join();
    // Destroys the writers before the directory is read, so none still holds the file open.
    files.clear();
    EXPECT_EQ(SplitLines(ReadFile(dir_.File("log/zela.log"))).size(), static_cast<size_t>(kWriters));
    size_t names = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.File("log")))
      ++names;
    // The few bytes written are far below the limit of 1 MB, so a second name can only come from a
    // writer that took another one's new file for an old one.
    EXPECT_EQ(names, 1u) << "a file was moved aside";
  }
}

}  // namespace
}  // namespace zel
