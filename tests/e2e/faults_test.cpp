// The real agent against the platform simulator while its surroundings fail: an authorization
// service that answers 503, garbage or nothing for a while; a kill in the middle of a
// configuration task; a log folder that turns read-only; a wall clock moved an hour. Each case
// ends with the agent stopping cleanly and nothing it acknowledged lost.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "json_field.h"
#include "platform/mqtt/tcp_relay.h"
#include "support/agent_ports.h"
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

size_t CountIn(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class AgentUnderFaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      (void)sim_->Wait(30s);
    }
  }

  // The simulator with these options; the agent's settings point at it.
  void StartSim(std::vector<std::string> options) {
    fs::create_directories(dir_ / "sim");
    options.insert(options.begin(), {ZEL_SIM_PATH, "--state-dir", (dir_ / "sim").string()});
    sim_ = std::make_unique<Process>(options, std::map<std::string, std::string>{}, dir_ / "sim");
    ASSERT_TRUE(Eventually([&] { return !sim_->Stdout().empty(); })) << sim_->Stderr();
    const std::string line = sim_->Stdout();
    env_ = {{"CONFIG_FILE", (dir_ / "config.yml").string()},
            {"ZELA_STORAGE_FILE", (dir_ / "storage.db").string()},
            {"ZELA_LOG_FILE", logFile_.string()},
            {"ZEL_REG_HOST", Field(line, "auth_url")},
            {"ZEL_MQTT_HOST", Field(line, "mqtt_host")},
            {"ZEL_MQTT_PORT", Field(line, "mqtt_port")},
            {"SSL_CERT_FILE", Field(line, "ca_file")},
            // Each test's own status file: concurrent agents never share or remove another's.
            {"ZELA_RUNTIME_DIR", (dir_ / "runtime").string()}};
    ASSERT_FALSE(env_["ZEL_REG_HOST"].empty()) << line;
  }

  // The agent, run through `wrapper` (a program and its arguments) when one is given; back once
  // its local servers listen.
  std::unique_ptr<Process> StartAgent(std::vector<std::string> wrapper = {},
                                      std::map<std::string, std::string> extraEnv = {}) {
    wrapper.push_back(ZEL_AGENT_PATH);
    return zel::testing::StartListening(
        ports_,
        [&](const zel::testing::AgentPorts& ports) {
          const fs::path out = dir_ / fmt::format("agent{}", agents_++);
          fs::create_directories(out);
          auto env = env_;
          for (auto& [k, v] : extraEnv) env[k] = v;
          env["ZELA_PORT"] = std::to_string(ports.app);
          env["ZELU_PORT"] = std::to_string(ports.updater);
          return std::make_unique<Process>(wrapper, env, out, dir_);
        },
        [&] { return Log(); });
  }

  // A stop signal ends the agent with status 0, its stop banner the last thing it logged, and
  // nothing on standard error from the sanitizers.
  void StopAgent(Process& agent) {
    agent.Signal(SIGTERM);
    auto status = agent.Wait(60s);
    ASSERT_TRUE(status) << "the agent did not stop";
    EXPECT_EQ(*status, 0) << agent.Stderr();
    const std::string err = agent.Stderr();
    for (auto text : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(err.find(text), std::string::npos) << err;
    const std::string log = Log();
    EXPECT_EQ(log.find("\"level\":\"fatal\""), std::string::npos);
    EXPECT_EQ(log.find("\"level\":\"panic\""), std::string::npos);
    auto banner = log.rfind("остановлен");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LE(CountIn(log.substr(banner), "\n"), 2u) << log.substr(banner);
  }

  std::string Log() const { return Process::ReadFile(logFile_); }
  // Whether the agent's status file says a connection window is open.
  bool WindowOpen() const {
    const auto doc = nlohmann::json::parse(Process::ReadFile(dir_ / "runtime" / "status.json"),
                                           nullptr, false);
    return doc.is_object() && doc.contains("window") && doc["window"].is_object() &&
           doc["window"].value("open", false);
  }
  size_t Count(std::string_view text) const { return CountIn(Log(), text); }
  std::string Messages() const { return Process::ReadFile(dir_ / "sim" / "messages.jsonl"); }
  size_t Sent(std::string_view topicPart) const { return CountIn(Messages(), topicPart); }
  // Messages the agent sent on a topic holding `topicPart`.
  size_t FromAgent(std::string_view topicPart) const {
    size_t n = 0;
    std::istringstream lines(Messages());
    for (std::string l; std::getline(lines, l);)
      n += l.find("from_agent") != std::string::npos && l.find(topicPart) != std::string::npos;
    return n;
  }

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

  // The agents the authorization service has registered.
  std::vector<std::string> RegisteredAgents() const {
    std::vector<std::string> out;
    const std::string text = Process::ReadFile(dir_ / "sim" / "agents.json");
    const std::regex id("\"([0-9a-f-]{36})\"\\s*:");
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it)
      out.push_back((*it)[1].str());
    return out;
  }

  // One command of a reference client; nullopt unless it exits 0.
  std::optional<std::string> Run(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
    const fs::path out = dir_ / fmt::format("cmd{}", commands_++);
    fs::create_directories(out);
    Process p(std::move(argv), {}, out);
    auto status = p.Wait(limit);
    if (!status || *status != 0) return std::nullopt;
    return p.Stdout();
  }
  std::vector<std::string> App(std::vector<std::string> args) const {
    args.insert(args.begin(), {ZEL_APP_CLIENT_PATH, "--addr", AppAddress(), "--state",
                               (dir_ / "app.json").string()});
    return args;
  }
  std::string AppAddress() const { return "127.0.0.1:" + std::to_string(ports_.app); }
  std::optional<std::string> Updater(std::vector<std::string> args) {
    args.insert(args.begin(), {ZEL_UPDATER_CLIENT_PATH, "--address",
                               "127.0.0.1:" + std::to_string(ports_.updater)});
    return Run(std::move(args));
  }

  // A platform task sent through the simulator's broker; its id.
  std::string SendTask(std::vector<std::string> args) {
    args.insert(args.begin(), {ZEL_SIM_PATH, "send"});
    args.insert(args.end(), {"--state-dir", (dir_ / "sim").string()});
    auto out = Run(std::move(args));
    return out ? Trimmed(*out) : "";
  }

  // A business application that registered and verified through the agent; its permanent id.
  // Each step is tried again until it succeeds: with short windows a step that needs the
  // platform may fall between two of them.
  std::string RegisterApplication() {
    EXPECT_TRUE(Run(App({"connect", "--uid", "pos-faults", "--version", "1.0.0"})));
    EXPECT_TRUE(Eventually([&] { return Run(App({"register"})).has_value(); }, 180s));
    EXPECT_TRUE(Eventually([&] { return Run(App({"verify", "a-secret"})).has_value(); }, 180s));
    std::smatch m;
    const std::regex id("Идентификатор приложения в облаке: ([0-9a-f-]+)");
    std::string log;
    EXPECT_TRUE(Eventually([&] {
      log = Log();
      return std::regex_search(log, m, id) && m[1].str() != "";
    }));
    return std::regex_search(log, m, id) ? m[1].str() : "";
  }

  // A task stream of the application held open by `zel-app-client tasks`.
  std::unique_ptr<Process> OpenTaskStream(const std::string& answers) {
    // Lines "TaskRequests: клиент <session> подключился"; the same start also ends a stream.
    auto opened = [&] {
      const std::string log = Log();
      size_t n = 0;
      for (auto pos = log.find("подключился"); pos != std::string::npos;
           pos = log.find("подключился", pos + 1)) {
        const size_t line = log.rfind('\n', pos);
        n += log.find("TaskRequests: клиент", line == std::string::npos ? 0 : line) < pos;
      }
      return n;
    };
    const auto before = opened();
    const fs::path out = dir_ / fmt::format("tasks{}", commands_++);
    fs::create_directories(out);
    auto p = std::make_unique<Process>(App({"tasks", "--answer", answers, "--count", "1"}),
                                       std::map<std::string, std::string>{}, out);
    EXPECT_TRUE(Eventually([&] { return opened() > before; })) << Log();
    return p;
  }

  zel::testing::TempDir tmp_{"zel-e2e-faults"};
  const fs::path& dir_ = tmp_.Path();
  const fs::path logFile_ = dir_ / "logs" / "zela.log";
  zel::testing::AgentPorts ports_;
  std::unique_ptr<Process> sim_;
  std::map<std::string, std::string> env_;
  int agents_ = 0;
  int commands_ = 0;
};

