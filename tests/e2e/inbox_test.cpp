// The real agent against the platform simulator, where what the platform sent must survive the
// agent: a request the broker has handed over and the agent has not handled when it is killed,
// and a registration whose caller gave up in a closed window and asked again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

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

size_t CountIn(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

class InboxEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* p : {agent_.get(), sim_.get()}) {
      if (!p) continue;
      p->Signal(SIGTERM);
      (void)p->Wait(60s);
    }
  }

  void StartSim(std::vector<std::string> options) {
    fs::create_directories(dir_ / "sim");
    options.insert(options.begin(), {ZEL_SIM_PATH, "--state-dir", (dir_ / "sim").string()});
    sim_ = std::make_unique<Process>(options, std::map<std::string, std::string>{}, dir_ / "sim");
    ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
    const std::string line = sim_->Stdout();
    env_ = {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", logFile_.string()},
            {"ZELA_RUNTIME_DIR", (dir_ / "run").string()},
            {"ZEL_REG_HOST", Field(line, "auth_url")},
            {"ZEL_MQTT_HOST", Field(line, "mqtt_host")},
            {"ZEL_MQTT_PORT", Field(line, "mqtt_port")},
            {"SSL_CERT_FILE", Field(line, "ca_file")},
            {"ZELA_PORT", std::to_string(appPort_)},
            {"ZELU_PORT", std::to_string(updaterPort_)}};
    ASSERT_FALSE(env_["ZEL_REG_HOST"].empty()) << line;
  }

  void StartAgent(std::map<std::string, std::string> extraEnv = {}) {
    const fs::path out = dir_ / fmt::format("agent{}", agents_++);
    fs::create_directories(out);
    auto env = env_;
    for (auto& [k, v] : extraEnv) env[k] = v;
    agent_ = std::make_unique<Process>(std::vector<std::string>{ZEL_AGENT_PATH}, env, out, dir_);
  }
  void StopAgent() {
    agent_->Signal(SIGTERM);
    auto status = agent_->Wait(60s);
    ASSERT_TRUE(status) << "the agent did not stop";
    EXPECT_EQ(*status, 0) << agent_->Stderr();
    agent_.reset();
  }

  std::string Log() const { return Process::ReadFile(logFile_); }
  size_t Count(std::string_view text) const { return CountIn(Log(), text); }
  std::string Messages() const { return Process::ReadFile(dir_ / "sim" / "messages.jsonl"); }
  size_t Sent(std::string_view topicPart) const { return CountIn(Messages(), topicPart); }

  // The statuses the agent sent for one platform task, in the order the platform got them.
  std::vector<std::string> StatusesOf(const std::string& taskID) const {
    std::vector<std::string> out;
    std::istringstream lines(Messages());
    const std::regex status(R"re(\\?"status\\?":\\?"([a-z_]+))re");
    for (std::string l; std::getline(lines, l);) {
      if (l.find("from_agent") == std::string::npos || l.find(taskID) == std::string::npos)
        continue;
      std::smatch m;
      if (std::regex_search(l, m, status)) out.push_back(m[1].str());
    }
    return out;
  }

  std::optional<std::string> Run(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
    const fs::path out = dir_ / fmt::format("cmd{}", commands_++);
    fs::create_directories(out);
    Process p(std::move(argv), {}, out);
    auto status = p.Wait(limit);
    if (!status || *status != 0) return std::nullopt;
    return p.Stdout();
  }
  std::vector<std::string> App(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {ZEL_APP_CLIENT_PATH, "--addr", "127.0.0.1:" + std::to_string(appPort_), "--state",
                 (dir_ / "app.json").string()});
    return args;
  }
  std::string SendTask(std::vector<std::string> args) {
    args.insert(args.begin(), {ZEL_SIM_PATH, "send"});
    args.insert(args.end(), {"--state-dir", (dir_ / "sim").string()});
    auto out = Run(std::move(args));
    return out ? Trimmed(*out) : "";
  }

  // The platform ids the platform has given applications of this name.
  size_t PlatformIdsOf(const std::string& name) const {
    return CountIn(Process::ReadFile(dir_ / "sim" / "applications.json"),
                   fmt::format(R"("name": "{}")", name));
  }

  zel::testing::TempDir tmp_{"zel-e2e-inbox"};
  const fs::path& dir_ = tmp_.Path();
  const fs::path logFile_ = dir_ / "logs" / "zela.log";
  const int appPort_ = zel::testing::FreeLoopbackPort();
  const int updaterPort_ = zel::testing::FreeLoopbackPort();
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> agent_;
  std::map<std::string, std::string> env_;
  int agents_ = 0;
  int commands_ = 0;
};

// The agent holds its handling of platform requests back (a test setting), so the kill lands
// after the broker has handed the request over and been acknowledged, and before the request is
// handled. The request is answered after the restart, from the store.
TEST_F(InboxEndToEndTest, ARequestTakenButNotHandledSurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "600", "--next-connection", "1"}));
  StartAgent({{"ZELA_TEST_INBOUND_HOLD_SEC", "600"}});
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 90s)) << Log();

  const std::string taskID = SendTask({"export"});
  ASSERT_FALSE(taskID.empty());
  ASSERT_TRUE(Eventually([&] { return Count("Обработка входящего сообщения") > 0; }, 60s)) << Log();
  EXPECT_TRUE(StatusesOf(taskID).empty()) << Messages();
  agent_->Signal(SIGKILL);
  ASSERT_EQ(agent_->Wait(30s), 128 + SIGKILL);
  agent_.reset();

  StartAgent();
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = StatusesOf(taskID);
        return std::find(s.begin(), s.end(), "done") != s.end();
      },
      120s))
      << Messages() << Log();
  EXPECT_EQ(StatusesOf(taskID).front(), "accepted");
  EXPECT_EQ(Count("Входящих сообщений, не обработанных до перезапуска: 1"), 1u) << Log();
  StopAgent();
}

// The application registers while no window is open: its call times out, and the request waits
// in the outbox for the next window. The application asks again until it is registered. The
// platform has registered it once.
TEST_F(InboxEndToEndTest, ARegistrationRetriedAfterAClosedWindowLeavesOnePlatformId) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "10", "--next-connection", "25"}));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 90s)) << Log();
  ASSERT_TRUE(Run(App({"connect", "--uid", "pos-inbox", "--version", "1.0.0"})));

  const std::string closed = "Остановка цикла работы с очередью";
  const std::string opened = "Запустим цикл работы с очередью";
  ASSERT_TRUE(Eventually([&] { return Count(closed) > 0; }, 90s)) << Log();
  const size_t windows = Count(opened);
  EXPECT_FALSE(Run(App({"register"})));
  ASSERT_EQ(Count(opened), windows) << "the window opened before the registration gave up";

  std::optional<std::string> registered;
  ASSERT_TRUE(Eventually([&] { return (registered = Run(App({"register"}))).has_value(); }, 180s))
      << Log();
  EXPECT_NE(registered->find("registered"), std::string::npos) << *registered;
  EXPECT_EQ(PlatformIdsOf("pos-inbox"), 1u)
      << Process::ReadFile(dir_ / "sim" / "applications.json");
  // The application is registered for good: it verifies with the id it was given.
  EXPECT_TRUE(Eventually([&] { return Run(App({"verify", "a-secret"})).has_value(); }, 180s));
  EXPECT_EQ(PlatformIdsOf("pos-inbox"), 1u);
  StopAgent();
}

}  // namespace
}  // namespace zel
