// What an operator sees of the real agent: the mistakes an operator makes, told on standard error
// without anything created or rewritten; `zel-agent status` against a running, a stopped and a
// frozen agent; the journal's copy of warn and error lines.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "json_field.h"
#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::Field;
using zel::testing::Process;
namespace fs = std::filesystem;

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", (dir_ / "zela.log").string()},
            {"ZELA_RUNTIME_DIR", (dir_ / "runtime").string()},
            // Nothing answers here: the agent keeps trying, which is all these tests need.
            {"ZEL_REG_HOST", fmt::format("https://127.0.0.1:{}", zel::testing::FreeLoopbackPort())},
            {"ZELA_PORT", std::to_string(zel::testing::FreeLoopbackPort())},
            {"ZELU_PORT", std::to_string(zel::testing::FreeLoopbackPort())}};
  }

  // The local platform simulator; the agent is pointed at it.
  void StartSim(const std::string& ttl, const std::string& next) {
    fs::create_directories(dir_ / "sim");
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{ZEL_SIM_PATH, "--state-dir", (dir_ / "sim").string(),
                                 "--connection-ttl", ttl, "--next-connection", next},
        std::map<std::string, std::string>{}, dir_ / "sim");
    ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
    const std::string line = sim_->Stdout();
    env_["ZEL_REG_HOST"] = Field(line, "auth_url");
    env_["ZEL_MQTT_HOST"] = Field(line, "mqtt_host");
    env_["ZEL_MQTT_PORT"] = Field(line, "mqtt_port");
    env_["SSL_CERT_FILE"] = Field(line, "ca_file");
  }
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      (void)sim_->Wait(30s);
    }
  }

  // Runs `zel-agent args...` to its end; returns the exit status, output in `out`.
  int Command(std::vector<std::string> args, const fs::path& out,
              std::map<std::string, std::string> env = {}) {
    fs::create_directories(out);
    args.insert(args.begin(), ZEL_AGENT_PATH);
    auto all = env_;
    for (auto& [k, v] : env) all[k] = v;
    Process p(args, all, out, dir_);
    auto status = p.Wait(60s);
    return status.value_or(-1);
  }
  std::unique_ptr<Process> Agent(const std::string& name,
                                 std::map<std::string, std::string> env = {}) {
    fs::create_directories(dir_ / name);
    auto all = env_;
    for (auto& [k, v] : env) all[k] = v;
    return std::make_unique<Process>(std::vector<std::string>{ZEL_AGENT_PATH}, all, dir_ / name,
                                     dir_);
  }
  // The agent with standard error on `fd` and standard output in a file, as systemd starts it;
  // its pid (the caller waits for it).
  pid_t SpawnWithStderr(const std::map<std::string, std::string>& env, int fd) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!env.contains(kv.substr(0, kv.find('=')))) vars.push_back(kv);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp, argv{const_cast<char*>(ZEL_AGENT_PATH), nullptr};
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string out = (dir_ / "spawned.stdout").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, ZEL_AGENT_PATH, &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
  }
  std::string Log() const { return Process::ReadFile(dir_ / "zela.log"); }
  bool Running() const { return Log().find("Сервис успешно запущен") != std::string::npos; }
  // `zel-agent status --json` as a document, and its exit status.
  std::pair<nlohmann::json, int> Status() {
    const int rc = Command({"status", "--json"}, dir_ / "status");
    auto doc =
        nlohmann::json::parse(Process::ReadFile(dir_ / "status" / "stdout.txt"), nullptr, false);
    return {doc, rc};
  }

  zel::testing::TempDir tmp_{"zel-e2e-operator"};
  const fs::path& dir_ = tmp_.Path();
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> sim_;
};