// ---- the authorization service fails for a while ----

enum class AuthFault { kUnavailable, kGarbage, kSilent };

struct AuthFaultCase {
  std::string name;
  AuthFault fault;
  std::vector<std::string> simOptions;
  size_t registrationRequests;  // at least this many before one succeeds
  friend void PrintTo(const AuthFaultCase& c, std::ostream* os) { *os << c.name; }
};

class AuthorizationFaultTest : public AgentUnderFaultTest,
                               public ::testing::WithParamInterface<AuthFaultCase> {};

// The agent registers once the service answers again, exactly once, and uses the identity the
// service gave it.
TEST_P(AuthorizationFaultTest, AgentRegistersOnceTheServiceRecovers) {
  const auto& c = GetParam();
  std::vector<std::string> options = {"--connection-ttl", "60", "--next-connection", "1"};
  options.insert(options.end(), c.simOptions.begin(), c.simOptions.end());
  ASSERT_NO_FATAL_FAILURE(StartSim(options));

  // Nothing answers: the service sits behind a relay that holds every byte until the agent's
  // first attempt has given up.
  std::unique_ptr<zel::testing::TcpRelay> relay;
  if (c.fault == AuthFault::kSilent) {
    const std::string url = env_["ZEL_REG_HOST"];
    const int authPort = std::stoi(url.substr(url.rfind(':') + 1));
    relay = std::make_unique<zel::testing::TcpRelay>(authPort);
    relay->Freeze(true);
    env_["ZEL_REG_HOST"] = "https://127.0.0.1:" + std::to_string(relay->Port());
  }

  auto agent = StartAgent();
  if (relay) {
    // The registration jitter is up to 30 s; the TLS handshake then times out after 10 s.
    ASSERT_TRUE(
        Eventually([&] { return Count("/api/v1/registration: attempt 1 failed") > 0; }, 90s))
        << Log();
    EXPECT_GE(relay->Accepted(), 1);
    relay->Cut();
    relay->Freeze(false);
  }
  ASSERT_TRUE(Eventually([&] { return Count("Успешное подключение к облаку") > 0; }, 150s))
      << Log();

  EXPECT_GE(Count("Регистрация агента:"), c.registrationRequests);
  EXPECT_EQ(Count("Регистрация успешна."), 1u);
  const auto agents = RegisteredAgents();
  ASSERT_EQ(agents.size(), 1u) << Process::ReadFile(dir_ / "sim" / "agents.json");
  // The identity the service acknowledged is the one the agent speaks with on the broker.
  EXPECT_TRUE(Eventually([&] { return Sent("agent:" + agents[0]) > 0; })) << Messages();
  StopAgent(*agent);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AuthorizationFaultTest,
    ::testing::Values(
        // One whole registration (the first try and its five retries) and two more requests.
        AuthFaultCase{"Unavailable",
                      AuthFault::kUnavailable,
                      {"--fail", "unavailable", "--fail-count", "8"},
                      2},
        AuthFaultCase{
            "Garbage", AuthFault::kGarbage, {"--fail", "bad-json", "--fail-count", "1"}, 2},
        AuthFaultCase{"Silent", AuthFault::kSilent, {}, 1}),
    [](const ::testing::TestParamInfo<AuthFaultCase>& info) { return info.param.name; });

