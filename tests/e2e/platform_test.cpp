// The real agent against the local platform simulator: registration, identity kept across a
// restart, connection windows opening and closing, and the conversation inside a window.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "json_field.h"
#include "support/agent_ports.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::Field;
using zel::testing::Process;
namespace fs = std::filesystem;

class AgentWithPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sim");
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{ZEL_SIM_PATH, "--state-dir", (dir_ / "sim").string(),
                                 "--connection-ttl", "2", "--next-connection", "1"},
        std::map<std::string, std::string>{}, dir_ / "sim");
    ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
    std::string line = sim_->Stdout();
    env_ = {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", (dir_ / "zela.log").string()},
            {"ZEL_REG_HOST", Field(line, "auth_url")},
            {"ZEL_MQTT_HOST", Field(line, "mqtt_host")},
            {"ZEL_MQTT_PORT", Field(line, "mqtt_port")},
            {"SSL_CERT_FILE", Field(line, "ca_file")},
            // Each test's own status file: concurrent agents never share or remove another's.
            {"ZELA_RUNTIME_DIR", (dir_ / "runtime").string()}};
    ASSERT_FALSE(env_["ZEL_REG_HOST"].empty()) << line;
  }
  void TearDown() override {
    sim_->Signal(SIGTERM);
    (void)sim_->Wait(30s);
  }
  std::string Log() const { return Process::ReadFile(dir_ / "zela.log"); }
  size_t Count(std::string_view text) const {
    std::string log = Log();
    size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  // The simulator again, with windows of `ttl` seconds; the agent is pointed at it.
  void RestartSim(const std::string& ttl) {
    sim_->Signal(SIGTERM);
    (void)sim_->Wait(30s);
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{ZEL_SIM_PATH, "--state-dir", (dir_ / "sim").string(),
                                 "--connection-ttl", ttl, "--next-connection", "1"},
        std::map<std::string, std::string>{}, dir_ / "sim");
    ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
    const std::string line = sim_->Stdout();
    env_["ZEL_MQTT_PORT"] = Field(line, "mqtt_port");
    env_["ZEL_REG_HOST"] = Field(line, "auth_url");
    env_["SSL_CERT_FILE"] = Field(line, "ca_file");
  }
  std::string Messages() const { return Process::ReadFile(dir_ / "sim" / "messages.jsonl"); }
  bool Sent(std::string_view topicPart) const {
    return Messages().find(topicPart) != std::string::npos;
  }
  // The statuses the agent sent for one task, in the order the platform got them.
  std::vector<std::string> StatusesOf(const std::string& taskID) const {
    std::vector<std::string> out;
    std::istringstream lines(Messages());
    const std::regex status(R"re(\\?"status\\?":\\?"([a-z_]+))re");
    for (std::string l; std::getline(lines, l);) {
      if (l.find("from_agent") == std::string::npos || l.find(taskID) == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(l, m, status)) out.push_back(m[1].str());
    }
    return out;
  }
  void RunAgentUntil(std::function<bool()> done, std::chrono::seconds limit = 90s) {
    fs::create_directories(dir_ / "agent");
    auto agent = zel::testing::StartListening(
        ports_,
        [&](const zel::testing::AgentPorts& ports) {
          env_["ZELA_PORT"] = std::to_string(ports.app);
          env_["ZELU_PORT"] = std::to_string(ports.updater);
          return std::make_unique<Process>(std::vector<std::string>{ZEL_AGENT_PATH}, env_,
                                           dir_ / "agent", dir_);
        },
        [&] { return Log(); });
    EXPECT_TRUE(Eventually(done, limit)) << Log();
    agent->Signal(SIGTERM);
    auto status = agent->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // Every component has finished its lines when the stop banner comes: the banner and its
    // frame are the log's last three lines.
    std::string log = Log();
    auto banner = log.rfind("остановлен");
    ASSERT_NE(banner, std::string::npos);
    size_t after = 0;
    for (auto pos = log.find('\n', banner); pos != std::string::npos && pos + 1 < log.size();
         pos = log.find('\n', pos + 1))
      ++after;
    EXPECT_EQ(after, 1u) << log.substr(banner);
  }

  zel::testing::TempDir tmp_{"zel-e2e-platform"};
  const fs::path& dir_ = tmp_.Path();
  std::unique_ptr<Process> sim_;
  std::map<std::string, std::string> env_;
  zel::testing::AgentPorts ports_;
};