// Each mistake through the real binary: what standard error says, and what is left on disk.
TEST_F(OperatorTest, MistakesAreToldOnStandardErrorAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;  // empty: the service itself, stopped once it has spoken
    std::map<std::string, std::string> env;
    std::vector<std::string> said;  // on standard error
    std::function<void()> check;
  };
  const std::string none = (dir_ / "none").string();
  const std::vector<Case> cases = {
      {"a variable that is no number",
       nullptr,
       {},
       {{"ZELU_PORT", "6O51"}},
       {"Переменная окружения ZELU_PORT: значение \"6O51\" не является целым числом",
        "ни одна из переменных окружения с настройками не применена"},
       nullptr},
      {"a settings line the agent cannot read",
       [dir = dir_] {
         std::ofstream(dir / "config.yml") << "zela_port: 6000\nzelconfig:\n  zel_port: 1\n"
                                              "    zel_mqtt_host: x\n";
       },
       {},
       {},
       {"config.yml не прочитан: ", "line 4",
        "сохранено в " + (dir_ / "config.yml.invalid").string()},
       [dir = dir_] {
         EXPECT_EQ(Process::ReadFile(dir / "config.yml.invalid"),
                   "zela_port: 6000\nzelconfig:\n  zel_port: 1\n    zel_mqtt_host: x\n");
       }},
      {"an unknown service command",
       nullptr,
       {"-s", "frobnicate"},
       {{"CONFIG_FILE", none + "/config.yml"}, {"ZELA_LOG_FILE", none + "/log/zela.log"}},
       {"Unknown action frobnicate", "start|stop|restart|install|uninstall"},
       [dir = dir_] { EXPECT_FALSE(fs::exists(dir / "none")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config.yml");
    fs::remove_all(dir_ / "config.yml.invalid");
    if (c.arrange) c.arrange();
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    std::string err;
    if (!c.args.empty()) {
      EXPECT_EQ(Command(c.args, out, c.env), 1);
      err = Process::ReadFile(out / "stderr.txt");
    } else {
      auto agent = Agent("out", c.env);
      auto said = [&] {
        err = agent->Stderr();
        return err.find(c.said.back()) != std::string::npos;
      };
      EXPECT_TRUE(Eventually(said)) << err;
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(60s), 0);
      err = agent->Stderr();
    }
    for (const auto& text : c.said)
      EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
    if (c.check) c.check();
  }
}

// A second agent on the same store: told at once which process holds it, stopped by Ctrl-C
// during its retries, and the running agent's settings and status left as they were.
TEST_F(OperatorTest, ASecondAgentNamesTheHolderAndLeavesTheFirstAlone) {
  auto first = Agent("first");
  ASSERT_TRUE(Eventually([&] { return Running(); })) << Log();
  const fs::path status = dir_ / "runtime" / "status.json";
  ASSERT_TRUE(Eventually([&] {
    auto doc = nlohmann::json::parse(Process::ReadFile(status), nullptr, false);
    return doc.is_object() && doc.value("pid", 0) == first->Pid();
  }));
  const std::string settings = Process::ReadFile(dir_ / "config.yml");
  const auto written = fs::last_write_time(dir_ / "config.yml");

  auto second = Agent("second");
  const std::string held = fmt::format("занято другим процессом (pid {})", first->Pid());
  ASSERT_TRUE(Eventually([&] { return second->Stderr().find(held) != std::string::npos; }, 10s))
      << second->Stderr();
  // The first attempt failed; the retries wait on a signal, not a sleep.
  second->Signal(SIGINT);
  EXPECT_EQ(second->Wait(5s), 0) << second->Stderr();
  EXPECT_EQ(Process::ReadFile(dir_ / "config.yml"), settings);
  EXPECT_EQ(fs::last_write_time(dir_ / "config.yml"), written);
  auto [doc, rc] = Status();
  EXPECT_EQ(doc.value("pid", 0), first->Pid()) << doc.dump();
  EXPECT_TRUE(doc.value("running", false));

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60s), 0);
}