// ---- the agent killed in the middle of a configuration task ----

// The application put the task off (PENDING); the agent is killed before the application asks
// for it again. After the restart the task is still there and comes down with the same id and
// configuration when the application asks, and its answer reaches the platform task.
TEST_F(AgentUnderFaultTest, TaskPutOffSurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "120", "--next-connection", "1"}));
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 90s)) << Log();
  const std::string appID = RegisterApplication();
  ASSERT_FALSE(appID.empty());

  auto stream = OpenTaskStream("PENDING");
  std::ofstream(dir_ / "pos.json") << R"({"kkt_port":"/dev/ttyUSB0"})";
  const std::string taskID = SendTask({"import", (dir_ / "pos.json").string(), "--app", appID});
  ASSERT_FALSE(taskID.empty());
  ASSERT_EQ(stream->Wait(60s), 0) << stream->Stderr();
  const std::string first = stream->Stdout();
  EXPECT_NE(first.find("kkt_port"), std::string::npos) << first;
  ASSERT_TRUE(Eventually([&] { return Count("Отложенное задание") > 0; })) << Log();
  ASSERT_TRUE(Eventually([&] {
    auto s = StatusesOf(taskID);
    return std::find(s.begin(), s.end(), "done") != s.end();
  }));

  agent->Signal(SIGKILL);
  ASSERT_EQ(agent->Wait(30s), 128 + SIGKILL);
  const auto before = StatusesOf(taskID);
  EXPECT_EQ(before, (std::vector<std::string>{"accepted", "executing", "done"}));

  // The application keeps its session across the agent's restart. Its answer waits for the
  // window: a status made while no window is open does not reach the platform.
  const size_t windows = Sent("/connection_init");
  agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/connection_init") > windows; }, 90s)) << Log();
  stream = OpenTaskStream("DONE");
  ASSERT_TRUE(Run(App({"pending"})));
  ASSERT_EQ(stream->Wait(60s), 0) << stream->Stderr();
  const std::string again = stream->Stdout();
  EXPECT_EQ(Field(again, "task_id"), Field(first, "task_id")) << first << again;
  EXPECT_NE(again.find("kkt_port"), std::string::npos) << again;
  // The answer reaches the platform task, and nothing stays parked.
  ASSERT_TRUE(Eventually([&] { return StatusesOf(taskID).size() > before.size(); }, 60s))
      << Messages();
  EXPECT_EQ(StatusesOf(taskID).back(), "executing");
  stream = OpenTaskStream("DONE");
  EXPECT_FALSE(Run(App({"pending"})));
  stream->Signal(SIGTERM);
  StopAgent(*agent);
}