TEST_F(AgentWithPlatformTest, RegistersOnceAndCyclesItsWindows) {
  RunAgentUntil([&] { return Count("Успешное подключение к облаку") >= 2; });
  EXPECT_EQ(Count("Регистрация успешна."), 1u);
  EXPECT_GE(Count("Пауза перед разрывом подключением к MQTT: 2s"), 1u);
  EXPECT_GE(Count("Пауза перед очередным подключением к MQTT: 1s"), 1u);
  EXPECT_GE(Count("Отключение от MQTT брокера выполнено"), 1u);

  // A restart keeps the identity: no second registration.
  size_t connections = Count("Успешное подключение к облаку");
  RunAgentUntil([&] { return Count("Успешное подключение к облаку") > connections; });
  EXPECT_EQ(Count("Регистрация успешна."), 1u);
  EXPECT_EQ(Count("Регистрация агента:"), 1u);
}

// Registration and verification of the agent's own application, the start report, the reports
// and the connection notice; then a configuration export sent by the platform is acknowledged
// and answered in the same window, and the README's example update, sent with --wait, is taken.
TEST_F(AgentWithPlatformTest, HoldsTheWholeConversationInAWindow) {
  ASSERT_NO_FATAL_FAILURE(RestartSim("40"));

  std::string taskID;
  std::optional<int> updateExit;
  std::string updateOut, updateErr;
  RunAgentUntil([&] {
    if (!Sent("/connection_init")) return false;
    if (taskID.empty()) {
      fs::create_directories(dir_ / "send");
      Process send({ZEL_SIM_PATH, "send", "export", "--state-dir", (dir_ / "sim").string()}, {},
                   dir_ / "send");
      auto status = send.Wait(30s);
      if (!status || *status != 0) return false;
      taskID = send.Stdout();
      while (!taskID.empty() && std::isspace(static_cast<unsigned char>(taskID.back())))
        taskID.pop_back();
    }
    if (taskID.empty() || StatusesOf(taskID).empty() || StatusesOf(taskID).back() != "done")
      return false;
    if (!updateExit) {
      // Sent whether the window is still open or not: the broker keeps it for the next one.
      fs::create_directories(dir_ / "update");
      Process update({ZEL_SIM_PATH, "send", "update", ZEL_UPDATE_EXAMPLE, "--wait", "--timeout",
                      "120", "--state-dir", (dir_ / "sim").string()},
                     {}, dir_ / "update");
      updateExit = update.Wait(150s);
      updateOut = update.Stdout();
      updateErr = update.Stderr();
    }
    return true;
  }, 180s);  // the connection notice comes with the second window
  ASSERT_TRUE(updateExit);
  EXPECT_EQ(*updateExit, 0) << updateErr;
  const auto updateID = updateOut.substr(0, updateOut.find('\n'));
  EXPECT_EQ(updateOut, updateID + "\ndone\n") << updateErr;
  EXPECT_NE(updateErr.find("the agent's connection "), std::string::npos) << updateErr;
  EXPECT_EQ(StatusesOf(updateID), (std::vector<std::string>{"accepted", "executing", "done"}));
  for (const char* topic : {"/register_app", "/verify_app", "/report", "/static", "/dynamic",
                            "/connection_init", "/config_export"})
    EXPECT_TRUE(Sent(topic)) << topic;
  // Acknowledged before it is answered, on the wire.
  auto statuses = StatusesOf(taskID);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "accepted");
  EXPECT_EQ(statuses.back(), "done");
  EXPECT_EQ(Count("Регистрация успешна."), 1u);
}

