// The platform's side of the MQTT conversation in the simulator, on topic and payload text: what
// it answers, in the exact form the agent reads, and how it misbehaves when told to.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/record.h"
#include "foundation/version.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/payloads.h"
#include "platform/mqtt/topics.h"
#include "platform_sim/conversation.h"
#include "platform_sim/message_log.h"
#include "platform_sim/state_file.h"
#include "platform_sim/tasks.h"
#include "support/temp_dir.h"

namespace zel::platform_sim {
namespace {

namespace mq = zel::platform::mqtt;

constexpr std::string_view kAgent = "A1";

std::string RegisterRequest(const std::string& temporaryID, const std::string& name) {
  return ToJsonText(mq::MakeAppRegRequest(temporaryID, name, "1.0"));
}

std::string VerifyRequest(const std::string& id, const std::string& secret) {
  return ToJsonText(mq::MakeAppVerifyRequest(id, secret));
}

std::string Notice(std::vector<std::string> appuids, const std::string& externalID) {
  std::vector<mq::ApplicationConnectionInit> apps;
  for (auto& id : appuids) apps.push_back(mq::MakeApplicationConnectionInit(id, "app", "1.0", {}));
  return ToJsonText(mq::MakeAppConnectionInitRequest(apps, "0.2.2.0", "+03:00", externalID));
}

// A conversation on its own state folder, with helpers that speak for agent A1.
class ConversationTest : public ::testing::Test {
 protected:
  explicit ConversationTest(ConversationSettings settings = {}) : settings_(std::move(settings)) {
    Restart();
  }
  void Restart(std::optional<ConversationSettings> settings = std::nullopt) {
    if (settings) settings_ = *settings;
    platform_ = std::make_unique<Conversation>(settings_, dir_.Path());
    ASSERT_TRUE(platform_->Load());
  }
  std::vector<Outgoing> Send(const mq::OutboundTopic& topic, const std::string& payload,
                             std::string_view auid = kAgent) {
    return platform_->Handle(topic.Name(auid), payload);
  }
  // The one answer to a request; fails the test when there is not exactly one.
  std::string Answer(const mq::OutboundTopic& topic, const std::string& payload) {
    auto out = Send(topic, payload);
    EXPECT_EQ(out.size(), 1u) << payload;
    return out.empty() ? std::string() : out.front().payload;
  }
  // Registers an application and returns its permanent id.
  std::string Registered(const std::string& temporaryID, const std::string& name) {
    auto answer = mq::DecodePayload<mq::AppRegResponse>(
        Answer(mq::kOutRegisterApp, RegisterRequest(temporaryID, name)));
    EXPECT_TRUE(answer && answer->Result.size() == 1);
    return answer && !answer->Result.empty() ? answer->Result[0].ID : std::string();
  }

