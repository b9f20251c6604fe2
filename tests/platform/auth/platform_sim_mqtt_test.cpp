// The simulator binary's MQTT side with a client in the agent's place on its broker: the answers
// on the wire, the record of the conversation, the send command and the failure options.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/record.h"
#include "foundation/version.h"
#include "platform/auth/mqtt_peer.h"
#include "platform/auth/simulator_process.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/payloads.h"
#include "platform/mqtt/topics.h"
#include "support/capture_log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel::platform_sim {
namespace {

namespace mq = zel::platform::mqtt;
using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::MqttPeer;
using zel::testing::Process;
using zel::testing::Simulator;
using zel::testing::TempDir;

constexpr std::string_view kAgent = "A1";

std::string Notice(const std::string& appuid, const std::string& externalID) {
  return ToJsonText(mq::MakeAppConnectionInitRequest(
      {mq::MakeApplicationConnectionInit(appuid, std::string(kAgentAppName),
                                         std::string(kAgentVersion), {})},
      std::string(kAgentVersion), "+03:00", externalID));
}

std::vector<Json> RecordedLines(const std::filesystem::path& stateDir) {
  std::vector<Json> lines;
  std::istringstream in(Process::ReadFile(stateDir / "messages.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

struct SendResult {
  int status = -1;
  std::string out, err;
};

SendResult RunSend(const std::filesystem::path& outDir, std::vector<std::string> args) {
  std::filesystem::create_directories(outDir);
  std::vector<std::string> argv = {ZEL_PLATFORM_SIM, "send"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process proc(argv, {}, outDir);
  auto status = proc.Wait(60s);
  return {status.value_or(-1), proc.Stdout(), proc.Stderr()};
}

TEST(PlatformSimMqtt, AnswersRegistrationVerificationAndNoticesAndRecordsThem) {
  TempDir dir("zel-sim-mqtt");
  const auto state = dir.Path() / "state";
  Simulator sim(state, {});
  MqttPeer agent(sim.MqttURL(), sim.CAFile(), "agent-A1",
                 mq::FormatTopic("external/agent:{}/#", kAgent));

  agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                ToJsonText(mq::MakeAppRegRequest("temp_agent", std::string(kAgentAppName),
                                                 std::string(kAgentVersion))));
  ASSERT_TRUE(agent.WaitFor(1));
  auto m = agent.Messages()[0];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.management/register_app");
  auto reg = mq::DecodePayload<mq::AppRegResponse>(m.payload);
  ASSERT_TRUE(reg) << m.payload;
  ASSERT_EQ(reg->Result.size(), 1u) << m.payload;
  const std::string id = reg->Result[0].ID;
  EXPECT_EQ(m.payload,
            fmt::format(R"({{"result":[{{"temporary_id":"temp_agent","id":"{}"}}]}})", id));

  agent.Publish(mq::kOutVerifyApp.Name(kAgent),
                ToJsonText(mq::MakeAppVerifyRequest(id, std::string(kAgent))));
  ASSERT_TRUE(agent.WaitFor(2));
  m = agent.Messages()[1];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.management/verify_app");
  EXPECT_EQ(m.payload, fmt::format(R"({{"result":[{{"application":"{}"}}]}})", id));

  agent.Publish(mq::kOutConnectionInit.Name(kAgent), Notice(id, "e-init"));
  agent.Publish(mq::kOutConnectionStop.Name(kAgent), Notice(id, "e-stop"));
  ASSERT_TRUE(agent.WaitFor(4));
  m = agent.Messages()[2];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.update/connection_init");
  EXPECT_EQ(m.payload,
            fmt::format(R"({{"result":[{{"appuid":"{}"}}],"external_id":"e-init"}})", id));
  m = agent.Messages()[3];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.update/connection_stop");
  EXPECT_EQ(m.payload,
            fmt::format(R"({{"result":[{{"appuid":"{}"}}],"external_id":"e-stop"}})", id));

  // A report gets no answer but is recorded like everything else, in order.
  agent.Publish(mq::kOutDynamic.Name(kAgent), R"({"request_data":{"cpu_load":3}})");
  ASSERT_TRUE(Eventually([&] { return RecordedLines(state).size() >= 9; }));
  const auto lines = RecordedLines(state);
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"from_agent", mq::kOutRegisterApp.Name(kAgent)},
      {"to_agent", mq::kInRegisterApp.Name(kAgent)},
      {"from_agent", mq::kOutVerifyApp.Name(kAgent)},
      {"to_agent", mq::kInVerifyApp.Name(kAgent)},
      {"from_agent", mq::kOutConnectionInit.Name(kAgent)},
      {"to_agent", mq::kInConnectionInit.Name(kAgent)},
      {"from_agent", mq::kOutConnectionStop.Name(kAgent)},
      {"to_agent", mq::kInConnectionStop.Name(kAgent)},
      {"from_agent", mq::kOutDynamic.Name(kAgent)},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i]["dir"], expected[i].first) << i;
    EXPECT_EQ(lines[i]["topic"], expected[i].second) << i;
    EXPECT_TRUE(lines[i].contains("time")) << i;
  }
  EXPECT_EQ(lines[1]["payload"]["result"][0]["id"], id);
  EXPECT_EQ(lines[8]["payload"]["request_data"]["cpu_load"], 3);
  // Someone watching sees the conversation too.
  EXPECT_TRUE(Eventually([&] {
    return sim.Proc().Stderr().find("got  " + mq::kOutRegisterApp.Name(kAgent)) !=
           std::string::npos;
  }));
}