// The task was delivered and reported delivered, but the application (stopped) has not answered
// it when the agent is killed. After the restart the task is still stored, and it reaches the
// application again, with the same id, as soon as the application opens its task stream; its
// answer reaches the platform task.
TEST_F(AgentUnderFaultTest, TaskInDeliverySurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "120", "--next-connection", "1"}));
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 90s)) << Log();
  const std::string appID = RegisterApplication();
  ASSERT_FALSE(appID.empty());

  auto stream = OpenTaskStream("DONE");
  stream->Signal(SIGSTOP);
  std::ofstream(dir_ / "pos.json") << R"({"kkt_port":"/dev/ttyUSB0"})";
  const std::string taskID = SendTask({"import", (dir_ / "pos.json").string(), "--app", appID});
  ASSERT_FALSE(taskID.empty());
  ASSERT_TRUE(Eventually([&] {
    auto s = StatusesOf(taskID);
    return std::find(s.begin(), s.end(), "done") != s.end();
  }));
  agent->Signal(SIGKILL);
  ASSERT_EQ(agent->Wait(30s), 128 + SIGKILL);
  // Whatever the application makes of the stream's remains, its answer is lost with the agent.
  stream->Signal(SIGCONT);
  (void)stream->Wait(60s);
  const std::string first = stream->Stdout();
  const auto before = StatusesOf(taskID);

  const size_t windows = Sent("/connection_init");
  agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/connection_init") > windows; }, 90s)) << Log();
  stream = OpenTaskStream("DONE");
  ASSERT_EQ(stream->Wait(60s), 0) << stream->Stderr();
  const std::string again = stream->Stdout();
  EXPECT_NE(again.find("kkt_port"), std::string::npos) << again;
  if (!first.empty()) {
    EXPECT_EQ(Field(again, "task_id"), Field(first, "task_id")) << first << again;
  }
  EXPECT_TRUE(Eventually([&] { return StatusesOf(taskID).size() > before.size(); }, 60s))
      << Messages();
  EXPECT_EQ(StatusesOf(taskID).back(), "executing");
  StopAgent(*agent);
}

