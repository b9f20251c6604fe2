// Real programs run through RunProgram: output, exit status, the signal state they start with,
// and the kill at the time limit and at the stop.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "inventory/command.h"
#include "inventory/fakes.h"
#include "inventory/software.h"

namespace zel::inventory {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
using testing::TestLogger;

// Waits for a condition, giving up after a generous bound.
template <class F>
bool Eventually(F&& done, std::chrono::seconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The process ids a script wrote to a file, one per line; none until the file has them all.
std::optional<std::vector<pid_t>> ReadPids(const std::filesystem::path& file, size_t count) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t p; pids.size() < count && in >> p;) pids.push_back(p);
  if (pids.size() < count) return std::nullopt;
  return pids;
}

// Gone, or only a zombie waiting for a parent that is not us.
bool Dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(RunProgram, OutputAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  };
  const std::string kZeros(300000, '\0');
  const Case kCases[] = {
      {"both streams", {"sh", "-c", "printf out; printf err >&2; exit 3"}, 3, "out", "err"},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, 128 + 9, "", ""},
      // More than a pipe holds on both streams: neither may block the other.
      {"large output", {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, 0, kZeros, kZeros},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = RunProgram(c.argv);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->exit_status, c.status);
    EXPECT_TRUE(res->out == c.out) << res->out.size() << " bytes";
    EXPECT_TRUE(res->err == c.err) << res->err.size() << " bytes";
  }

  auto missing = RunProgram({"zel-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("exec: \"zel-no-such-program\": ")) << missing.error().Text();
  EXPECT_EQ(RunProgram({}).error().Text(), "empty command");
  auto status = RunForOutput(ProgramRunner(), {"sh", "-c", "exit 2"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "exit status 2");
}

TEST(RunProgram, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // As in the agent: termination signals blocked in the calling thread, a broken pipe ignored.
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
  struct sigaction ignore {}, saved_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);

  // grep itself reads its status: a shell in between would clear the mask on its own.
  auto res = RunProgram({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(res->out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << res->out;
  EXPECT_EQ(blocked, 0u) << res->out;
  // The C library's spawn leaves its own two internal real-time signals (32, 33) ignored; the
  // standard signals must all be at their default.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << res->out;
}

TEST(RunProgram, KilledAndReapedAtTheTimeLimit) {
  struct Case {
    const char* name;
    std::string script;  // writes the ids to watch to $1
    size_t pids;
  };
  const Case kCases[] = {
      {"still running", "echo $$ > \"$1\"; exec sleep 30", 1},
      {"output closed but still running", "echo $$ > \"$1\"; exec sleep 30 >/dev/null 2>&1", 1},
      // The program itself ended, but what it started holds its output open.
      {"started program holds the output", "sleep 30 & echo $! > \"$1\"; exit 0", 1},
      {"started program runs on", "sleep 30 & echo $$ $! > \"$1\"; wait", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree dir;
    auto file = dir.root() / "pids";
    auto res = RunProgram({"sh", "-c", c.script, "sh", file.string()}, RunLimits{{}, 300ms});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "\"sh\" killed: still running after 300ms");
    auto pids = ReadPids(file, c.pids);
    ASSERT_TRUE(pids);
    for (pid_t pid : *pids) EXPECT_TRUE(Eventually([&] { return Dead(pid); })) << pid;
  }
  // The program we started is reaped, not left a zombie.
  TempTree dir;
  auto file = dir.root() / "pids";
  ASSERT_FALSE(RunProgram({"sh", "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", file.string()},
                          RunLimits{{}, 100ms}));
  auto pids = ReadPids(file, 1);
  ASSERT_TRUE(pids);
  EXPECT_NE(::kill(pids->front(), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunProgram, StopRequestKillsTheProgram) {
  TempTree dir;
  auto file = dir.root() / "pids";
  std::stop_source stop;
  std::optional<Result<CommandOutput>> res;
  {
    std::jthread runner([&] {
      res = RunProgram({"sh", "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", file.string()},
                       RunLimits{stop.get_token()});
    });
    EXPECT_TRUE(Eventually([&] { return ReadPids(file, 1).has_value(); }));
    stop.request_stop();
  }
  ASSERT_TRUE(res);
  ASSERT_FALSE(*res);
  EXPECT_TRUE(res->error().Is(ContextCanceled()));
  auto pids = ReadPids(file, 1);
  ASSERT_TRUE(pids);
  EXPECT_NE(::kill(pids->front(), 0), 0);

  // Once the stop is requested nothing more is started.
  auto marker = dir.root() / "started";
  auto late = ProgramRunner(stop.get_token())({"sh", "-c", "touch \"$1\"", "sh", marker.string()});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ContextCanceled()));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Puts a folder in front of PATH for the test's duration.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    if (old) saved_ = old;
    ::setenv("PATH", (dir.string() + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~PathPrefix() {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(RunProgram, PackageListingStopsAStuckPackageTool) {
  TempTree bin;
  auto marker = bin.root() / "pids";
  auto tool = bin.Write("dpkg-query", "#!/bin/sh\necho $$ > '" + marker.string() + "'\nexec sleep 30\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  PathPrefix path(bin.root());

  PackageSources src;  // the real runner, bound to the collector's stop
  src.look_path = [](const std::string& name) { return name == "dpkg"; };
  std::stop_source stop;
  TestLogger t;
  Software sw(stop.get_token(), t.log, 0s, src);
  std::optional<Result<std::vector<SoftwareInfo>>> list;
  {
    std::jthread collector([&] { list = sw.GetInstalledSoftware(); });
    EXPECT_TRUE(Eventually([&] { return ReadPids(marker, 1).has_value(); }));
    stop.request_stop();
  }
  ASSERT_TRUE(list);
  ASSERT_FALSE(*list);
  EXPECT_NE(list->error().Text().find("context canceled"), std::string::npos) << list->error().Text();
}

}  // namespace
}  // namespace zel::inventory