TEST(PlatformSimMqtt, SendPutsTasksOnTheAgentsTopics) {
  TempDir dir("zel-sim-send");
  const auto state = dir.Path() / "state";
  Simulator sim(state, {"--quiet"});
  MqttPeer agent(sim.MqttURL(), sim.CAFile(), "agent-A1",
                 mq::FormatTopic("external/agent:{}/#", kAgent));

  // No agent has talked yet: nobody to send to unless named.
  auto none = RunSend(dir.Path() / "s0", {"export", "--state-dir", state.string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no agent has talked"), std::string::npos) << none.err;

  agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                ToJsonText(mq::MakeAppRegRequest("temp_agent", std::string(kAgentAppName),
                                                 std::string(kAgentVersion))));
  ASSERT_TRUE(agent.WaitFor(1));
  const std::string own =
      mq::DecodePayload<mq::AppRegResponse>(agent.Messages()[0].payload)->Result.at(0).ID;

  // Export for the agent that talked last and its own application, with a fresh task id.
  auto sent = RunSend(dir.Path() / "s1", {"export", "--state-dir", state.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(sent.out.size(), 37u) << sent.out;  // a UUID and a newline
  const std::string taskID = sent.out.substr(0, 36);
  ASSERT_TRUE(agent.WaitFor(2));
  auto m = agent.Messages()[1];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.config/config_export");
  EXPECT_EQ(m.payload,
            fmt::format(R"({{"type":"config_export","task":"{}","appuid":"{}"}})", taskID, own));
  auto request = mq::DecodePayload<mq::TaskRequest>(m.payload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->TaskID, taskID);

  // Import of a file, with everything named.
  const auto config = dir.Path() / "config.json";
  { std::ofstream(config) << R"({"settings":{"log_level":{"value":"info"}}})"; }
  sent = RunSend(dir.Path() / "s2", {"import", config.string(), "--state-dir", state.string(),
                                     "--agent", "A1", "--app", "app-7", "--task-id", "task-7"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "task-7\n");
  ASSERT_TRUE(agent.WaitFor(3));
  m = agent.Messages()[2];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.config/config_import");
  EXPECT_EQ(
      m.payload,
      R"({"type":"config_import","task":"task-7","appuid":"app-7","params":{"settings":{"log_level":{"value":"info"}}}})");

  // The platform's record has the tasks as sent to the agent.
  ASSERT_TRUE(Eventually([&] { return RecordedLines(state).size() >= 4; }));
  auto lines = RecordedLines(state);
  EXPECT_EQ(lines[2]["dir"], "to_agent");
  EXPECT_EQ(lines[2]["payload"]["task"], taskID);
  EXPECT_EQ(lines[3]["payload"]["task"], "task-7");

  // Orders that cannot go out.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"ImportWithoutFile", {"import"}, "import needs a FILE"},
      {"ExportWithFile", {"export", config.string()}, "export takes no FILE"},
      {"UnknownTask", {"reboot"}, "unknown task"},
      {"MissingFile", {"import", (dir.Path() / "nothing.json").string()}, "cannot read"},
      {"AgentThatCannotBeATopic", {"export", "--agent", "A/1"}, "topic"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--state-dir", state.string()});
    auto r = RunSend(dir.Path() / ("bad" + std::to_string(n++)), args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_EQ(agent.Messages().size(), 3u);
}

TEST(PlatformSimMqtt, SendNeedsARunningSimulator) {
  TempDir dir("zel-sim-send");
  const auto state = dir.Path() / "state";
  { Simulator sim(state, {"--quiet"}); }
  auto r = RunSend(dir.Path() / "s", {"export", "--agent", "A1", "--state-dir", state.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no running simulator"), std::string::npos) << r.err;
}

TEST(PlatformSimMqtt, FailureOptionsShapeTheAnswers) {
  // Two registrations, then a notice that is always answered: once its answer is in, every
  // registration answer that will ever come has come.
  using Check = std::function<void(const std::vector<std::string>& answers)>;
  auto normal = [](const std::string& payload, const std::string& temporaryID) {
    auto r = mq::DecodePayload<mq::AppRegResponse>(payload);
    return r && r->Result.size() == 1 && r->Result[0].TemporaryID == temporaryID &&
           r->Result[0].ID.size() == 36 && r->Result[0].Error.empty();
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Check check;
  };
  const Case cases[] = {
      {"DuplicateOnce",
       {"--mqtt-fail", "duplicate", "--mqtt-fail-count", "1", "--mqtt-fail-on", "register_app"},
       [&](const std::vector<std::string>& a) {
         ASSERT_EQ(a.size(), 3u);
         EXPECT_EQ(a[0], a[1]);
         EXPECT_TRUE(normal(a[0], "temp_1")) << a[0];
         EXPECT_TRUE(normal(a[2], "temp_2")) << a[2];
       }},
      {"SilenceOnce",
       {"--mqtt-fail", "silence", "--mqtt-fail-count", "1", "--mqtt-fail-on", "register_app"},
       [&](const std::vector<std::string>& a) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_TRUE(normal(a[0], "temp_2")) << a[0];
       }},
      {"BadJson",
       {"--mqtt-fail", "bad-json", "--mqtt-fail-on", "register_app,verify_app"},
       [&](const std::vector<std::string>& a) {
         ASSERT_EQ(a.size(), 2u);
         for (const auto& p : a) EXPECT_FALSE(mq::ParseBoundedJson(p)) << p;
       }},
      {"AppError",
       {"--mqtt-fail", "app-error", "--mqtt-fail-on", "register_app"},
       [&](const std::vector<std::string>& a) {
         ASSERT_EQ(a.size(), 2u);
         EXPECT_EQ(
             a[0],
             R"({"result":[{"temporary_id":"temp_1","error":"simulated platform failure"}]})");
       }},
      {"TopErrorOnVerificationOnly",
       {"--mqtt-fail", "top-error", "--mqtt-fail-on", "verify_app"},
       [&](const std::vector<std::string>& a) {
         ASSERT_EQ(a.size(), 2u);
         EXPECT_TRUE(normal(a[0], "temp_1")) << a[0];
       }},
      {"RefusedApplications",
       {"--refuse-app", "Kassa", "--refuse-app", "temp_2"},
       [&](const std::vector<std::string>& a) {
         ASSERT_EQ(a.size(), 2u);
         EXPECT_EQ(
             a[0],
             R"({"result":[{"temporary_id":"temp_1","error":"application refused by the platform"}]})");
         EXPECT_EQ(
             a[1],
             R"({"result":[{"temporary_id":"temp_2","error":"application refused by the platform"}]})");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zel-sim-mfail");
    auto args = c.args;
    args.push_back("--quiet");
    Simulator sim(dir.Path() / ("state" + std::to_string(n++)), args);
    MqttPeer agent(sim.MqttURL(), sim.CAFile(), "agent-A1",
                   mq::FormatTopic("external/agent:{}/#", kAgent));
    agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                  ToJsonText(mq::MakeAppRegRequest("temp_1", "Kassa", "1.0")));
    agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                  ToJsonText(mq::MakeAppRegRequest("temp_2", "Till", "1.0")));
    agent.Publish(mq::kOutConnectionInit.Name(kAgent), Notice("x", "end"));
    const auto endTopic = mq::kInConnectionInit.Name(kAgent);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& msg : agent.Messages())
        if (msg.topic == endTopic) return true;
      return false;
    }));
    std::vector<std::string> answers;
    for (const auto& msg : agent.Messages())
      if (msg.topic == mq::kInRegisterApp.Name(kAgent)) answers.push_back(msg.payload);
    c.check(answers);
  }
}

TEST(PlatformSimMqtt, BadMqttOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--mqtt-fail", "sometimes"}, "unknown MQTT failure mode"},
      {{"--mqtt-fail", "silence", "--mqtt-fail-on", "register"}, "unknown answer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir dir("zel-sim-bad");
    std::vector<std::string> argv = {ZEL_PLATFORM_SIM, "--state-dir",
                                     (dir.Path() / ("s" + std::to_string(n++))).string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process proc(argv, {}, dir.Path());
    auto status = proc.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(proc.Stderr().find(c.error), std::string::npos) << proc.Stderr();
  }
}

}  // namespace
}  // namespace zel::platform_sim