// The application answers while no window is open: the answer waits in the agent (in its store)
// and reaches the platform at the next window.
TEST_F(AgentUnderFaultTest, AnAnswerMadeBetweenWindowsReachesThePlatformAtTheNextWindow) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "20", "--next-connection", "30"}));
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 180s)) << Log();
  const std::string appID = RegisterApplication();
  ASSERT_FALSE(appID.empty());

  auto stream = OpenTaskStream("DONE");
  // The application is stopped for as short a time as may be: the agent's server ends a stream
  // whose client leaves its pings unanswered (after two minutes). So the task goes out while a
  // window is open, and usually comes down at once.
  ASSERT_TRUE(Eventually([&] { return WindowOpen(); }, 120s)) << Log();
  stream->Signal(SIGSTOP);
  // One task only: the application takes the first that comes down its stream, and the answer
  // followed below must be this task's. Should the window close before the task is through, the
  // broker keeps it for the agent's session and it comes down in the next window.
  std::ofstream(dir_ / "pos.json") << R"({"kkt_port":"/dev/ttyUSB0"})";
  std::string taskID;
  ASSERT_TRUE(Eventually(
      [&] {
        taskID = SendTask({"import", (dir_ / "pos.json").string(), "--app", appID});
        return !taskID.empty();
      },
      120s));
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = StatusesOf(taskID);
        return std::find(s.begin(), s.end(), "done") != s.end();
      },
      180s))
      << Messages();
  // The window closes; then the application answers.
  const size_t closed = Count("Остановка слушателя сообщений от облака");
  ASSERT_TRUE(Eventually([&] { return Count("Остановка слушателя сообщений от облака") > closed; },
                         60s));
  const size_t windows = Sent("/connection_init");
  const auto before = StatusesOf(taskID);
  stream->Signal(SIGCONT);
  ASSERT_EQ(stream->Wait(60s), 0) << stream->Stderr();
  // Answered in the gap: no window has opened since.
  EXPECT_EQ(Sent("/connection_init"), windows) << "the answer came too late to show anything";
  // It goes out first thing in the next window, before that window's own notice.
  ASSERT_TRUE(Eventually([&] { return StatusesOf(taskID).size() > before.size(); }, 90s))
      << Messages();
  EXPECT_TRUE(Eventually([&] { return Sent("/connection_init") > windows; }, 30s));
  EXPECT_EQ(StatusesOf(taskID).back(), "executing");
  StopAgent(*agent);
}

// The platform sends a request while the agent's connection is down (between windows): the broker
// keeps it for the agent's persistent session, and the agent answers it in its next window.
TEST_F(AgentUnderFaultTest, ARequestSentWhileTheAgentIsAwayIsAnsweredInItsNextWindow) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "20", "--next-connection", "20"}));
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 180s)) << Log();
  const size_t closed = Count("Остановка слушателя сообщений от облака");
  ASSERT_TRUE(Eventually([&] { return Count("Остановка слушателя сообщений от облака") > closed; },
                         60s));
  const size_t windows = Sent("/connection_init");
  const std::string taskID = SendTask({"export"});
  ASSERT_FALSE(taskID.empty());
  ASSERT_TRUE(Eventually([&] {
    auto s = StatusesOf(taskID);
    return std::find(s.begin(), s.end(), "done") != s.end();
  }, 90s)) << Messages();
  EXPECT_GT(Sent("/connection_init"), windows);
  EXPECT_EQ(StatusesOf(taskID).front(), "accepted");
  StopAgent(*agent);
}