// A business application registers and verifies through the agent, then receives a configuration
// the platform sends it down its task stream; its answer reaches the platform.
TEST_F(AgentWithPlatformTest, ApplicationReceivesAConfiguration) {
  ASSERT_NO_FATAL_FAILURE(RestartSim("120"));
  // The agent's port is known once it listens.
  auto addr = [&] { return "127.0.0.1:" + std::to_string(ports_.app); };
  const std::string state = (dir_ / "app.json").string();

  // One command of the application; its standard output.
  auto app = [&](std::vector<std::string> args) -> std::optional<std::string> {
    static int n = 0;
    const fs::path out = dir_ / fmt::format("app{}", n++);
    fs::create_directories(out);
    args.insert(args.begin(), {ZEL_APP_CLIENT_PATH, "--addr", addr(), "--state", state});
    Process p(args, {}, out);
    auto status = p.Wait(60s);
    if (!status || *status != 0) return std::nullopt;
    return p.Stdout();
  };

  std::unique_ptr<Process> tasks;
  std::string taskID;
  RunAgentUntil([&] {
    if (!Sent("/report")) return false;  // the agent itself is verified (its start report)
    if (!tasks) {
      if (!app({"connect", "--uid", "pos-e2e", "--version", "1.0.0"})) return false;
      if (!app({"register"}) || !app({"verify", "a-secret"})) return false;
      fs::create_directories(dir_ / "tasks");
      tasks = std::make_unique<Process>(
          std::vector<std::string>{ZEL_APP_CLIENT_PATH, "--addr", addr(), "--state", state, "tasks",
                                   "--answer", "DONE", "--count", "1"},
          std::map<std::string, std::string>{}, dir_ / "tasks");
    }
    if (taskID.empty()) {
      std::smatch m;
      const std::string log = Log();
      // Sent before the application's stream is open, the configuration would find nobody.
      if (log.find("TaskRequests: клиент") == std::string::npos) return false;
      const std::regex id("Идентификатор приложения в облаке: ([0-9a-f-]+)");
      if (!std::regex_search(log, m, id)) return false;
      // Numbers a double cannot hold must arrive as they were written.
      std::ofstream(dir_ / "pos.json")
          << R"({"kkt_port":"/dev/ttyUSB0","serial":12345678901234567890123,"ratio":2.50})";
      fs::create_directories(dir_ / "send");
      Process send({ZEL_SIM_PATH, "send", "import", (dir_ / "pos.json").string(), "--app",
                    m[1].str(), "--state-dir", (dir_ / "sim").string()},
                   {}, dir_ / "send");
      auto status = send.Wait(30s);
      if (!status || *status != 0) return false;
      taskID = send.Stdout();
      while (!taskID.empty() && std::isspace(static_cast<unsigned char>(taskID.back())))
        taskID.pop_back();
    }
    auto statuses = StatusesOf(taskID);
    return std::count(statuses.begin(), statuses.end(), "done") >= 1 &&
           std::count(statuses.begin(), statuses.end(), "executing") >= 2;
  }, 180s);  // registrations and verifications take several windows under load
  ASSERT_TRUE(tasks);
  auto status = tasks->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << tasks->Stderr();
  EXPECT_NE(tasks->Stdout().find("CONFIGURATION_IMPORT"), std::string::npos) << tasks->Stdout();
  EXPECT_NE(tasks->Stdout().find("kkt_port"), std::string::npos);
  EXPECT_NE(tasks->Stdout().find("12345678901234567890123"), std::string::npos) << tasks->Stdout();
  EXPECT_NE(tasks->Stdout().find("2.50"), std::string::npos) << tasks->Stdout();
  auto statuses = StatusesOf(taskID);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "accepted");
}

// The child process of `parent` running `name` (the simulator's broker), or -1.
pid_t ChildNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = Process::ReadFile(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// The broker dies inside a window and comes back without the agent's session: the agent
// reconnects by itself, subscribes again, and a platform export sent afterwards is answered in the
// same window.
TEST_F(AgentWithPlatformTest, BrokerRestartInsideAWindow) {
  ASSERT_NO_FATAL_FAILURE(RestartSim("300"));

  std::unique_ptr<Process> broker;
  size_t restoredBefore = 0;
  std::string taskID;
  RunAgentUntil([&] {
    if (!broker) {
      if (!Sent("/report")) return false;  // verified, on its rebuilt session
      const pid_t old = ChildNamed(sim_->Pid(), "mosquitto");
      if (old <= 0) return false;
      restoredBefore = Count("Восстановление подписок после переподключения");
      ::kill(old, SIGKILL);
      fs::create_directories(dir_ / "broker");
      // It comes back with nothing of what it held (the simulator's broker keeps its sessions on
      // disk): the agent has to subscribe again.
      std::string conf = Process::ReadFile(dir_ / "sim" / "mosquitto.conf");
      conf.replace(conf.find("persistence true"), 16, "persistence false");
      std::ofstream(dir_ / "broker" / "mosquitto.conf") << conf;
      broker = std::make_unique<Process>(
          std::vector<std::string>{ZEL_MOSQUITTO_PATH, "-c", (dir_ / "broker" / "mosquitto.conf").string()},
          std::map<std::string, std::string>{}, dir_ / "broker");
      return false;
    }
    if (Count("Восстановление подписок после переподключения") <= restoredBefore) return false;
    if (taskID.empty()) {
      fs::create_directories(dir_ / "send");
      Process send({ZEL_SIM_PATH, "send", "export", "--state-dir", (dir_ / "sim").string()}, {},
                   dir_ / "send");
      auto status = send.Wait(30s);
      if (!status || *status != 0) return false;
      taskID = send.Stdout();
      while (!taskID.empty() && std::isspace(static_cast<unsigned char>(taskID.back())))
        taskID.pop_back();
    }
    auto statuses = StatusesOf(taskID);
    return !statuses.empty() && statuses.back() == "done";
  }, 180s);  // the reconnection alone may wait up to 35 s
  ASSERT_TRUE(broker);
  ASSERT_GT(broker->Pid(), 0);
  broker->Signal(SIGTERM);
  (void)broker->Wait(30s);
  EXPECT_EQ(Count("Завершение паузы, начинаем работу"), 0u);  // one window throughout
  EXPECT_EQ(Count("Регистрация успешна."), 1u);
}

}  // namespace
}  // namespace zel
