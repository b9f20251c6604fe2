// The simulator binary's MQTT side with a client in the agent's place on its broker: the answers
// on the wire, the record of the conversation, the send command and the failure options.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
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
#include "platform_sim/windows.h"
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

// The agent id behind the topics in the tests that don't register with the authorization service;
// the others use the id granted to them.
constexpr std::string_view kAgent = "A1";

// One body serves both the init and the stop notice: the topic alone tells them apart. The
// external id comes back in the answer, so a test can match an answer to its notice.
std::string Notice(const std::string& appuid, const std::string& externalID) {
  return ToJsonText(mq::MakeAppConnectionInitRequest(
      {mq::MakeApplicationConnectionInit(appuid, std::string(kAgentAppName),
                                         std::string(kAgentVersion), {})},
      std::string(kAgentVersion), "+03:00", externalID));
}

// Parses the record afresh on every call, one JSON document a line, so it can be polled inside
// Eventually while the simulator is still appending.
std::vector<Json> RecordedLines(const std::filesystem::path& stateDir) {
  std::vector<Json> lines;
  std::istringstream in(Process::ReadFile(stateDir / "messages.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// A status of -1 means that no exit status came within the wait, so it can't pass for the 0 or 1
// the tests expect.
struct SendResult {
  int status = -1;
  std::string out, err;
};

// Runs `send` to its end and returns what it printed. Callers pass a separate directory for each
// run, which keeps the output of one run apart from that of the next. The first element of args is
// the task, as in `send export --state-dir ...`.
SendResult RunSend(const std::filesystem::path& outDir, std::vector<std::string> args) {
  std::filesystem::create_directories(outDir);
  std::vector<std::string> argv = {ZEL_PLATFORM_SIM, "send"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process proc(argv, {}, outDir);
  auto status = proc.Wait(60s);
  return {status.value_or(-1), proc.Stdout(), proc.Stderr()};
}

// The client waits for each expected count before it looks at a message, so indices are fixed: 0
// is the registration answer, 1 the verification answer, 2 and 3 the answers to the notices.
TEST(PlatformSimMqtt, AnswersRegistrationVerificationAndNoticesAndRecordsThem) {
  TempDir dir("zel-sim-mqtt");
  const auto state = dir.Path() / "state";
  Simulator sim(state, {});
  // The filter covers every service's topics toward A1 but not the client's own requests, and the
  // counts given to WaitFor rely on that.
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
  // The simulator chooses this id, so it is read from the answer; the later requests and the
  // expected texts are built from it.
  const std::string id = reg->Result[0].ID;
  // Comparing the whole text also pins the field order and the absence of extra fields. Doubled
  // braces are fmt's way to write a literal brace.
  EXPECT_EQ(m.payload,
            fmt::format(R"({{"result":[{{"temporary_id":"temp_agent","id":"{}"}}]}})", id));

  agent.Publish(mq::kOutVerifyApp.Name(kAgent),
                ToJsonText(mq::MakeAppVerifyRequest(id, std::string(kAgent))));
  ASSERT_TRUE(agent.WaitFor(2));
  m = agent.Messages()[1];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.management/verify_app");
  EXPECT_EQ(m.payload, fmt::format(R"({{"result":[{{"application":"{}"}}]}})", id));

  // Both notices go out without a wait between them, so this also checks that answers come in the
  // order of the requests.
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
  // With no answer to wait for, the record itself is polled. Nine lines are four requests, their
  // four answers and the report.
  ASSERT_TRUE(Eventually([&] { return RecordedLines(state).size() >= 9; }));
  const auto lines = RecordedLines(state);
  ASSERT_EQ(lines.size(), 9u);
  // Each request is followed at once by its answer, even for the two notices published back to
  // back: the first is answered in the record before the second one appears.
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
    // The time differs from run to run, so its presence is all that can be checked.
    EXPECT_TRUE(lines[i].contains("time")) << i;
  }
  EXPECT_EQ(lines[1]["payload"]["result"][0]["id"], id);
  EXPECT_EQ(lines[8]["payload"]["request_data"]["cpu_load"], 3);
  // Someone watching sees the conversation too.
  EXPECT_TRUE(Eventually([&] {
    // This simulator runs without --quiet, and its standard error is polled because the line may
    // be written later than the answer arrives.
    return sim.Proc().Stderr().find("got  " + mq::kOutRegisterApp.Name(kAgent)) !=
           std::string::npos;
  }));
}

// `send` is a separate process that is given nothing but the state directory to find the running
// simulator. The client's message count is the running check: 1 after registration, 2 after the
// export, 3 after the import, and still 3 after the refused orders.
TEST(PlatformSimMqtt, SendPutsTasksOnTheAgentsTopics) {
  TempDir dir("zel-sim-send");
  const auto state = dir.Path() / "state";
  Simulator sim(state, {"--quiet"});
  MqttPeer agent(sim.MqttURL(), sim.CAFile(), "agent-A1",
                 mq::FormatTopic("external/agent:{}/#", kAgent));

  // No agent has talked yet: nobody to send to unless named.
  auto none = RunSend(dir.Path() / "s0", {"export", "--state-dir", state.string()});
  // Connecting and subscribing don't count as talking: the client is already on the broker here
  // but has published nothing.
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no agent has talked"), std::string::npos) << none.err;

  agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                ToJsonText(mq::MakeAppRegRequest("temp_agent", std::string(kAgentAppName),
                                                 std::string(kAgentVersion))));
  ASSERT_TRUE(agent.WaitFor(1));
  // The id the export below has to carry, since that command names no application.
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
  // Besides the exact text, the request must be readable by the decoder in platform/mqtt.
  auto request = mq::DecodePayload<mq::TaskRequest>(m.payload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->TaskID, taskID);

  // Import of a file, with everything named.
  const auto config = dir.Path() / "config.json";
  { std::ofstream(config) << R"({"settings":{"log_level":{"value":"info"}}})"; }
  // With --task-id given, the same id is printed and sent, where the export above got a generated
  // one.
  sent = RunSend(dir.Path() / "s2", {"import", config.string(), "--state-dir", state.string(),
                                     "--agent", "A1", "--app", "app-7", "--task-id", "task-7"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "task-7\n");
  ASSERT_TRUE(agent.WaitFor(3));
  m = agent.Messages()[2];
  EXPECT_EQ(m.topic, "external/agent:A1/svc:plt.config/config_import");
  // The content of the file becomes the value of "params" as JSON, not as a string.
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
  // A slash separates the levels of an MQTT topic, so the agent "A/1" would turn one level into
  // two.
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
    // Every case is pointed at the running simulator, so each fails for its own reason and not for
    // want of one.
    args.insert(args.end(), {"--state-dir", state.string()});
    auto r = RunSend(dir.Path() / ("bad" + std::to_string(n++)), args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
  }
  // The registration answer, the export and the import: none of the refused orders added a
  // message.
  EXPECT_EQ(agent.Messages().size(), 3u);

  // A time-out is a limit of the wait: alone it is refused before anything goes out.
  auto r = RunSend(dir.Path() / "bad-timeout",
                   {"export", "--timeout", "5", "--state-dir", state.string()});
  // Any non-zero status will do here, while the cases above demand exactly 1.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--timeout requires --wait"), std::string::npos) << r.err;
  // With --wait present the pair is complete, so what is refused here is the zero itself.
  r = RunSend(dir.Path() / "bad-timeout2",
              {"export", "--wait", "--timeout", "0", "--state-dir", state.string()});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(agent.Messages().size(), 3u);
}

// An agent registered with the simulator's authorization service, which grants its windows.
std::string RegisterAgent(const Simulator& sim) {
  const std::string url = sim.AuthURL();
  httplib::SSLClient cli("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  cli.set_ca_cert_path(sim.CAFile().c_str());
  cli.enable_server_certificate_verification(true);
  auto res =
      cli.Post("/api/v1/registration", R"({"auid":"temp_1","secret":"s"})", "application/json");
  // GoogleTest's fatal assertions work only in functions returning void, so a failure is thrown
  // instead. The null check comes first because a failed connection leaves no response to read a
  // status from.
  if (!res || res->status != 200) throw std::runtime_error("registration failed");
  // The granted id replaces temp_1 and is the one the agent's topics are built from.
  return Json::parse(res->body).at("auid").get<std::string>();
}

// False when the windows can't be read, when the agent isn't among them and when its window is
// closed. The order matters: at() is reached only once contains() has found the agent.
bool Connected(const std::filesystem::path& state, const std::string& auid) {
  auto windows = ReadWindows(state);
  return windows && windows->contains(auid) && windows->at(auid).connected;
}

// What `send` tells of the agent's window, from never seen to open to closed, and `send --wait`
// following the agent's statuses of its task to the final one.
TEST(PlatformSimMqtt, SendTellsTheAgentsWindowAndWaitsForItsAnswer) {
  TempDir dir("zel-sim-window");
  const auto state = dir.Path() / "state";
  // Windows of 3 s: this agent's first one is over by the time its tasks are answered.
  Simulator sim(state, {"--connection-ttl", "3", "--next-connection", "20"});
  const std::string auid = RegisterAgent(sim);
  // The 20 s and 3 s in the expected line are the two options given above, and temp_1 is what
  // RegisterAgent sent.
  EXPECT_TRUE(Eventually([&] {
    return sim.Proc().Stderr().find("registered agent " + auid +
                                    " (temporary id temp_1), token issued: next connection in "
                                    "20s, open for 3s") != std::string::npos;
  })) << sim.Proc().Stderr();
  const std::vector<std::string> common = {"--agent", auid, "--state-dir", state.string()};
  // Adds the agent and the state directory at the end, so it suits both the short argument lists
  // for RunSend and the full command line built in the loop.
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };

  auto unseen = RunSend(dir.Path() / "s0", args({"export"}));
  // An agent never seen is no error: the order goes out with status 0 and the remark goes to
  // standard error.
  EXPECT_EQ(unseen.status, 0) << unseen.err;
  EXPECT_EQ(unseen.out.size(), 37u) << unseen.out;  // the task id alone, for scripts
  EXPECT_NE(unseen.err.find("has not seen the agent"), std::string::npos) << unseen.err;

  MqttPeer agent(sim.MqttURL(), sim.CAFile(), "agent:" + auid + ":s1",
                 mq::FormatTopic("external/agent:{}/#", auid), "agent:" + auid);
  // The window must be on record before the cases start, since each expects `send` to report it as
  // open.
  ASSERT_TRUE(Eventually([&] { return Connected(state, auid); }));

  struct Case {
    std::string taskID;
    std::vector<std::string> statuses;  // what the agent answers, in order
    std::vector<std::string> extra;
    int status;
    std::string out;
    std::string err;  // part of standard error
  };
  // Builds the agent's status report. Only an error carries a text, and it is in Cyrillic, so the
  // test also shows that non-ASCII text reaches the output of `send` intact.
  auto answer = [](const std::string& task, const std::string& status) {
    Json j{{"type", "status_update"}, {"task", task}, {"status", status}};
    if (status == "error") j["error"] = "нет места";
    return j.dump();
  };
  // Standard output holds the task id and then the final status, if one came. "done" gives 0 and
  // "error" gives 1. "accepted" is not final, so t-silent runs into its 1 s limit: status 1, and
  // the id alone on standard output.
  const Case cases[] = {
      {"t-done", {"accepted", "executing", "done"}, {}, 0, "t-done\ndone\n", "status: executing"},
      {"t-error", {"accepted", "error"}, {}, 1, "t-error\nerror: нет места\n", "status: accepted"},
      {"t-silent", {"accepted"}, {"--timeout", "1"}, 1, "t-silent\n",
       "no final status for task t-silent within 1 s (last status: accepted)"},
  };
  // The number of messages the client will have once the next request is in; it grows by one with
  // each case.
  size_t received = agent.Messages().size() + 1;  // the export sent before it connected is gone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taskID);
    const auto out = dir.Path() / c.taskID;
    std::filesystem::create_directories(out);
    auto argv = args({ZEL_PLATFORM_SIM, "send", "export", "--task-id", c.taskID, "--wait"});
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    // RunSend would block until `send` exits, but here `send` waits for statuses that this thread
    // has yet to publish, so the process is started and left running.
    Process send(argv, {}, out);
    // The request has to arrive before the statuses go out, as the agent can only answer a task it
    // has received.
    ASSERT_TRUE(agent.WaitFor(received));
    EXPECT_EQ(mq::DecodePayload<mq::TaskRequest>(agent.Messages().back().payload)->TaskID,
              c.taskID);
    ++received;
    // Published in the listed order on one connection; the final status comes last, so `send` can
    // report the earlier ones on its way.
    for (const auto& status : c.statuses)
      agent.Publish(mq::kOutConfigExport.Name(auid), answer(c.taskID, status));
    auto exit = send.Wait(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, c.status) << send.Stderr();
    EXPECT_EQ(send.Stdout(), c.out);
    EXPECT_NE(send.Stderr().find("the agent's connection window is open"), std::string::npos)
        << send.Stderr();
    EXPECT_NE(send.Stderr().find(c.err), std::string::npos) << send.Stderr();
  }

  // Its window ends: the next one opens a pause (20 s) after it left.
  const int64_t opened = *ReadWindows(state)->at(auid).connectedAt;
  // Waits out the 3 s of the window, counted in Unix seconds from the recorded connection, so that
  // the client leaves a window that has run its length.
  ASSERT_TRUE(Eventually([&] { return UnixNow() >= opened + 3; }));
  agent.Disconnect();
  // The simulator learns of the disconnection on its own time; a `send` run too early would still
  // find the window open.
  ASSERT_TRUE(Eventually([&] { return !Connected(state, auid); }));
  auto closed = RunSend(dir.Path() / "s1", args({"export"}));
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out.size(), 37u) << closed.out;
  // The clock time can't be known beforehand, so only its shape is matched. A second may turn
  // between the disconnection and this run, which makes 20 s into 19 s.
  const std::regex next(
      R"(window is closed; the next one opens at about \d\d:\d\d:\d\d \(in (19|20) s\): the )"
      R"(request will arrive then \(the broker keeps it\))");
  EXPECT_TRUE(std::regex_search(closed.err, next)) << closed.err;
}

// The simulator's broker keeps a persistent session and what is queued in it across a restart
// of the simulator, as `send` tells the user: a request sent while the agent was away reaches it
// when it comes back, though the simulator stopped meanwhile.
TEST(PlatformSimMqtt, SessionsOutliveARestartOfTheSimulator) {
  TempDir dir("zel-sim-persist");
  const auto state = dir.Path() / "state";
  const std::string filter = mq::FormatTopic("external/agent:{}/#", kAgent);
  std::string taskID;
  {
    // The inner block ends the first simulator before the second starts on the same state
    // directory, which is what carries the session over.
    Simulator sim(state, {"--quiet"});
    // The broker finds a kept session by client id, so both connections use "agent-A1-kept", and
    // both ask for a session that isn't clean: a clean one would discard the subscription and the
    // queue.
    MqttPeer away(sim.MqttURL(), sim.CAFile(), "agent-A1-kept", filter, "", /*cleanSession=*/false);
    // Leaving before the export is sent forces the broker to queue it rather than deliver it at
    // once.
    away.Disconnect();
    auto sent = RunSend(dir.Path() / "s1",
                        {"export", "--agent", std::string(kAgent), "--state-dir", state.string()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    taskID = sent.out.substr(0, 36);
  }
  Simulator sim(state, {"--quiet"});
  MqttPeer back(sim.MqttURL(), sim.CAFile(), "agent-A1-kept", filter, "", /*cleanSession=*/false);
  // Nothing is sent after the restart, so this message can only come from the kept queue.
  ASSERT_TRUE(back.WaitFor(1));
  EXPECT_EQ(back.Messages()[0].topic, "external/agent:A1/svc:plt.config/config_export");
  EXPECT_NE(back.Messages()[0].payload.find(taskID), std::string::npos)
      << back.Messages()[0].payload;
}

TEST(PlatformSimMqtt, SendNeedsARunningSimulator) {
  TempDir dir("zel-sim-send");
  // A simulator is started here and stopped at once, so the directory has been in use but nobody
  // serves it.
  const auto state = dir.Path() / "state";
  { Simulator sim(state, {"--quiet"}); }
  // The agent is named so that the lack of a known agent can't be the reason for the refusal.
  auto r = RunSend(dir.Path() / "s", {"export", "--agent", "A1", "--state-dir", state.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no running simulator"), std::string::npos) << r.err;
}

TEST(PlatformSimMqtt, FailureOptionsShapeTheAnswers) {
  // Two registrations, then a notice that is always answered: once its answer is in, every
  // registration answer that will ever come has come.
  using Check = std::function<void(const std::vector<std::string>& answers)>;
  // A good registration answer: one result that repeats the temporary id, with an id of UUID
  // length and no error.
  auto normal = [](const std::string& payload, const std::string& temporaryID) {
    auto r = mq::DecodePayload<mq::AppRegResponse>(payload);
    return r && r->Result.size() == 1 && r->Result[0].TemporaryID == temporaryID &&
           r->Result[0].ID.size() == 36 && r->Result[0].Error.empty();
  };
  // The check receives the payloads of the registration answers alone, in order of arrival.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Check check;
  };
  const Case cases[] = {
      {"DuplicateOnce",
       {"--mqtt-fail", "duplicate", "--mqtt-fail-count", "1", "--mqtt-fail-on", "register_app"},
       [&](const std::vector<std::string>& a) {
         // Two answers plus one copy. The single failure is spent on temp_1, whose answer comes
         // twice with the same id, and temp_2 is answered once.
         ASSERT_EQ(a.size(), 3u);
         EXPECT_EQ(a[0], a[1]);
         EXPECT_TRUE(normal(a[0], "temp_1")) << a[0];
         EXPECT_TRUE(normal(a[2], "temp_2")) << a[2];
       }},
      {"SilenceOnce",
       {"--mqtt-fail", "silence", "--mqtt-fail-count", "1", "--mqtt-fail-on", "register_app"},
       [&](const std::vector<std::string>& a) {
         // The answer to temp_1 is swallowed and uses up the count, so the only one left belongs
         // to temp_2.
         ASSERT_EQ(a.size(), 1u);
         EXPECT_TRUE(normal(a[0], "temp_2")) << a[0];
       }},
      {"BadJson",
       {"--mqtt-fail", "bad-json", "--mqtt-fail-on", "register_app,verify_app"},
       [&](const std::vector<std::string>& a) {
         // Without --mqtt-fail-count the failure isn't used up: both answers are broken.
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
         // No verification is sent in this test, so a failure limited to verify_app must leave the
         // registrations untouched.
         ASSERT_EQ(a.size(), 2u);
         EXPECT_TRUE(normal(a[0], "temp_1")) << a[0];
       }},
      {"RefusedApplications",
       {"--refuse-app", "Kassa", "--refuse-app", "temp_2"},
       [&](const std::vector<std::string>& a) {
         // The option may be repeated and matches either way: "Kassa" is the name of the first
         // application, "temp_2" the temporary id of the second.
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
    // Each case has its own simulator, so a failure count spent in one case doesn't carry into the
    // next.
    Simulator sim(dir.Path() / ("state" + std::to_string(n++)), args);
    MqttPeer agent(sim.MqttURL(), sim.CAFile(), "agent-A1",
                   mq::FormatTopic("external/agent:{}/#", kAgent));
    agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                  ToJsonText(mq::MakeAppRegRequest("temp_1", "Kassa", "1.0")));
    agent.Publish(mq::kOutRegisterApp.Name(kAgent),
                  ToJsonText(mq::MakeAppRegRequest("temp_2", "Till", "1.0")));
    // The application "x" was never registered; the notice is answered all the same, which makes
    // it usable as an end mark.
    agent.Publish(mq::kOutConnectionInit.Name(kAgent), Notice("x", "end"));
    const auto endTopic = mq::kInConnectionInit.Name(kAgent);
    // The total differs between cases, from two messages to four with the end mark, so the wait is
    // for the topic and not for a count.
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

// Mosquitto names the port before it binds it: a port another process holds (and so accepts
// connections on) is not taken for a started broker. A named port is an error that says so.
TEST(PlatformSimMqtt, ABrokerPortHeldByAnotherProcessIsNamed) {
  TempDir dir("zel-sim-held");
  // The test itself plays the other process: it listens on a port of its own and then orders the
  // simulator to use that port.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname below
  // tells which it was.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening lets connections to the port succeed, so being able to connect is no proof that the
  // broker started.
  ASSERT_EQ(::listen(held, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The address holds the port in network byte order; it is turned to host order before it goes on
  // the command line.
  const int port = ntohs(addr.sin_port);
  Process proc({ZEL_PLATFORM_SIM, "--state-dir", (dir.Path() / "s").string(), "--mqtt-port",
                std::to_string(port)},
               {}, dir.Path());
  // The socket stays open until the simulator has exited; closing it sooner would free the port
  // and let the broker start.
  auto status = proc.Wait(60s);
  ::close(held);
  // The simulator has to give up by itself: no status here means that it was still running after
  // 60 s.
  ASSERT_TRUE(status.has_value()) << proc.Stdout();
  EXPECT_NE(*status, 0);
  EXPECT_NE(proc.Stderr().find(fmt::format("mosquitto could not listen on 127.0.0.1:{}: the port "
                                           "is in use",
                                           port)),
            std::string::npos)
      << proc.Stderr();
}

TEST(PlatformSimMqtt, BadMqttOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first case has an unknown mode, the second a known mode with an unknown answer: "register"
  // isn't taken as short for "register_app".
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
    // A refused option must end the process, where a simulator that accepted it would keep running
    // and leave no status.
    auto status = proc.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(proc.Stderr().find(c.error), std::string::npos) << proc.Stderr();
  }
}

}  // namespace
}  // namespace zel::platform_sim
