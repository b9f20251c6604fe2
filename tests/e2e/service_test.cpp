// The real zel-agent binary, started and stopped the way the init system or a user would.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/agent_ports.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::Process;
namespace fs = std::filesystem;

// Each test gets its own temporary directory and port pair, and the environment points the agent's
// settings, store, log, unit directory, systemctl and runtime files into that directory. Tests
// judge the agent from outside, by its exit status, output, log text and files.
class AgentProcessTest : public ::testing::Test {
 protected:
  // Built anew from ports_ on each call, so a start made after the ports change passes the new
  // numbers.
  std::map<std::string, std::string> Env() const {
    return {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", (dir_ / "zela.log").string()},
            {"ZELA_SYSTEMD_UNIT_DIR", (dir_ / "units").string()},
            {"ZELA_SYSTEMCTL", (dir_ / "systemctl").string()},
            // Each test's own status file: concurrent agents never share or remove another's.
            {"ZELA_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"ZELA_PORT", std::to_string(ports_.app)},
            {"ZELU_PORT", std::to_string(ports_.updater)}};
  }
  // The agent, back once its local servers listen.
  std::unique_ptr<Process> StartAgent() {
    // The launch callback ignores its ports argument because Env() reads ports_ itself. That works
    // only while ports_ is the object handed over here. The second callback supplies the agent's
    // log text on demand.
    return zel::testing::StartListening(
        ports_,
        [&](const zel::testing::AgentPorts&) {
          return std::make_unique<Process>(std::vector<std::string>{ZEL_AGENT_PATH}, Env(), dir_,
                                           dir_);
        },
        [&] { return Log(); });
  }
  // Reads the file afresh on every call, which is what lets a polling check see lines the agent
  // has just added.
  std::string Log() const { return Process::ReadFile(dir_ / "zela.log"); }
  bool LogHas(std::string_view text) const { return Log().find(text) != std::string::npos; }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is a
  // reference to the path obtained from tmp_.
  zel::testing::TempDir tmp_{"zel-e2e"};
  const fs::path& dir_ = tmp_.Path();
  zel::testing::AgentPorts ports_;
};

TEST_F(AgentProcessTest, StartsAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Without this the SIGINT round would find the success line left by the SIGTERM round and send
    // its signal too early. The store is kept, so the second round starts on an existing
    // storage.db.
    fs::remove(dir_ / "zela.log");
    auto agent = StartAgent();
    // Listening servers are not yet a finished start, so the signal waits until the log reports
    // success.
    ASSERT_TRUE(Eventually([&] { return LogHas("Сервис успешно запущен"); })) << Log();
    agent->Signal(sig);
    auto status = agent->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // Taken after the process has exited, so the shutdown lines are included.
    std::string log = Log();
    for (auto text : {"\"Запуск сервиса ZEL: Агент 0.2.2.0\"", "Хранилище успешно инициализировано",
                      "Старт сервиса из терминала", "Запускаем сервис...",
                      "Останавливаем сервис...", "Получен сигнал остановки сервиса",
                      "Все потоки завершились", "Сервис ZEL: Агент v.0.2.2.0 остановлен"})
      EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_NE(log.find(std::string(61, '*')), std::string::npos);
    // The store must be readable and writable by its owner alone. The mask leaves out the file
    // type and the set-id bits.
    EXPECT_EQ(fs::status(dir_ / "storage.db").permissions() & fs::perms::all, fs::perms(0600));
  }
}