// The broker's address is in the error an operator reads.
TEST_F(OperatorTest, AnUnreachableBrokerIsNamed) {
  ASSERT_NO_FATAL_FAILURE(StartSim("30", "1"));
  const int closed = zel::testing::FreeLoopbackPort();
  auto agent = Agent("agent", {{"ZEL_MQTT_PORT", std::to_string(closed)}});
  const std::string named =
      fmt::format("Ошибка первоначального подключения к облаку: ошибка подключения к {}:{}",
                  env_["ZEL_MQTT_HOST"], closed);
  EXPECT_TRUE(Eventually([&] { return agent->Stderr().find(named) != std::string::npos; }, 60s))
      << agent->Stderr();
  auto [doc, rc] = Status();
  EXPECT_NE(doc["last_error"].value("message", "").find(named), std::string::npos) << doc.dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0);
}

// `zel-agent status` follows the windows the platform grants, and its exit status tells a frozen
// agent and a stopped one apart from a working one.
TEST_F(OperatorTest, StatusFollowsTheWindowsAndTellsWhenTheAgentIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartSim("3", "3"));
  // The watchdog interval systemd would give: the self-check runs every second.
  auto agent = Agent("agent", {{"WATCHDOG_USEC", "2000000"}});
  // The status that saw the window so: a later call may already see the next change (a window
  // here lasts 3 s, less on a loaded machine than one call takes).
  auto window = [&](bool open) {
    nlohmann::json seen;
    const bool found = Eventually(
        [&] {
          auto [doc, rc] = Status();
          if (rc != 0 || !doc.is_object() || !doc.contains("window") ||
              doc["window"].value("open", !open) != open)
            return false;
          seen = std::move(doc);
          return true;
        },
        60s);
    return found ? std::optional<nlohmann::json>(std::move(seen)) : std::nullopt;
  };
  const auto opened = window(true);
  ASSERT_TRUE(opened) << Status().first.dump(2);
  EXPECT_TRUE((*opened)["identity"].value("registered", false)) << opened->dump(2);
  EXPECT_FALSE((*opened)["identity"].value("auid", "").empty());
  EXPECT_GT((*opened)["window"].value("closes_at", 0), 0);
  EXPECT_TRUE((*opened)["broker"].value("connected", false));
  EXPECT_GT((*opened)["auth"].value("last_contact_at", 0), 0);
  const auto closed = window(false);
  ASSERT_TRUE(closed) << Status().first.dump(2);
  EXPECT_GT((*closed)["window"].value("next_open_at", 0), 0) << closed->dump(2);
  EXPECT_FALSE((*closed)["broker"].value("connected", true));

  // The text form says the same for a person.
  EXPECT_EQ(Command({"status"}, dir_ / "text"), 0);
  const std::string text = Process::ReadFile(dir_ / "text" / "stdout.txt");
  for (const char* part : {"zel-agent: работает", "исправность:     в порядке", "окно связи:"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  // Frozen, it no longer answers its self-check: 1. Thawed, it does again: 0.
  agent->Signal(SIGSTOP);
  EXPECT_TRUE(Eventually([&] { return Status().second == 1; }, 30s));
  agent->Signal(SIGCONT);
  EXPECT_TRUE(Eventually([&] { return Status().second == 0; }, 30s));

  // Stopped: 3, and the file is gone with it.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0);
  EXPECT_EQ(Command({"status"}, dir_ / "text"), 3);
  EXPECT_NE(Process::ReadFile(dir_ / "text" / "stdout.txt").find("не запущен"), std::string::npos);
  EXPECT_EQ(Command({"-s", "status"}, dir_ / "text"), 3);
}

// Started by systemd, standard error is the journal's stream: warn and error lines go there as
// plain text with the journal's priority, and info lines do not.
TEST_F(OperatorTest, UnderSystemdWarnLinesGoToTheJournal) {
  auto first = Agent("first");
  ASSERT_TRUE(Eventually([&] { return Running(); })) << Log();
  // The file the second agent's standard error is: its device and inode are the stream's.
  const fs::path out = dir_ / "journal";
  fs::create_directories(out);
  std::ofstream(out / "stderr.txt").close();
  struct stat st {};
  ASSERT_EQ(::stat((out / "stderr.txt").c_str(), &st), 0);
  auto all = env_;
  all["JOURNAL_STREAM"] =
      fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  Process second({ZEL_AGENT_PATH}, all, out, dir_);
  ASSERT_TRUE(Eventually([&] { return second.Stderr().find("<4>") != std::string::npos; }))
      << second.Stderr();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(5s), 0);
  const std::string err = second.Stderr();
  EXPECT_NE(err.find("<4>warn: Ошибка инициализации хранилища (попытка 1/3)"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("Хранилище успешно"), std::string::npos) << err;
  EXPECT_EQ(err.find("{\"level\""), std::string::npos) << err;  // plain text, not the JSON log
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60s), 0);
}