// The platform answers the agent's own registration with an error of its own: the agent goes on
// asking and registers once the platform answers properly.
TEST_F(AgentUnderFaultTest, ARegistrationRefusedAsAWholeIsAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "120", "--next-connection", "1",
                                    "--mqtt-fail", "top-error", "--mqtt-fail-count", "1",
                                    "--mqtt-fail-on", "register_app"}));
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Count("Общая ошибка регистрации приложения") > 0; }, 120s))
      << Log();
  ASSERT_TRUE(Eventually([&] { return Sent("/report") > 0; }, 120s)) << Log();
  EXPECT_GE(FromAgent("/register_app"), 2u);
  StopAgent(*agent);
}

// ---- the log folder turns read-only ----

// Whether this process may give a child a mount namespace of its own (root with CAP_SYS_ADMIN).
bool CanUseMountNamespaces() {
  zel::testing::TempDir probe("zel-e2e-mntns");
  fs::create_directories(probe.Path() / "out");
  Process p({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}, {},
            probe.Path() / "out");
  auto status = p.Wait(30s);
  return status && *status == 0;
}

// The folder of the log is remounted read-only under the running agent (in a mount namespace of
// its own, so nothing outside the test changes). The log can no longer be rotated; the agent
// goes on serving its applications, its updater and its connection windows, and logs again once
// the folder is writable.
TEST_F(AgentUnderFaultTest, ReadOnlyLogFolderLeavesTheAgentServing) {
  if (!CanUseMountNamespaces())
    GTEST_SKIP() << "needs root with CAP_SYS_ADMIN for a mount namespace";
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "2", "--next-connection", "1"}));
  // A log of 1 MiB at most, already most of the way there: the agent's own lines soon need a
  // new file in the folder.
  const fs::path logs = logFile_.parent_path();
  fs::create_directories(logs);
  {
    std::ofstream filler(logFile_);
    const std::string line = R"({"level":"debug","msg":"filler"})"
                             "\n";
    for (size_t n = 0; n < (1024 - 512) * 1024 / line.size(); ++n) filler << line;
  }
  auto agent = StartAgent({"/usr/bin/unshare", "--mount", "--propagation", "private"},
                          {{"ZELA_LOG_DEPTH_IN_MB", "1"}});
  ASSERT_TRUE(Eventually([&] { return Count("Успешное подключение к облаку") > 0; }, 90s)) << Log();
  ASSERT_TRUE(Run(App({"connect", "--uid", "pos-faults", "--version", "1.0.0"})));
  auto inAgent = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/nsenter", "-t", std::to_string(agent->Pid()), "-m"});
    return Run(std::move(command), 30s).has_value();
  };
  ASSERT_TRUE(inAgent({"mount", "--bind", "-o", "ro", logs.string(), logs.string()}));
  for (const auto& e : fs::directory_iterator(logs))
    ASSERT_EQ(e.path(), logFile_) << "rotated before the folder became read-only";

  // Pings fill the log until it must be moved aside, which the folder now refuses.
  const std::string refused = "logger: could not write event";
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Run(App({"ping", "2000"}));
        return agent->Stderr().find(refused) != std::string::npos;
      },
      120s));
  EXPECT_NE(agent->Stderr().find("Read-only file system"), std::string::npos);
  const size_t failures = CountIn(agent->Stderr(), refused);

  // Still serving: the applications' and the updater's calls, and the windows.
  EXPECT_TRUE(Run(App({"ping", "3"})));
  EXPECT_TRUE(Updater({"ping", "3"}));
  EXPECT_TRUE(Updater({"info"}));
  const size_t windows = Sent("/connection_init");
  EXPECT_TRUE(Eventually([&] { return Sent("/connection_init") >= windows + 2; }, 60s))
      << Messages();
  EXPECT_GT(CountIn(agent->Stderr(), refused), failures);

  // Writable again: the full file is moved aside and the agent logs into a new one.
  ASSERT_TRUE(inAgent({"umount", logs.string()}));
  auto movedAside = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(logs)) n += e.path() != logFile_;
    return n;
  };
  EXPECT_TRUE(Eventually(
      [&] { return movedAside() > 0 && Count("Успешное подключение к облаку") > 0; }, 60s))
      << Log();
  StopAgent(*agent);
}