// Runs the service commands in the order of a real life cycle against a fake systemctl, then
// compares the exact sequence of recorded calls.
TEST_F(AgentProcessTest, ServiceCommands) {
  // A fake systemctl that records its arguments.
  fs::create_directories(dir_ / "units");
  {
    // The inner block closes the stream before the first run. An open script could still be
    // unflushed, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(dir_ / "systemctl");
    // Each call appends one line with its arguments joined by spaces, so calls.txt keeps both the
    // content and the order of the calls.
    script << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "calls.txt").string() << "\n";
  }
  // A file made through a stream has no execute bit, so the agent could not run it without this.
  fs::permissions(dir_ / "systemctl", fs::perms(0755));
  // A run that gives no status within 60 s becomes -1, which matches neither expected code, 0 or
  // 1.
  auto run = [&](const std::string& cmd) {
    Process p({ZEL_AGENT_PATH, "--service", cmd}, Env(), dir_, dir_);
    auto status = p.Wait(60s);
    return status ? *status : -1;
  };

  EXPECT_EQ(run("install"), 0);
  std::string unit = Process::ReadFile(dir_ / "units" / "zel-agent.service");
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(unit.find("Description=ZEL: Агент"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=" + fs::canonical(ZEL_AGENT_PATH).string()), std::string::npos);
  // The refusal comes before systemctl is called: the record below holds only one daemon-reload
  // and enable pair ahead of start.
  EXPECT_EQ(run("install"), 1);  // already installed
  EXPECT_EQ(run("start"), 0);
  EXPECT_EQ(run("restart"), 0);
  EXPECT_EQ(run("stop"), 0);
  EXPECT_EQ(run("uninstall"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "units" / "zel-agent.service"));
  // The last two lines, disable and daemon-reload, belong to uninstall; the stop before them comes
  // from the separate stop command.
  EXPECT_EQ(Process::ReadFile(dir_ / "calls.txt"),
            "daemon-reload\nenable zel-agent.service\nstart zel-agent.service\n"
            "restart zel-agent.service\nstop zel-agent.service\ndisable zel-agent.service\n"
            "daemon-reload\n");
  fs::remove(dir_ / "calls.txt");

  // Each command says how it went on standard error; an unknown one is refused before the
  // settings or the log are touched.
  EXPECT_EQ(run("stop"), 0);
  EXPECT_NE(Process::ReadFile(dir_ / "stderr.txt").find("сервисная команда stop выполнена"),
            std::string::npos);
  const std::string logBefore = Log();
  EXPECT_EQ(run("reload"), 1);
  EXPECT_NE(Process::ReadFile(dir_ / "stderr.txt")
                .find("Ошибка управления сервисом: Unknown action reload"),
            std::string::npos);
  EXPECT_EQ(Log(), logBefore);
  // No banner and no store on the service-command path.
  EXPECT_FALSE(LogHas("Запуск сервиса ZEL"));
  EXPECT_FALSE(fs::exists(dir_ / "storage.db"));

  // A failing systemctl is a failed command.
  {
    // Truncating the existing file keeps its 0755 mode, so no second permissions call is needed.
    std::ofstream script(dir_ / "systemctl", std::ios::trunc);
    script << "#!/bin/sh\nexit 3\n";
  }
  // The script exits with 3 but the agent returns 1, so systemctl's own code is not passed on.
  EXPECT_EQ(run("start"), 1);
}

TEST_F(AgentProcessTest, TerminalStartNeedsAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  // Opens the directory to the unprivileged user. Otherwise the missing files checked at the end
  // could be explained by denied access rather than by an early refusal.
  fs::permissions(dir_, fs::perms(0777));
  // setpriv switches user and group, drops the supplementary groups and then executes the agent in
  // its place, so the status waited for is the agent's own.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", ZEL_AGENT_PATH};
  Process agent(argv, Env(), dir_, dir_);
  auto status = agent.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent.Stdout(), "Для запуска сервиса необходимы права администратора\n");
  // Refused before anything is made: no log to write the refusal to, no settings, no store.
  for (const char* name : {"zela.log", "config.yml", "storage.db"})
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
}

TEST_F(AgentProcessTest, StoreHeldByAnotherAgentFailsTheStart) {
  auto first = StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Сервис успешно запущен"); })) << Log();
  // The second agent keeps the first one's storage path, which creates the conflict; only its log
  // is redirected, so the two agents' lines do not mix.
  auto env = Env();
  env["ZELA_LOG_FILE"] = (dir_ / "second.log").string();
  fs::create_directories(dir_ / "second");
  Process second({ZEL_AGENT_PATH}, env, dir_ / "second", dir_);
  // Three attempts with waits of 5 s and about 18.6 s between them.
  auto status = second.Wait(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string log = Process::ReadFile(dir_ / "second.log");
  EXPECT_NE(log.find("Ошибка инициализации хранилища (попытка 3/3)"), std::string::npos) << log;
  EXPECT_NE(log.find("Повторная попытка через 5s"), std::string::npos);
  // Only the leading digits are compared, since the delay comes from floating-point arithmetic and
  // its last digits may differ.
  EXPECT_NE(log.find("Повторная попытка через 18.63959"), std::string::npos);
  // The colon directly after the phrase tells this final error from the per-attempt lines, where
  // the attempt number in brackets follows.
  EXPECT_NE(log.find("Ошибка инициализации хранилища: "), std::string::npos);
  first->Signal(SIGTERM);
  // The failed rival must not have disturbed the holder, which still stops cleanly. An empty
  // result from Wait also fails this comparison.
  EXPECT_EQ(first->Wait(60s), 0);
}

}  // namespace
}  // namespace zel
