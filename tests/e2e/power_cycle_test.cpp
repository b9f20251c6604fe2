// The device switched off and on: what the platform sends while the agent is not running waits at
// the broker in the session the agent left, and the next start collects it and ends that session.
// The real agent against the platform simulator, whose broker runs with persistence on, as a
// production broker does.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/record.h"
#include "json_field.h"
#include "platform/mqtt/tcp_relay.h"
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

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

size_t Occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class PowerCycleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    agent_.reset();
    if (sim_) {
      sim_->Signal(SIGTERM);
      (void)sim_->Wait(30s);
    }
  }

  // The simulator with long windows, its broker with persistence on and `brokerLines` added to
  // its configuration; `simArgs` for its platform side.
  void StartSim(const std::string& brokerLines = "", std::vector<std::string> simArgs = {}) {
    fs::create_directories(dir_ / "sim");
    fs::create_directories(dir_ / "broker-db");
    const fs::path wrapper = dir_ / "mosquitto.sh";
    {
      std::ofstream out(wrapper);
      // ${tls} in `brokerLines` stands for the TLS settings of the simulator's own listener.
      out << "#!/bin/sh\n"
          << "tls=$(grep -E '^(cafile|certfile|keyfile|tls_version) ' \"$2\")\n"
          // The simulator keeps its own sessions too: its persistence lines give way to ours.
          << "sed -i -e '/^persistence/d' -e '/^autosave_interval/d' \"$2\"\n"
          << "cat >> \"$2\" <<EOF\n"
          << "persistence true\n"
          << "persistence_location " << (dir_ / "broker-db").string() << "/\n"
          << "autosave_interval 1\n"
          << "sys_interval 1\n"
          << brokerLines << "\n"
          << "EOF\n"
          << "exec /usr/sbin/mosquitto \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    std::vector<std::string> args{ZEL_SIM_PATH,   "--state-dir",     (dir_ / "sim").string(),
                                  "--mosquitto",  wrapper.string(),  "--connection-ttl",
                                  "600",          "--next-connection", "1"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    sim_ = std::make_unique<Process>(args, std::map<std::string, std::string>{}, dir_ / "sim");
    ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
    const std::string line = sim_->Stdout();
    ASSERT_NE(Field(line, "mqtt_port"), "") << line << sim_->Stderr();
    mqttPort_ = std::stoi(Field(line, "mqtt_port"));
    caFile_ = Field(line, "ca_file");
    fs::create_directories(dir_ / "run");
    env_ = {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", (dir_ / "zela.log").string()},
            {"ZELA_RUNTIME_DIR", (dir_ / "run").string()},
            {"ZEL_REG_HOST", Field(line, "auth_url")},
            {"ZEL_MQTT_HOST", Field(line, "mqtt_host")},
            {"ZEL_MQTT_PORT", Field(line, "mqtt_port")},
            {"SSL_CERT_FILE", caFile_},
            {"ZELA_PORT", std::to_string(zel::testing::FreeLoopbackPort())},
            {"ZELU_PORT", std::to_string(zel::testing::FreeLoopbackPort())}};
  }

  void StartAgent() {
    fs::create_directories(dir_ / "agent");
    agent_ = std::make_unique<Process>(std::vector<std::string>{ZEL_AGENT_PATH}, env_,
                                       dir_ / "agent", dir_);
  }
  // SIGTERM: an orderly stop; SIGKILL: the power gone.
  void StopAgent(int signal) {
    ASSERT_TRUE(agent_);
    agent_->Signal(signal);
    auto status = agent_->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, signal == SIGKILL ? 128 + SIGKILL : 0);
    agent_.reset();
  }

  std::string Log() const { return Process::ReadFile(dir_ / "zela.log"); }
  size_t Count(std::string_view text) const { return Occurrences(Log(), text); }
  // The running agent's status; null until it has written one (a killed agent leaves its own).
  Json Status() const {
    Json s = Json::parse(Process::ReadFile(dir_ / "run" / "status.json"), nullptr, false);
    if (!agent_ || !s.is_object() || s.value("pid", int64_t{-1}) != agent_->Pid()) return Json();
    return s;
  }
  std::string Messages() const { return Process::ReadFile(dir_ / "sim" / "messages.jsonl"); }
  std::string BrokerLog() const { return Process::ReadFile(dir_ / "sim" / "mosquitto.log"); }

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
  bool Done(const std::string& taskID) const {
    auto s = StatusesOf(taskID);
    return std::find(s.begin(), s.end(), "done") != s.end();
  }

  std::optional<std::string> Run(std::vector<std::string> args) {
    static int n = 0;
    const fs::path out = dir_ / fmt::format("run{}", n++);
    fs::create_directories(out);
    Process p(std::move(args), {}, out);
    auto status = p.Wait(60s);
    if (!status || *status != 0) return std::nullopt;
    return p.Stdout();
  }
  // A task through the simulator's broker, the agent running or not; its id.
  std::string Send(std::vector<std::string> args) {
    args.insert(args.begin(), {ZEL_SIM_PATH, "send"});
    args.insert(args.end(), {"--state-dir", (dir_ / "sim").string()});
    auto out = Run(std::move(args));
    return out ? Trimmed(*out) : "";
  }
  std::string ImportFile() {
    std::ofstream(dir_ / "agent-config.json") << R"({"settings":{"log_level":{"value":"debug"}}})";
    return (dir_ / "agent-config.json").string();
  }

  // The agent's own application is registered and verified, its window open and subscribed.
  bool Ready() const { return Status().is_object() && Occurrences(Messages(), "/report") > 0; }
  // Earlier sessions listed and not yet collected, as the status tells.
  std::optional<int64_t> Waiting() const {
    Json s = Status();
    if (!s.is_object() || !s.contains("previous_sessions") ||
        !s["previous_sessions"].contains("waiting"))
      return std::nullopt;
    return s["previous_sessions"]["waiting"].get<int64_t>();
  }
  // The latest collection, as the status tells; an empty object before any.
  Json Last() const {
    Json s = Status();
    if (!s.is_object() || !s.contains("previous_sessions") ||
        !s["previous_sessions"].contains("last"))
      return Json::object();
    return s["previous_sessions"]["last"];
  }
  std::string AUID() const {
    Json s = Status();
    if (!s.is_object() || !s.contains("identity") || !s["identity"].is_object()) return "";
    return s["identity"].value("auid", "");
  }

  // What the broker reports of itself in `$SYS`, read as a client of its own.
  std::string Sys(const std::string& topic) {
    auto out = Run({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mqttPort_),
                    "--cafile", caFile_, "-t", "$SYS/broker/" + topic, "-C", "1", "-W", "10"});
    return out ? Trimmed(*out) : "";
  }

  zel::testing::TempDir tmp_{"zel-e2e-power"};
  const fs::path& dir_ = tmp_.Path();
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> agent_;
  std::map<std::string, std::string> env_;
  int mqttPort_ = 0;
  std::string caFile_;
};