// ---- the wall clock moves ----

// libfaketime's library for threaded programs, when it is installed.
std::optional<fs::path> FakeTimeLibrary() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    fs::path lib = e.path() / "faketime" / "libfaketimeMT.so.1";
    if (fs::exists(lib, ec)) return lib;
  }
  return std::nullopt;
}

// The local time of the agent's last log line, as seconds since the epoch.
std::optional<std::time_t> LastLogTime(const std::string& log) {
  std::smatch m;
  const std::regex time(R"re("time":"(\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d))re");
  std::optional<std::time_t> last;
  for (std::sregex_iterator it(log.begin(), log.end(), time), end; it != end; ++it) {
    std::tm tm{};
    tm.tm_year = std::stoi((*it)[1]) - 1900;
    tm.tm_mon = std::stoi((*it)[2]) - 1;
    tm.tm_mday = std::stoi((*it)[3]);
    tm.tm_hour = std::stoi((*it)[4]);
    tm.tm_min = std::stoi((*it)[5]);
    tm.tm_sec = std::stoi((*it)[6]);
    tm.tm_isdst = -1;
    last = std::mktime(&tm);
  }
  return last;
}

// The agent's wall clock (and only the agent's) is set an hour back, then an hour ahead, then
// right, while it runs: its windows keep their lengths and keep coming, and its token, which
// lives by the platform's clock, is not replaced because the agent's clock moved.
TEST_F(AgentUnderFaultTest, WallClockMovedAnHourBackAndForth) {
  const auto library = FakeTimeLibrary();
  if (!library) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
  ASSERT_NO_FATAL_FAILURE(StartSim({"--connection-ttl", "3", "--next-connection", "1"}));
  const fs::path offset = dir_ / "faketime";
  auto setOffset = [&](const std::string& spec) {
    std::ofstream(dir_ / "faketime.tmp") << spec << "\n";
    fs::rename(dir_ / "faketime.tmp", offset);
  };
  setOffset("+0");
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto agent = StartAgent(
      {}, {{"LD_PRELOAD", library->string()},
           {"FAKETIME_TIMESTAMP_FILE", offset.string()},
           {"FAKETIME_NO_CACHE", "1"},
           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
           // The preloaded library comes before the sanitizer's runtime.
           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  ASSERT_TRUE(Eventually([&] { return Count("Успешное подключение к облаку") > 0; }, 90s))
      << Log() << agent->Stderr();

  struct Step {
    std::string spec;
    long skew;  // seconds the agent's clock is ahead of the real one
  };
  for (const Step& step : {Step{"-1h", -3600}, Step{"+1h", 3600}, Step{"+0", 0}}) {
    SCOPED_TRACE(step.spec);
    const size_t connections = Count("Успешное подключение к облаку");
    const size_t refreshes = Count("Обновление успешно.");
    setOffset(step.spec);
    // The log shows the agent's moved clock.
    ASSERT_TRUE(Eventually([&] {
      auto t = LastLogTime(Log());
      return t && std::abs(*t - std::time(nullptr) - step.skew) < 120;
    }));
    // Windows keep opening and closing on time whichever way the clock went.
    EXPECT_TRUE(
        Eventually([&] { return Count("Успешное подключение к облаку") > connections; }, 60s))
        << Log();
    // The token has the same time left by the platform's clock: nothing to refresh, and no
    // refresh at every window once the agent's clock is past the token's "exp".
    EXPECT_EQ(Count("Обновление успешно."), refreshes) << Log();
  }
  StopAgent(*agent);
}

}  // namespace
}  // namespace zel
