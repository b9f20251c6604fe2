// The real agent's self-check calls both of its servers each round: with both answering,
// `zel-agent status` says so (exit 0); a server that does not answer makes it exit 1 and name
// that server. And what the agent sets up for itself when started from a terminal: the
// allocator's setting the unit would give it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::Process;
namespace fs = std::filesystem;

// A port held by a socket that takes connections (the kernel completes them) and never answers a
// byte: what the self-check meets at a server whose accept loop or threads are wedged. Without
// SO_REUSEPORT, so the agent's own server cannot listen beside it.
class Wedge {
 public:
  explicit Wedge(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~Wedge() { ::close(fd_); }
  Wedge(const Wedge&) = delete;
  Wedge& operator=(const Wedge&) = delete;
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class SelfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appPort_ = zel::testing::FreeLoopbackPort();
    updaterPort_ = zel::testing::FreeLoopbackPort();
    env_ = {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", (dir_ / "zela.log").string()},
            {"ZELA_RUNTIME_DIR", (dir_ / "runtime").string()},
            // Nothing answers here: the agent keeps trying, which is all these tests need.
            {"ZEL_REG_HOST", fmt::format("https://127.0.0.1:{}", zel::testing::FreeLoopbackPort())},
            {"ZELA_PORT", std::to_string(appPort_)},
            {"ZELU_PORT", std::to_string(updaterPort_)},
            // The watchdog interval systemd would give: a self-check round every second.
            {"WATCHDOG_USEC", "2000000"}};
  }

  // `zel-agent status` (text) to its end: its exit status and what it printed.
  std::pair<int, std::string> Status() {
    fs::create_directories(dir_ / "status");
    Process p({ZEL_AGENT_PATH, "status"}, env_, dir_ / "status", dir_);
    const int rc = p.Wait(60s).value_or(-1);
    return {rc, Process::ReadFile(dir_ / "status" / "stdout.txt")};
  }
  std::unique_ptr<Process> Agent() {
    fs::create_directories(dir_ / "agent");
    return std::make_unique<Process>(std::vector<std::string>{ZEL_AGENT_PATH}, env_, dir_ / "agent",
                                     dir_);
  }

  zel::testing::TempDir tmp_{"zel-e2e-self-check"};
  const fs::path& dir_ = tmp_.Path();
  int appPort_ = 0, updaterPort_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(SelfCheckTest, StatusNamesTheServerThatDoesNotAnswer) {
  struct Case {
    std::string name;
    enum { kNone, kApp, kUpdater } wedged;
    std::string server, other;   // the one the status names (none when healthy), the other
    int exit;
  };
  const Case cases[] = {
      {"both servers answer", Case::kNone, "", "", 0},
      {"application port wedged", Case::kApp, "сервер приложений",
       "сервер обновлений", 1},
      {"updater port wedged", Case::kUpdater, "сервер обновлений",
       "сервер приложений", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string named = "не отвечает: " + c.server;
    std::unique_ptr<Wedge> wedge;
    if (c.wedged != Case::kNone) {
      wedge = std::make_unique<Wedge>(c.wedged == Case::kApp ? appPort_ : updaterPort_);
      ASSERT_TRUE(wedge->Ok());
    }
    auto agent = Agent();
    std::pair<int, std::string> last;
    // Rounds run every second; the first ones may meet a server still starting, and name it.
    const bool reached = Eventually(
        [&] {
          last = Status();
          return last.first == c.exit && last.second.find("zel-agent: работает") != std::string::npos &&
                 (c.server.empty() ? last.second.find("не отвечает:") == std::string::npos
                                   : last.second.find(named) != std::string::npos &&
                                         // the other server still answers
                                         last.second.find("не отвечает: " + c.other) ==
                                             std::string::npos);
        },
        90s);
    EXPECT_TRUE(reached) << last.first << "\n" << last.second << agent->Stderr();
    if (!c.server.empty()) {
      EXPECT_NE(Process::ReadFile(dir_ / "zela.log").find("Не отвечает: " + c.server),
                std::string::npos);
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(60s), 0);
  }
}

// Started without the unit's allocator setting, the agent runs itself again with it, in the same
// process; a count the operator chose stays, other settings are kept beside it.
TEST_F(SelfCheckTest, StartedFromATerminalTheAgentTakesTheUnitsAllocatorSetting) {
  const struct {
    std::string given, running;
  } cases[] = {
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=7", "glibc.malloc.tcache_count=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    env_["GLIBC_TUNABLES"] = c.given;
    auto agent = Agent();
    ASSERT_TRUE(Eventually([&] { return Status().first == 0; }, 90s)) << agent->Stderr();
    // The process that answers is the one started: same pid, with the environment it was run
    // again with. The loader ends each value of that variable in place as it reads them, so the
    // separators may read as NULs.
    const std::string environ =
        Process::ReadFile(fs::path("/proc") / std::to_string(agent->Pid()) / "environ");
    std::string asRead = "GLIBC_TUNABLES=" + c.running;
    std::replace(asRead.begin(), asRead.end(), ':', '\0');
    const bool found = environ.find('\0' + std::string("GLIBC_TUNABLES=") + c.running + '\0') !=
                           std::string::npos ||
                       environ.find('\0' + asRead + '\0') != std::string::npos ||
                       environ.starts_with("GLIBC_TUNABLES=" + c.running + '\0') ||
                       environ.starts_with(asRead + '\0');
    EXPECT_TRUE(found) << environ;
    size_t entries = 0;
    for (size_t at = environ.find("GLIBC_TUNABLES="); at != std::string::npos;
         at = environ.find("GLIBC_TUNABLES=", at + 1))
      ++entries;
    EXPECT_EQ(entries, 1u);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(60s), 0);
  }
}

}  // namespace
}  // namespace zel
