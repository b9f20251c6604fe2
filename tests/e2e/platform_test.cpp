// The real agent against the local platform simulator: registration, identity kept across a
// restart, and connection windows opening and closing.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/temp_dir.h"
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
            {"SSL_CERT_FILE", Field(line, "ca_file")}};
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

}  // namespace
}  // namespace zel