// A start from a terminal without administrator rights is refused before the settings, the store
// or the log are made, as an unknown service command is.
TEST_F(OperatorTest, AStartWithoutAdministratorRightsIsRefusedBeforeAnyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  // A folder the other user may write in, on a path it may walk.
  fs::permissions(dir_, fs::perms(0755));
  const fs::path mine = dir_ / "user";
  fs::create_directories(mine);
  fs::permissions(mine, fs::perms(0777));
  auto env = env_;
  env["CONFIG_FILE"] = (mine / "etc/config.yml").string();
  env["ZELA_STORAGE_FILE"] = (mine / "db/storage.db").string();
  env["ZELA_LOG_FILE"] = (mine / "log/zela.log").string();
  env["ZELA_RUNTIME_DIR"] = (mine / "run").string();
  fs::create_directories(dir_ / "nobody");
  Process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             ZEL_AGENT_PATH},
            env, dir_ / "nobody", mine);
  EXPECT_EQ(p.Wait(60s), 1) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "Для запуска сервиса необходимы права администратора\n") << p.Stderr();
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(mine)) made.push_back(e.path().string());
  EXPECT_TRUE(made.empty()) << ::testing::PrintToString(made);
}

// Under systemd standard error is the journal's socket; it may also be a pipe that is full. The
// last error is in the status either way, whatever became of its copy on standard error.
TEST_F(OperatorTest, TheLastErrorIsRecordedWhateverStandardErrorIs) {
  ASSERT_NO_FATAL_FAILURE(StartSim("30", "1"));
  const int closed = zel::testing::FreeLoopbackPort();
  const std::string named =
      fmt::format("Ошибка первоначального подключения к облаку: ошибка подключения к {}:{}",
                  env_["ZEL_MQTT_HOST"], closed);
  for (const std::string kind : {"the journal's socket", "a full pipe"}) {
    SCOPED_TRACE(kind);
    int fds[2];
    std::map<std::string, std::string> env = env_;
    env["ZEL_MQTT_PORT"] = std::to_string(closed);
    if (kind == "a full pipe") {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
      ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
      const std::string block(4096, 'x');
      while (::write(fds[1], block.data(), block.size()) > 0) {
      }
      std::swap(fds[0], fds[1]);  // the agent gets the writing end
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fds[0], &st), 0);
      env["JOURNAL_STREAM"] =
          fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    }
    // What reaches the test's end of the socket (nothing is read from the full pipe).
    std::string journal;
    std::jthread reader;
    if (kind != "a full pipe")
      reader = std::jthread([fd = fds[1], &journal] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) journal.append(buf, n);
      });
    const pid_t agent = SpawnWithStderr(env, fds[0]);
    ::close(fds[0]);
    ASSERT_GT(agent, 0);
    EXPECT_TRUE(Eventually(
        [&] {
          auto [doc, rc] = Status();
          return doc.is_object() && doc.contains("last_error") &&
                 doc["last_error"].value("message", "").find(named) != std::string::npos;
        },
        90s))
        << Status().first.dump(2);
    ::kill(agent, SIGTERM);
    int status = 0;
    EXPECT_EQ(::waitpid(agent, &status, 0), agent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (reader.joinable()) {
      ::shutdown(fds[1], SHUT_RDWR);  // a child the agent ran may still hold the other end
      reader.join();
      EXPECT_NE(journal.find("<3>error: " + named), std::string::npos) << journal;
    }
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace zel
