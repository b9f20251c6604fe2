// The real agent against the local platform simulator: registration, identity kept across a
// restart, connection windows opening and closing, and the conversation inside a window.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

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

std::string Field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":\"?([^\",}]*)");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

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
            {"ZELA_PORT", std::to_string(zel::testing::FreeLoopbackPort())},
            {"ZELU_PORT", std::to_string(zel::testing::FreeLoopbackPort())}};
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
  void RunAgentUntil(std::function<bool()> done) {
    fs::create_directories(dir_ / "agent");
    Process agent({ZEL_AGENT_PATH}, env_, dir_ / "agent", dir_);
    EXPECT_TRUE(Eventually(done, 90s)) << Log();
    agent.Signal(SIGTERM);
    auto status = agent.Wait(60s);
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
// and answered in the same window.
TEST_F(AgentWithPlatformTest, HoldsTheWholeConversationInAWindow) {
  sim_->Signal(SIGTERM);
  (void)sim_->Wait(30s);
  sim_ = std::make_unique<Process>(
      std::vector<std::string>{ZEL_SIM_PATH, "--state-dir", (dir_ / "sim").string(),
                               "--connection-ttl", "60", "--next-connection", "1"},
      std::map<std::string, std::string>{}, dir_ / "sim");
  ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
  const std::string line = sim_->Stdout();
  env_["ZEL_MQTT_PORT"] = Field(line, "mqtt_port");
  env_["ZEL_REG_HOST"] = Field(line, "auth_url");
  env_["SSL_CERT_FILE"] = Field(line, "ca_file");

  std::string taskID;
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
    return !taskID.empty() && !StatusesOf(taskID).empty() && StatusesOf(taskID).back() == "done";
  });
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

}  // namespace
}  // namespace zel