// An export and an import published while the agent is away, once after an orderly stop and
// once after a kill, are answered after it starts again; the session it left is then ended.
TEST_F(PowerCycleTest, RequestsSentWhileTheAgentIsStoppedAreAnsweredAfterItStarts) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Ready(); }, 120s)) << Log();
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    // The session of this start is listed (and nothing older waits) before it goes.
    ASSERT_TRUE(Eventually([&] { return Waiting() == 0; }, 120s)) << Log();
    ASSERT_NO_FATAL_FAILURE(StopAgent(signal));
    const std::string exportID = Send({"export"});
    const std::string importID = Send({"import", ImportFile()});
    ASSERT_FALSE(exportID.empty());
    ASSERT_FALSE(importID.empty());
    const std::string before = Last().value("client_id", "");
    StartAgent();
    EXPECT_TRUE(Eventually([&] { return Done(exportID) && Done(importID); }, 120s))
        << Log() << Messages();
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string id = Last().value("client_id", "");
          return !id.empty() && id != before;
        },
        60s));
    EXPECT_EQ(StatusesOf(exportID).front(), "accepted");
    EXPECT_EQ(StatusesOf(importID).front(), "accepted");
    Json last = Last();
    EXPECT_EQ(last.value("result", ""), "retired") << last.dump();
    EXPECT_GE(last.value("messages", int64_t{0}), 2) << last.dump();
  }
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGTERM));
}

// Five restarts, orderly and not: every session an earlier start left is ended, and the broker
// keeps no persistent session but the one in use.
TEST_F(PowerCycleTest, AfterFiveRestartsTheBrokerKeepsOnlyTheLiveSession) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Ready(); }, 120s)) << Log();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Eventually([&] { return Waiting() == 0; }, 120s)) << Log();
    ASSERT_NO_FATAL_FAILURE(StopAgent(i % 2 ? SIGKILL : SIGTERM));
    StartAgent();
  }
  ASSERT_TRUE(Eventually([&] { return Waiting() == 0; }, 120s)) << Log();
  EXPECT_EQ(Count("Сбор прежней сессии MQTT"), 5u);
  // Each of the six starts connected under an identifier of its own.
  const std::string auid = AUID();
  ASSERT_FALSE(auid.empty());
  std::set<std::string> ids;
  const std::regex connected("as (agent:" + auid + ":[0-9a-z]+)");
  const std::string broker = BrokerLog();
  for (std::sregex_iterator it(broker.begin(), broker.end(), connected), end; it != end; ++it)
    ids.insert((*it)[1].str());
  EXPECT_EQ(ids.size(), 6u) << broker;
  // None of them is left at the broker but the live one.
  EXPECT_TRUE(Eventually([&] { return Sys("clients/disconnected") == "0"; }, 60s))
      << Sys("clients/disconnected");
  EXPECT_EQ(Count("Сбор прежней сессии MQTT"), 5u);
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGTERM));
}