  zel::testing::TempDir dir_{"zel-sim-conv"};
  ConversationSettings settings_;
  std::unique_ptr<Conversation> platform_;
};

TEST_F(ConversationTest, RegistrationGivesOnePermanentIdPerApplicationKeptAcrossRestarts) {
  auto out = Send(mq::kOutRegisterApp, RegisterRequest("temp_1", std::string(kAgentAppName)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.management/register_app");
  const Json answer = Json::parse(out[0].payload);
  const std::string id = answer["result"][0]["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(out[0].payload,
            fmt::format(R"({{"result":[{{"temporary_id":"temp_1","id":"{}"}}]}})", id));

  // A retried registration is the same application; another temporary id is another one.
  EXPECT_EQ(Registered("temp_1", "whatever"), id);
  const std::string other = Registered("temp_2", "till");
  EXPECT_NE(other, id);
  // Another agent's temporary id of the same text is its own application.
  auto elsewhere = Send(mq::kOutRegisterApp, RegisterRequest("temp_1", "x"), "B2");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].topic, "external/agent:B2/svc:plt.management/register_app");
  EXPECT_EQ(elsewhere[0].payload.find(id), std::string::npos);

  Restart();
  EXPECT_EQ(Registered("temp_1", "x"), id);
  EXPECT_EQ(Registered("temp_2", "x"), other);
  Registry registry(dir_.Path() / "applications.json");
  ASSERT_TRUE(registry.Load());
  EXPECT_EQ(registry.OwnApp("A1"), id);
  EXPECT_EQ(registry.OwnApp("B2"), "");
}

TEST_F(ConversationTest, RegistrationRefusalsAndBadRequests) {
  Restart(ConversationSettings{.refusedApps = {"Kassa", "temp_refused"}});
  struct Case {
    std::string name, payload, answer;
  };
  const Case cases[] = {
      {"RefusedByName", RegisterRequest("temp_1", "Kassa"),
       R"({"result":[{"temporary_id":"temp_1","error":"application refused by the platform"}]})"},
      {"RefusedByTemporaryId", RegisterRequest("temp_refused", "Till"),
       R"({"result":[{"temporary_id":"temp_refused","error":"application refused by the platform"}]})"},
      {"EmptyTemporaryId", RegisterRequest("", "Till"),
       R"({"result":[{"temporary_id":"","error":"temporary_id is missing or invalid"}]})"},
      {"OverlongTemporaryId", RegisterRequest(std::string(300, 't'), "Till"),
       fmt::format(
           R"({{"result":[{{"temporary_id":"{}","error":"temporary_id is missing or invalid"}}]}})",
           std::string(300, 't'))},
      {"NoApplications", R"({"params":{"applications":[]}})",
       R"({"result":[],"error":"no applications in the request"})"},
      {"NullParams", R"({"params":null})",
       R"({"result":[],"error":"no applications in the request"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(mq::kOutRegisterApp, c.payload), c.answer) << c.name;

  // Undecodable requests are refused as a whole, with the reason.
  for (const std::string& bad : std::vector<std::string>{
           "not json", "[1,2]", R"({"params":{"applications":"x"}})", std::string(100, '[')}) {
    auto answer = Json::parse(Answer(mq::kOutRegisterApp, bad));
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid request: ")) << bad;
    EXPECT_EQ(answer["result"], Json::array()) << bad;
  }
}

TEST_F(ConversationTest, VerificationChecksIdAndSecret) {
  Restart(ConversationSettings{.refusedSecrets = {"stolen"}});
  const std::string own = Registered("temp_agent", std::string(kAgentAppName));
  const std::string app = Registered("temp_app", "Till");
  struct Case {
    std::string name, id, secret, error;  // error empty: verified
  };
  const Case cases[] = {
      {"AgentWithItsAUID", own, "A1", ""},
      {"AgentWithAnotherSecret", own, "B2", std::string(kWrongAgentSecret)},
      {"ApplicationWithItsSecret", app, "app-secret", ""},
      {"RefusedSecret", app, "stolen", std::string(kRefusedSecret)},
      {"EmptySecret", app, "", "secret is empty"},
      {"UnknownId", "never-registered", "s", std::string(kUnknownApp)},
      {"EmptyId", "", "s", "id is missing or invalid"},
  };
  for (const auto& c : cases) {
    const std::string expected =
        c.error.empty()
            ? fmt::format(R"({{"result":[{{"application":"{}"}}]}})", c.id)
            : fmt::format(R"({{"result":[{{"application":"{}","error":"{}"}}]}})", c.id, c.error);
    auto out = Send(mq::kOutVerifyApp, VerifyRequest(c.id, c.secret));
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.management/verify_app") << c.name;
    EXPECT_EQ(out[0].payload, expected) << c.name;
    EXPECT_TRUE(mq::DecodePayload<mq::AppVerifyResponse>(out[0].payload)) << c.name;
  }
  // An id registered by one agent is unknown to another.
  auto other = Send(mq::kOutVerifyApp, VerifyRequest(app, "s"), "B2");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].payload.find(kUnknownApp), std::string::npos);
  EXPECT_EQ(Answer(mq::kOutVerifyApp, "{}"),
            R"({"result":[],"error":"no applications in the request"})");
}

TEST_F(ConversationTest, NoticesAreAnsweredWithTheirExternalId) {
  const std::string own = Registered("temp_agent", std::string(kAgentAppName));
  auto out = Send(mq::kOutConnectionInit, Notice({own, "stranger"}, "e-1"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.update/connection_init");
  EXPECT_EQ(out[0].payload,
            fmt::format(R"({{"result":[{{"appuid":"{}"}},{{"appuid":"stranger","error":"{}"}}],)"
                        R"("external_id":"e-1"}})",
                        own, kUnknownApp));
  auto decoded = mq::DecodePayload<mq::AppConnectionInitResponse>(out[0].payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ExternalID, "e-1");

  out = Send(mq::kOutConnectionStop, Notice({}, "e-2"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.update/connection_stop");
  EXPECT_EQ(out[0].payload, R"({"external_id":"e-2"})");

  auto bad = Json::parse(Answer(mq::kOutConnectionStop, "{\"params\": 5}"));
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid request: ")) << bad.dump();
}

TEST_F(ConversationTest, MessagesThatNeedNoAnswer) {
  const std::vector<std::pair<std::string, std::string>> messages = {
      {mq::kOutStatic.Name(kAgent), R"({"request_ids":{},"request_data":{}})"},
      {mq::kOutDynamic.Name(kAgent), "not even json"},
      {mq::kOutConnectionBreak.Name(kAgent), ""},
      {mq::kOutTaskAnswer.Name("plt.config", kAgent, "report"), R"({"status":"done"})"},
      {mq::kOutTaskAnswer.Name("plt.config", kAgent, "config_import"), R"({"status":"accepted"})"},
      // What the platform itself sends, seen again on the broker.
      {mq::kInRegisterApp.Name(kAgent), R"({"result":[]})"},
      // Topics that name no agent, or one that cannot be part of a topic.
      {"external/svc:plt.management/register_app", RegisterRequest("t", "n")},
      {"a/b", "{}"},
      {"external/svc:plt.management/agent:A\x01/register_app", RegisterRequest("t", "n")},
  };
  for (const auto& [topic, payload] : messages)
    EXPECT_TRUE(platform_->Handle(topic, payload).empty()) << topic;
}

TEST_F(ConversationTest, AnsweredExportIsKeptForTheOperator) {
  const auto file = dir_.Path() / "exports" / "A1.json";
  Send(mq::kOutConfigExport, R"({"type":"status_update","task":"t1","status":"accepted"})");
  EXPECT_FALSE(std::filesystem::exists(file));
  Send(
      mq::kOutConfigExport,
      R"({"type":"status_update","task":"t1","status":"done","result":{"settings":{"zela_port":{"value":5050}}}})");
  auto kept = ReadWholeFile(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Json::parse(*kept), Json::parse(R"({"settings":{"zela_port":{"value":5050}}})"));
}

TEST(ConversationFailures, EachModeShapesTheAnswer) {
  const std::string request = RegisterRequest("temp_1", "Till");
  struct Case {
    std::string name;
    MqttFailureMode mode;
    // Expected payloads; "NORMAL" stands for the normal answer.
    std::vector<std::string> answers;
  };
  const std::string appError =
      R"({"result":[{"temporary_id":"temp_1","error":"simulated platform failure"}]})";
  const std::string topError = R"({"result":[],"error":"simulated platform failure"})";
  const Case cases[] = {
      {"None", MqttFailureMode::kNone, {"NORMAL"}},
      {"Silence", MqttFailureMode::kSilence, {}},
      {"AppError", MqttFailureMode::kAppError, {appError}},
      {"TopError", MqttFailureMode::kTopError, {topError}},
      {"Duplicate", MqttFailureMode::kDuplicate, {"NORMAL", "NORMAL"}},
  };
  for (const auto& c : cases) {
    zel::testing::TempDir dir("zel-sim-fail");
    Conversation platform(ConversationSettings{.failure = c.mode}, dir.Path());
    ASSERT_TRUE(platform.Load());
    auto out = platform.Handle(mq::kOutRegisterApp.Name(kAgent), request);
    ASSERT_EQ(out.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].topic, mq::kInRegisterApp.Name(kAgent)) << c.name;
      if (c.answers[i] == "NORMAL") {
        auto decoded = mq::DecodePayload<mq::AppRegResponse>(out[i].payload);
        ASSERT_TRUE(decoded) << c.name;
        ASSERT_EQ(decoded->Result.size(), 1u) << c.name;
        EXPECT_EQ(decoded->Result[0].ID.size(), 36u) << c.name;
      } else {
        EXPECT_EQ(out[i].payload, c.answers[i]) << c.name;
      }
    }
  }

  zel::testing::TempDir dir("zel-sim-fail");
  Conversation bad(ConversationSettings{.failure = MqttFailureMode::kBadJson}, dir.Path());
  ASSERT_TRUE(bad.Load());
  const std::pair<mq::OutboundTopic, std::string> requests[] = {
      {mq::kOutRegisterApp, RegisterRequest("t", "n")},
      {mq::kOutVerifyApp, VerifyRequest("x", "s")},
      {mq::kOutConnectionInit, Notice({}, "e")},
      {mq::kOutConnectionStop, Notice({"x"}, "e")},
  };
  for (const auto& [topic, payload] : requests) {
    auto out = bad.Handle(topic.Name(kAgent), payload);
    ASSERT_EQ(out.size(), 1u) << topic.pattern;
    EXPECT_FALSE(mq::ParseBoundedJson(out[0].payload)) << out[0].payload;
  }
}

TEST(ConversationFailures, NoticeFailuresKeepTheExternalId) {
  zel::testing::TempDir dir("zel-sim-fail");
  Conversation app(ConversationSettings{.failure = MqttFailureMode::kAppError}, dir.Path());
  auto out = app.Handle(mq::kOutConnectionInit.Name(kAgent), Notice({"x"}, "e-9"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      out[0].payload,
      R"({"result":[{"appuid":"x","error":"simulated platform failure"}],"external_id":"e-9"})");
  Conversation top(ConversationSettings{.failure = MqttFailureMode::kTopError}, dir.Path());
  out = top.Handle(mq::kOutConnectionStop.Name(kAgent), Notice({"x"}, "e-9"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, R"({"error":"simulated platform failure","external_id":"e-9"})");
}

TEST(ConversationFailures, CountAndKindLimitTheFailure) {
  zel::testing::TempDir dir("zel-sim-fail");
  Conversation platform(
      ConversationSettings{
          .failure = MqttFailureMode::kSilence, .failCount = 1, .failOn = {AnswerKind::kVerifyApp}},
      dir.Path());
  ASSERT_TRUE(platform.Load());
  auto verify = mq::kOutVerifyApp.Name(kAgent);
  auto reg = mq::kOutRegisterApp.Name(kAgent);
  EXPECT_EQ(platform.Handle(reg, RegisterRequest("t1", "n")).size(), 1u);  // not concerned
  EXPECT_EQ(platform.Handle(verify, VerifyRequest("x", "s")).size(), 0u);  // the one failure
  EXPECT_EQ(platform.Handle(verify, VerifyRequest("x", "s")).size(), 1u);  // normal service
  EXPECT_EQ(platform.Handle(reg, RegisterRequest("t2", "n")).size(), 1u);
}

TEST(ConversationSettingsText, ModesAndKindsParse) {
  EXPECT_EQ(*ParseMqttFailureMode("duplicate"), MqttFailureMode::kDuplicate);
  EXPECT_EQ(*ParseMqttFailureMode("silence"), MqttFailureMode::kSilence);
  EXPECT_FALSE(ParseMqttFailureMode("sometimes"));
  EXPECT_EQ(*ParseAnswerKind("connection_stop"), AnswerKind::kConnectionStop);
  EXPECT_FALSE(ParseAnswerKind("register"));
}

TEST(RegistryOrder, MostRecentAgentIsTheLastOneThatTalked) {
  zel::testing::TempDir dir("zel-sim-reg");
  Registry registry(dir.Path() / "applications.json");
  EXPECT_EQ(registry.MostRecentAgent(), "");
  registry.Seen("A1", "t1");
  registry.Seen("B2", "t2");
  registry.Seen("A1", "t3");
  EXPECT_EQ(registry.MostRecentAgent(), "A1");
  ASSERT_TRUE(registry.Save());
  Registry again(dir.Path() / "applications.json");
  ASSERT_TRUE(again.Load());
  again.Seen("B2", "t4");
  EXPECT_EQ(again.MostRecentAgent(), "B2");

  ASSERT_TRUE(WriteFileAtomically(dir.Path() / "broken.json", "{not json"));
  Registry broken(dir.Path() / "broken.json");
  EXPECT_FALSE(broken.Load());
}

// ---- Tasks the operator sends ----

TEST(Tasks, RequestsOnTheAgentsTopics) {
  struct Case {
    std::string name;
    TaskKind kind;
    std::string file, topic, payload;
  };
  const Case cases[] = {
      {"Export", TaskKind::kExport, "", "external/agent:A1/svc:plt.config/config_export",
       R"({"type":"config_export","task":"t-1","appuid":"app-1"})"},
      {"Template", TaskKind::kTemplate, "",
       "external/agent:A1/svc:plt.config/config_template_export",
       R"({"type":"config_template_export","task":"t-1","appuid":"app-1"})"},
      // The file's text as written, numbers and spacing included; only the line end goes.
      {"Import", TaskKind::kImport,
       "{ \"settings\": {\"log_level\": {\"value\": \"info\"}}, \"n\": 12345678901234567890123 }\n",
       "external/agent:A1/svc:plt.config/config_import",
       R"({"type":"config_import","task":"t-1","appuid":"app-1","params":{ "settings": {"log_level": {"value": "info"}}, "n": 12345678901234567890123 }})"},
      {"UpdateParamsOnly", TaskKind::kUpdate,
       R"({"update_package":{"version":"2.0","description":"d","is_full":true,"meta":{}}})",
       "external/agent:A1/svc:plt.update/v1/push_update",
       R"({"params":{"update_package":{"version":"2.0","description":"d","is_full":true,"meta":{}},"operation_id":"t-1","appuid":"app-1"}})"},
      {"UpdateWholeMessage", TaskKind::kUpdate,
       R"({"params":{"appuid":"other","operation_id":"old"},"external_id":"x-1"})",
       "external/agent:A1/svc:plt.update/v1/push_update",
       R"({"params":{"appuid":"other","operation_id":"t-1"},"external_id":"x-1"})"},
  };
  for (const auto& c : cases) {
    auto out = BuildTask(
        {.kind = c.kind, .auid = "A1", .appUID = "app-1", .taskID = "t-1", .fileText = c.file});
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_EQ(out->topic, c.topic) << c.name;
    EXPECT_EQ(out->payload, c.payload) << c.name;
    EXPECT_EQ(out->qos, 1) << c.name;
  }
  // What the agent decodes from them.
  auto exportTask =
      BuildTask({.kind = TaskKind::kExport, .auid = "A1", .appUID = "app-1", .taskID = "t-1"});
  auto request = mq::DecodePayload<mq::TaskRequest>(exportTask->payload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->TaskID, "t-1");
  EXPECT_EQ(request->AppUID, "app-1");
  auto topicParts = mq::extractComponents(exportTask->topic);
  ASSERT_TRUE(topicParts);
  EXPECT_EQ(topicParts->agentID, "A1");
  EXPECT_EQ(topicParts->taskName, "config_export");
}

TEST(Tasks, RefusedOrders) {
  struct Case {
    std::string name;
    TaskOrder order;
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {"AgentWithSlash", {.kind = TaskKind::kExport, .auid = "A/1", .taskID = "t"}, "topic"},
      {"AgentWithWildcard", {.kind = TaskKind::kExport, .auid = "A#", .taskID = "t"}, "topic"},
      {"NoTaskId", {.kind = TaskKind::kExport, .auid = "A1"}, "task id"},
      {"ImportNotJson",
       {.kind = TaskKind::kImport, .auid = "A1", .taskID = "t", .fileText = "log_level: info"},
       "not JSON"},
      {"UpdateNotObject",
       {.kind = TaskKind::kUpdate, .auid = "A1", .taskID = "t", .fileText = "[1]"},
       "not a JSON object"},
      {"UpdateParamsNotObject",
       {.kind = TaskKind::kUpdate, .auid = "A1", .taskID = "t", .fileText = R"({"params":1})"},
       "not a JSON object"},
      {"UpdateWrongTypes",
       {.kind = TaskKind::kUpdate,
        .auid = "A1",
        .taskID = "t",
        .fileText = R"({"update_package":{"is_full":"yes"}})"},
       "does not read as one"},
  };
  for (const auto& c : cases) {
    auto out = BuildTask(c.order);
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << out.error().Text();
  }
}

TEST(MessageLines, PayloadsAsJsonOrText) {
  auto line = Json::parse(MessageLine("T", "from_agent", "t/1", R"({"a":[1,2]})"));
  EXPECT_EQ(line,
            Json::parse(R"({"time":"T","dir":"from_agent","topic":"t/1","payload":{"a":[1,2]}})"));

  line = Json::parse(MessageLine("T", "from_agent", "t/1", ""));
  EXPECT_EQ(line["payload_text"], "");
  EXPECT_FALSE(line.contains("payload"));

  // Not UTF-8, nested too deep, too large: still one readable line each.
  line = Json::parse(MessageLine("T", "from_agent", "t/1", "caf\xe9"));
  EXPECT_EQ(line["payload_text"], "caf\xef\xbf\xbd");
  line = Json::parse(MessageLine("T", "from_agent", "t/1", std::string(10000, '[')));
  EXPECT_EQ(line["payload_text"].get<std::string>().size(), 10000u);
  line = Json::parse(MessageLine("T", "from_agent", "t/1", std::string((1 << 20) + 1, 'x')));
  EXPECT_EQ(line["payload_bytes"], (1 << 20) + 1);
  EXPECT_EQ(line["payload_text"].get<std::string>().size(), 64u << 10);
}

}  // namespace
}  // namespace zel::platform_sim