// The agent's registration is answered only after a kill: the answer waits in the old session
// and is drained at the next start as an answer to a request of the start before, which the
// request of this start does not take for its own.
TEST_F(PowerCycleTest, ADrainedAnswerToAnOldRegistrationIsALateAnswer) {
  ASSERT_NO_FATAL_FAILURE(
      StartSim("", {"--mqtt-fail", "silence", "--mqtt-fail-on", "register_app"}));
  StartAgent();
  std::smatch m;
  const std::regex temp(R"re(temporary_id\\?":\\?"(temp_[0-9a-z]+))re");
  std::string first;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string messages = Messages();
        if (!std::regex_search(messages, m, temp)) return false;
        first = m[1].str();
        return true;
      },
      120s))
      << Log();
  ASSERT_TRUE(Eventually([&] { return !AUID().empty(); }));
  const std::string auid = AUID();
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGKILL));

  // The platform's answer, while the agent is off.
  const std::string answer =
      Json{{"result", Json::array({{{"temporary_id", first}, {"id", "late-permanent-id"}}})}}.dump();
  ASSERT_TRUE(Run({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mqttPort_),
                   "--cafile", caFile_, "-q", "1", "-t",
                   fmt::format("external/agent:{}/svc:plt.management/register_app", auid), "-m",
                   answer}));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Count("Поздний ответ на") > 0; }, 120s)) << Log();
  // This start's own request stays open: it asks again under a temporary id of its own.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string messages = Messages();
        std::set<std::string> temps;
        for (std::sregex_iterator it(messages.begin(), messages.end(), temp), end; it != end; ++it)
          temps.insert((*it)[1].str());
        return temps.size() >= 2;
      },
      120s));
  EXPECT_EQ(Count("без ожидающего запроса"), 0u);
  EXPECT_EQ(Count("Регистрация успешна."), 1u);  // the agent itself, at the authorization service
  ASSERT_TRUE(Eventually([&] { return Last().contains("result"); }));
  Json last = Last();
  EXPECT_EQ(last.value("result", ""), "retired") << last.dump();
  EXPECT_EQ(last.value("messages", int64_t{0}), 1) << last.dump();
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGTERM));
}

// The agent reaches the broker through a relay that takes one connection at a time, as a broker
// at its connection limit does: the old identifier cannot be resumed, so it stays listed, and
// the live session answers the platform meanwhile. (mosquitto 2.0.11's own max_connections
// miscounts after a client disconnects and cannot stand in here.)
TEST_F(PowerCycleTest, AnOldIdentifierTheBrokerRefusesStaysListedAndTheLiveSessionWorks) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  zel::testing::TcpRelay relay(mqttPort_);
  env_["ZEL_MQTT_PORT"] = std::to_string(relay.Port());
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Ready() && Waiting() == 0; }, 120s)) << Log();
  const std::string auid = AUID();
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGTERM));
  relay.Limit(1);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Last().contains("result"); }, 120s)) << Log();
  Json last = Last();
  EXPECT_EQ(last.value("result", ""), "unreachable") << last.dump();
  EXPECT_TRUE(last.value("client_id", "").starts_with("agent:" + auid + ":")) << last.dump();
  EXPECT_EQ(last.value("messages", int64_t{-1}), 0) << last.dump();
  EXPECT_EQ(Waiting(), 1);
  EXPECT_GE(relay.Refused(), 1);

  // A configuration export is answered on the live session.
  const std::string taskID = Send({"export"});
  ASSERT_FALSE(taskID.empty());
  EXPECT_TRUE(Eventually([&] { return Done(taskID); }, 60s)) << Log() << Messages();
  EXPECT_EQ(Waiting(), 1);
  // The identifier is tried again at a later start (or window), once the broker takes it.
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGTERM));
  relay.Limit(0);
  StartAgent();
  EXPECT_TRUE(Eventually([&] { return Waiting() == 0; }, 120s)) << Log();
  ASSERT_NO_FATAL_FAILURE(StopAgent(SIGTERM));
}

}  // namespace
}  // namespace zel
