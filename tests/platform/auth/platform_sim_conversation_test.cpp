// The platform's side of the MQTT conversation in the simulator, on topic and payload text: what
// it answers, in the exact form the agent reads, and how it misbehaves when told to. Then the
// simulator's other parts in-process: the tasks `send` builds and the statuses it follows, the
// record of the agents' connection windows, the authorization service's lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/record.h"
#include "foundation/version.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/payloads.h"
#include "platform/mqtt/topics.h"
#include "platform_sim/auth_service.h"
#include "platform_sim/broker_watch.h"
#include "platform_sim/conversation.h"
#include "platform_sim/message_log.h"
#include "platform_sim/state_file.h"
#include "platform_sim/tasks.h"
#include "platform_sim/windows.h"
#include "support/capture_log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel::platform_sim {
namespace {

namespace mq = zel::platform::mqtt;

// The default sender in the helpers below. Many expected topics spell out "agent:A1" as literal
// text, so a change here has to be made there too.
constexpr std::string_view kAgent = "A1";

// Built with the agent's own payload functions, so the simulator is fed the form an agent really
// sends and not a copy kept by hand.
std::string RegisterRequest(const std::string& temporaryID, const std::string& name) {
  return ToJsonText(mq::MakeAppRegRequest(temporaryID, name, "1.0"));
}

std::string VerifyRequest(const std::string& id, const std::string& secret) {
  return ToJsonText(mq::MakeAppVerifyRequest(id, secret));
}

// Gives each id the same name and version, since the tests tell applications apart by id alone. An
// empty list is a valid input and stands for a notice without applications.
std::string Notice(std::vector<std::string> appuids, const std::string& externalID) {
  std::vector<mq::ApplicationConnectionInit> apps;
  for (auto& id : appuids) apps.push_back(mq::MakeApplicationConnectionInit(id, "app", "1.0", {}));
  return ToJsonText(mq::MakeAppConnectionInitRequest(apps, "0.2.2.0", "+03:00", externalID));
}

// A conversation on its own state folder, with helpers that speak for agent A1.
class ConversationTest : public ::testing::Test {
 protected:
  // Restart runs in the constructor body, when the folder and the settings already exist, so each
  // test starts with a loaded conversation on an empty folder.
  explicit ConversationTest(ConversationSettings settings = {}) : settings_(std::move(settings)) {
    Restart();
  }
  // Replaces the conversation but keeps the folder, so whatever the next one knows was read from
  // disk. Without an argument the previous settings stay in force. A failed ASSERT here returns
  // from this function only; the calling test goes on.
  void Restart(std::optional<ConversationSettings> settings = std::nullopt) {
    if (settings) settings_ = *settings;
    // The new object is built before the assignment destroys the old one, and Load runs after
    // that.
    platform_ = std::make_unique<Conversation>(settings_, dir_.Path());
    ASSERT_TRUE(platform_->Load());
  }
  // Fills the agent's id into the topic pattern and hands the message over directly, without a
  // broker; the returned list is what the platform would publish.
  std::vector<Outgoing> Send(const mq::OutboundTopic& topic, const std::string& payload,
                             std::string_view auid = kAgent) {
    return platform_->Handle(topic.Name(auid), payload);
  }
  // The one answer to a request; fails the test when there is not exactly one.
  std::string Answer(const mq::OutboundTopic& topic, const std::string& payload) {
    auto out = Send(topic, payload);
    // EXPECT is needed because ASSERT cannot be used in a function that returns a value. With no
    // answer the helper returns an empty string, with several the first one.
    EXPECT_EQ(out.size(), 1u) << payload;
    return out.empty() ? std::string() : out.front().payload;
  }
  // Registers an application and returns its permanent id.
  std::string Registered(const std::string& temporaryID, const std::string& name) {
    // Reads the answer with the agent's decoder. If decoding fails or the list is empty the test
    // is marked as failed and an empty id comes back, so no caller dereferences a missing entry.
    auto answer = mq::DecodePayload<mq::AppRegResponse>(
        Answer(mq::kOutRegisterApp, RegisterRequest(temporaryID, name)));
    EXPECT_TRUE(answer && answer->Result.size() == 1);
    return answer && !answer->Result.empty() ? answer->Result[0].ID : std::string();
  }

  // Declared before platform_ and so destroyed after it: the folder outlasts the conversation that
  // works in it.
  zel::testing::TempDir dir_{"zel-sim-conv"};
  ConversationSettings settings_;
  std::unique_ptr<Conversation> platform_;
};

TEST_F(ConversationTest, RegistrationGivesOnePermanentIdPerApplicationKeptAcrossRestarts) {
  auto out = Send(mq::kOutRegisterApp, RegisterRequest("temp_1", std::string(kAgentAppName)));
  ASSERT_EQ(out.size(), 1u);
  // The answer goes out on the request's topic with the two middle parts swapped: the agent sends
  // on "external/svc:…/agent:A1/…" and listens on "external/agent:A1/svc:…/…".
  EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.management/register_app");
  const Json answer = Json::parse(out[0].payload);
  const std::string id = answer["result"][0]["id"];
  EXPECT_EQ(id.size(), 36u);
  // The id is generated, so it is read from the answer first and then put into the expected text.
  // Comparing text and not parsed JSON also fixes the order of the fields; doubled braces are
  // fmt's way to write a single one.
  EXPECT_EQ(out[0].payload,
            fmt::format(R"({{"result":[{{"temporary_id":"temp_1","id":"{}"}}]}})", id));

  // A retried registration is the same application; another temporary id is another one.
  EXPECT_EQ(Registered("temp_1", "whatever"), id);
  // The key of an application is the agent together with the temporary id. The name is not part of
  // it: "temp_1" gives the same id below under "whatever" and under "x".
  const std::string other = Registered("temp_2", "till");
  EXPECT_NE(other, id);
  // Another agent's temporary id of the same text is its own application.
  auto elsewhere = Send(mq::kOutRegisterApp, RegisterRequest("temp_1", "x"), "B2");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].topic, "external/agent:B2/svc:plt.management/register_app");
  EXPECT_EQ(elsewhere[0].payload.find(id), std::string::npos);

  // From here on the ids can come only from the state folder, because the conversation that issued
  // them is gone.
  Restart();
  EXPECT_EQ(Registered("temp_1", "x"), id);
  EXPECT_EQ(Registered("temp_2", "x"), other);
  // A second registry opened on the same file shows that the registrations are already on disk
  // while the conversation is still running.
  Registry registry(dir_.Path() / "applications.json");
  ASSERT_TRUE(registry.Load());
  // A1 first registered temp_1 under the agent's own application name, and the later registrations
  // of temp_1 under other names did not undo that. B2 registered only "x", so it has no
  // application of its own.
  EXPECT_EQ(registry.OwnApp("A1"), id);
  EXPECT_EQ(registry.OwnApp("B2"), "");
}

TEST_F(ConversationTest, RegistrationRefusalsAndBadRequests) {
  // One refused entry is matched against the application's name and the other against its
  // temporary id; the two first rows use one each.
  Restart(ConversationSettings{.refusedApps = {"Kassa", "temp_refused"}});
  struct Case {
    std::string name, payload, answer;
  };
  // An application that is refused gets its error inside its own result entry, with the temporary
  // id repeated even when it is empty or 300 characters long. A request that names no application
  // has no entry to hold an error, so the error moves to the top level next to an empty result.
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
    // Only the beginning of the error is compared, because the reason after it depends on the kind
    // of damage. The result must still be present as an empty array.
    auto answer = Json::parse(Answer(mq::kOutRegisterApp, bad));
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid request: ")) << bad;
    EXPECT_EQ(answer["result"], Json::array()) << bad;
  }
}

TEST_F(ConversationTest, VerificationChecksIdAndSecret) {
  // Settings are fixed when a conversation is built, so the refused secret is brought in by a
  // restart before anything is registered.
  Restart(ConversationSettings{.refusedSecrets = {"stolen"}});
  // Registering under the agent's own application name makes this id the agent's: its secret is
  // then compared with the sender's AUID.
  const std::string own = Registered("temp_agent", std::string(kAgentAppName));
  const std::string app = Registered("temp_app", "Till");
  struct Case {
    std::string name, id, secret, error;  // error empty: verified
  };
  // For the agent's own id the secret must equal the sending agent's AUID, so "A1" passes and "B2"
  // does not. For another application any secret passes that is neither empty nor on the refused
  // list: "app-secret" was not announced anywhere before.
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
    // A verified application has no "error" member at all, which is different from an empty one,
    // so the two forms are built separately.
    const std::string expected =
        c.error.empty()
            ? fmt::format(R"({{"result":[{{"application":"{}"}}]}})", c.id)
            : fmt::format(R"({{"result":[{{"application":"{}","error":"{}"}}]}})", c.id, c.error);
    auto out = Send(mq::kOutVerifyApp, VerifyRequest(c.id, c.secret));
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.management/verify_app") << c.name;
    EXPECT_EQ(out[0].payload, expected) << c.name;
    // A refusal must be as readable to the agent as a success, so every row is decoded too.
    EXPECT_TRUE(mq::DecodePayload<mq::AppVerifyResponse>(out[0].payload)) << c.name;
  }
  // An id registered by one agent is unknown to another.
  auto other = Send(mq::kOutVerifyApp, VerifyRequest(app, "s"), "B2");
  ASSERT_EQ(other.size(), 1u);
  // The application exists, but under A1; asked for by B2 it gets the same error as an id that was
  // not registered at all.
  EXPECT_NE(other[0].payload.find(kUnknownApp), std::string::npos);
  EXPECT_EQ(Answer(mq::kOutVerifyApp, "{}"),
            R"({"result":[],"error":"no applications in the request"})");
}

TEST_F(ConversationTest, NoticesAreAnsweredWithTheirExternalId) {
  const std::string own = Registered("temp_agent", std::string(kAgentAppName));
  // One known and one unknown id in the same notice: each has its own entry, in the order of the
  // request, and the unknown one does not spoil the other.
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

  // A notice without applications is not an error, unlike a registration without them; its answer
  // leaves out "result" and carries just the external id.
  out = Send(mq::kOutConnectionStop, Notice({}, "e-2"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "external/agent:A1/svc:plt.update/connection_stop");
  EXPECT_EQ(out[0].payload, R"({"external_id":"e-2"})");

  // A number in place of the params object makes the whole notice undecodable, and it is answered
  // with a reason and not ignored.
  auto bad = Json::parse(Answer(mq::kOutConnectionStop, "{\"params\": 5}"));
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid request: ")) << bad.dump();
}

TEST_F(ConversationTest, MessagesThatNeedNoAnswer) {
  // The payloads are mixed on purpose: unreadable text on a silent topic must not provoke an error
  // answer, and a valid registration on a malformed topic must not be served. The topic alone
  // decides. Staying silent on its own answers keeps the platform from replying to itself when the
  // broker shows them again.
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
  // Calls Handle directly, since Send can only build topics from a pattern and an agent's id.
  for (const auto& [topic, payload] : messages)
    EXPECT_TRUE(platform_->Handle(topic, payload).empty()) << topic;
}

// An export is reported in several status messages. "accepted" carries no configuration and must
// not create the file; "done" writes its "result" member, without the message around it, to
// exports/<AUID>.json.
TEST_F(ConversationTest, AnsweredExportIsKeptForTheOperator) {
  const auto file = dir_.Path() / "exports" / "A1.json";
  Send(mq::kOutConfigExport, R"({"type":"status_update","task":"t1","status":"accepted"})");
  EXPECT_FALSE(std::filesystem::exists(file));
  Send(
      mq::kOutConfigExport,
      R"({"type":"status_update","task":"t1","status":"done","result":{"settings":{"zela_port":{"value":5050}}}})");
  auto kept = ReadWholeFile(file);
  ASSERT_TRUE(kept);
  // Both sides are parsed, so the layout of the kept file is free.
  EXPECT_EQ(Json::parse(*kept), Json::parse(R"({"settings":{"zela_port":{"value":5050}}})"));
}

// The same registration is sent under each failure mode. The length of `answers` is itself an
// expectation: an empty list means silence, two entries mean that the answer is sent twice.
TEST(ConversationFailures, EachModeShapesTheAnswer) {
  const std::string request = RegisterRequest("temp_1", "Till");
  struct Case {
    std::string name;
    MqttFailureMode mode;
    // Expected payloads; "NORMAL" stands for the normal answer.
    std::vector<std::string> answers;
  };
  // An application error sits in the entry of the application and keeps its temporary id; a
  // top-level error comes with an empty result.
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
    // A new folder for each mode, so no mode finds temp_1 already registered by the one before.
    zel::testing::TempDir dir("zel-sim-fail");
    Conversation platform(ConversationSettings{.failure = c.mode}, dir.Path());
    ASSERT_TRUE(platform.Load());
    auto out = platform.Handle(mq::kOutRegisterApp.Name(kAgent), request);
    // Ends the test when the counts differ, because the loop indexes the expected answers by the
    // position of the actual ones.
    ASSERT_EQ(out.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].topic, mq::kInRegisterApp.Name(kAgent)) << c.name;
      // A normal answer holds a freshly generated id and cannot be compared as text, so it is
      // decoded and only its shape is checked.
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
  // Damaged JSON has to reach all four kinds of request that are answered, not registration alone.
  const std::pair<mq::OutboundTopic, std::string> requests[] = {
      {mq::kOutRegisterApp, RegisterRequest("t", "n")},
      {mq::kOutVerifyApp, VerifyRequest("x", "s")},
      {mq::kOutConnectionInit, Notice({}, "e")},
      {mq::kOutConnectionStop, Notice({"x"}, "e")},
  };
  for (const auto& [topic, payload] : requests) {
    auto out = bad.Handle(topic.Name(kAgent), payload);
    ASSERT_EQ(out.size(), 1u) << topic.pattern;
    // Checked with the parser that the agent's side uses, so "damaged" means damaged for the
    // agent.
    EXPECT_FALSE(mq::ParseBoundedJson(out[0].payload)) << out[0].payload;
  }
}

// The external id is what ties an answer to its notice, so it stays in the answer even when the
// answer is a simulated failure.
TEST(ConversationFailures, NoticeFailuresKeepTheExternalId) {
  zel::testing::TempDir dir("zel-sim-fail");
  Conversation app(ConversationSettings{.failure = MqttFailureMode::kAppError}, dir.Path());
  auto out = app.Handle(mq::kOutConnectionInit.Name(kAgent), Notice({"x"}, "e-9"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      out[0].payload,
      R"({"result":[{"appuid":"x","error":"simulated platform failure"}],"external_id":"e-9"})");
  // With a top-level error the answer to a notice drops the result list entirely, while the answer
  // to a registration in the same mode has an empty one.
  Conversation top(ConversationSettings{.failure = MqttFailureMode::kTopError}, dir.Path());
  out = top.Handle(mq::kOutConnectionStop.Name(kAgent), Notice({"x"}, "e-9"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, R"({"error":"simulated platform failure","external_id":"e-9"})");
}

TEST(ConversationFailures, CountAndKindLimitTheFailure) {
  zel::testing::TempDir dir("zel-sim-fail");
  // The failure is limited to one occurrence and to one kind of request. The registration comes
  // first to show that a request of another kind neither fails nor uses up the count: the first
  // verification after it is still the one left unanswered.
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

// Dereferencing presumes that the word was recognised. Unknown words give an empty result, and a
// shortened one such as "register" is not completed to a known kind.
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
  // A1, B2, A1: the agent that was first seen last is B2, but the latest message is A1's, so being
  // seen again must move an agent to the end.
  registry.Seen("A1", "t1");
  registry.Seen("B2", "t2");
  registry.Seen("A1", "t3");
  EXPECT_EQ(registry.MostRecentAgent(), "A1");
  ASSERT_TRUE(registry.Save());
  // The order must go on after a save and a load, so that a restarted simulator still knows which
  // agent talked last.
  Registry again(dir.Path() / "applications.json");
  ASSERT_TRUE(again.Load());
  again.Seen("B2", "t4");
  EXPECT_EQ(again.MostRecentAgent(), "B2");

  // A file that is present but unreadable makes Load fail. A file that does not exist yet is fine,
  // as the other tests show by loading from empty folders.
  ASSERT_TRUE(WriteFileAtomically(dir.Path() / "broken.json", "{not json"));
  Registry broken(dir.Path() / "broken.json");
  EXPECT_FALSE(broken.Load());
}

// ---- Tasks the operator sends ----

TEST(Tasks, RequestsOnTheAgentsTopics) {
  // The file text is what an operator passes with a task; export and template need none.
  struct Case {
    std::string name;
    TaskKind kind;
    std::string file, topic, payload;
  };
  // An imported file is inserted as text: the 23-digit number exceeds 64 bits and would lose
  // digits if it were parsed and written again. An update file is edited as JSON. Without "params"
  // the whole object becomes the params and receives operation_id "t-1" and appuid "app-1". With
  // "params" the file counts as a whole message: operation_id "old" is replaced by "t-1", but its
  // own appuid "other" and external_id "x-1" stay.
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
    // Quality of service 1 lets the broker hold the request for an agent that is away but has a
    // persistent session.
    EXPECT_EQ(out->qos, 1) << c.name;
  }
  // What the agent decodes from them.
  auto exportTask =
      BuildTask({.kind = TaskKind::kExport, .auid = "A1", .appUID = "app-1", .taskID = "t-1"});
  // Closes the circle: what the operator's tool builds is read back with the agent's decoder and
  // topic parser, so the two sides cannot drift apart unnoticed.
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
    // A part of the text is enough to tell which check refused the order, so a row cannot pass
    // because some other check failed first.
    std::string error;  // part of the error text
  };
  // The agent's id becomes one level of an MQTT topic: a slash would split it into two, and "#" is
  // a wildcard that may not be published to. The last row is valid JSON of the right outline but
  // has a string where the record wants a boolean, so it is refused here and not later by the
  // agent.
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
  // A payload that is JSON is embedded as a value and not as a quoted string, so the log can be
  // searched by field.
  auto line = Json::parse(MessageLine("T", "from_agent", "t/1", R"({"a":[1,2]})"));
  EXPECT_EQ(line,
            Json::parse(R"({"time":"T","dir":"from_agent","topic":"t/1","payload":{"a":[1,2]}})"));

  // An empty payload is not JSON, so it goes under "payload_text"; the two members exclude each
  // other.
  line = Json::parse(MessageLine("T", "from_agent", "t/1", ""));
  EXPECT_EQ(line["payload_text"], "");
  EXPECT_FALSE(line.contains("payload"));

  // Not UTF-8, nested too deep, too large: still one readable line each.
  line = Json::parse(MessageLine("T", "from_agent", "t/1", "caf\xe9"));
  // The lone byte E9 is not valid UTF-8 and is replaced by U+FFFD, which takes the three bytes EF
  // BF BD; otherwise the line itself could not be written as JSON.
  EXPECT_EQ(line["payload_text"], "caf\xef\xbf\xbd");
  line = Json::parse(MessageLine("T", "from_agent", "t/1", std::string(10000, '[')));
  EXPECT_EQ(line["payload_text"].get<std::string>().size(), 10000u);
  // One byte above 1 MiB: the line reports the full size, 1048577, in "payload_bytes" and keeps
  // only the first 64 KiB, 65536 bytes, of the text.
  line = Json::parse(MessageLine("T", "from_agent", "t/1", std::string((1 << 20) + 1, 'x')));
  EXPECT_EQ(line["payload_bytes"], (1 << 20) + 1);
  EXPECT_EQ(line["payload_text"].get<std::string>().size(), 64u << 10);
}

// ---- The example update the README sends ----

TEST(Tasks, TheExampleUpdateReadsAsAPushedUpdate) {
  // The path is a macro supplied by the build, so the test reads the very file that is handed to
  // users.
  auto text = ReadWholeFile(ZEL_UPDATE_EXAMPLE);
  ASSERT_TRUE(text) << text.error().Text();
  auto out = BuildTask({.kind = TaskKind::kUpdate,
                        .auid = "A1",
                        .appUID = "own-app",
                        .taskID = "op-7",
                        .fileText = *text});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->topic, mq::kInPushUpdate.Name("A1"));
  // What the agent checks before it takes an update on: params, with an operation id.
  auto update = mq::DecodePayload<mq::AppUpdateResponse>(out->payload);
  ASSERT_TRUE(update) << update.error().Text();
  ASSERT_TRUE(update->Params);
  // Both ids must come from the order and not from the file. As a file's own appuid would win when
  // it has "params", the example must not bring a different one.
  EXPECT_EQ(update->Params->OperationID, "op-7");
  EXPECT_EQ(update->Params->Application.AppUID, "own-app");
  EXPECT_FALSE(update->Params->UpdatePackage.Version.empty());
  EXPECT_FALSE(update->Params->UpdatePackage.Meta.empty());
}

// ---- What the simulator knows of the agents' windows ----

TEST(BrokerLog, ConnectionLinesBecomeEvents) {
  using K = BrokerEvent::Kind;
  // An empty `want` means that the line says nothing about a client coming or going, and the
  // caller has nothing to record.
  struct Case {
    std::string line;
    std::optional<BrokerEvent> want;
  };
  // The lines of mosquitto 2.0 with "connection_messages true"; 99 is `now`.
  const Case cases[] = {
      {"1700000000: New client connected from 127.0.0.1:40000 as agent:A1:s1 (p2, c0, k30, "
       "u'agent:A1').",
       BrokerEvent{K::kConnected, "agent:A1:s1", "agent:A1", 1700000000}},
      {"1700000000: New client connected from 127.0.0.1:40000 as zel-platform-sim (p2, c1, k30).",
       BrokerEvent{K::kConnected, "zel-platform-sim", "", 1700000000}},
      {"1700000001: Client agent:A1:s1 disconnected.",
       BrokerEvent{K::kDisconnected, "agent:A1:s1", "", 1700000001}},
      {"1700000001: Client agent:A1:s1 closed its connection.",
       BrokerEvent{K::kDisconnected, "agent:A1:s1", "", 1700000001}},
      {"1700000001: Client agent:A1:s1 has exceeded timeout, disconnecting.",
       BrokerEvent{K::kDisconnected, "agent:A1:s1", "", 1700000001}},
      {"1700000001: Socket error on client agent:A1:s1, disconnecting.",
       BrokerEvent{K::kDisconnected, "agent:A1:s1", "", 1700000001}},
      {"1700000001: Bad socket read/write on client agent:A1:s1: Connection reset by peer",
       BrokerEvent{K::kDisconnected, "agent:A1:s1", "", 1700000001}},
      {"Client agent:A1:s1 disconnected.\r\n",
       BrokerEvent{K::kDisconnected, "agent:A1:s1", "", 99}},
      // The session goes on under a new connection with the same id.
      {"1700000001: Client agent:A1:s1 already connected, closing old connection.", std::nullopt},
      {"1700000001: Client <unknown> closed its connection.", std::nullopt},
      {"1700000001: New connection from 127.0.0.1:40000 on port 8883.", std::nullopt},
      {"1700000001: mosquitto version 2.0.11 running", std::nullopt},
      {"1700000001: New client connected from 127.0.0.1:40000 as", std::nullopt},
      {"", std::nullopt},
      // A stamp too long to be a time is no stamp, and such a line no broker's.
      {"99999999999999999999999: Client x disconnected.", std::nullopt},
  };
  // In the first row the leading number is the time, the client id is the text between "as" and
  // the parenthesis, and the user name comes from u'…'. The client id contains colons itself, so a
  // line cannot simply be split at them. A line without a stamp takes the given time, 99, and its
  // line end is dropped. "already connected" is no departure, because the same client id carries
  // on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    EXPECT_EQ(ParseBrokerLogLine(c.line, 99), c.want);
  }
}

TEST(WindowBook, FollowsGrantsAndConnectionsInItsFile) {
  zel::testing::TempDir dir("zel-sim-windows");
  WindowBook book(dir.Path() / kWindowsFile);
  // Reset writes an empty record, so a reader that comes before the first agent finds no agents
  // and not an error.
  ASSERT_TRUE(book.Reset());
  auto read = ReadWindows(dir.Path());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->empty());

  // A grant at 100: a window of 30 s, then a pause of 20 s. The agent has not connected yet; that
  // is recorded separately.
  book.Granted("A1", 30, 20, 100);
  book.Connected("agent:A1:s1", "agent:A1", 110);
  // A second connection of the same agent (its session taken over) keeps the window it opened.
  book.Connected("agent:A1:s2", "agent:A1", 115);
  // Departure is tracked per connection. s1 leaves but s2 is still there, so the agent counts as
  // connected; treating the first departure as the end would close the window at 120.
  book.Disconnected("agent:A1:s1", 120);
  EXPECT_TRUE(book.Of("A1").connected);
  // Other clients on the broker are no agents; an agent known only by its client id is one.
  book.Connected("zel-platform-sim", "", 111);
  book.Connected("agent:B2:s9", "", 112);
  // A client that is not known to be connected may still be reported as gone, and this must leave
  // no entry.
  book.Disconnected("somebody", 113);

  // connectedAt stays at 110, the first connection, and not 115, the second.
  EXPECT_EQ(book.Of("A1"), (AgentWindow{.connectionTTL = 30,
                                        .nextConnection = 20,
                                        .grantedAt = 100,
                                        .connected = true,
                                        .connectedAt = 110}));
  // With s2 the last connection goes, and only now is a time of departure recorded.
  book.Disconnected("agent:A1:s2", 140);
  const AgentWindow closed{.connectionTTL = 30,
                           .nextConnection = 20,
                           .grantedAt = 100,
                           .connected = false,
                           .connectedAt = 110,
                           .disconnectedAt = 140};
  EXPECT_EQ(book.Of("A1"), closed);

  // The file is read without any explicit save: each change must already be on disk, since the
  // reader may be another process.
  read = ReadWindows(dir.Path());
  ASSERT_TRUE(read) << read.error().Text();
  // Two agents, A1 and B2. Neither the simulator's own client nor "somebody" has an entry.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at("A1"), closed);

  // The next window; inside it the agent leaves and comes back (to arm its last will, or after a
  // dropped connection): still the window that opened at 150.
  book.Connected("agent:A1:s2", "agent:A1", 160);
  // The previous window ended at 110 + 30 = 140, so the connection at 160 opened a new one, which
  // runs to 190.
  book.Disconnected("agent:A1:s2", 162);
  book.Connected("agent:A1:s3", "agent:A1", 163);
  // The return at 163 lies before 190, so the start of the window stays at 160.
  EXPECT_EQ(book.Of("A1").connectedAt, 160);
  EXPECT_TRUE(book.Of("A1").connected);
  book.Disconnected("agent:A1:s3", 190);
  // 210 is past 190, so this connection opens another window and connectedAt moves.
  book.Connected("agent:A1:s3", "agent:A1", 210);
  EXPECT_EQ(book.Of("A1").connectedAt, 210);
  // `read` is the snapshot taken before the last connections. B2 was not granted anything, so its
  // window lengths are unset.
  EXPECT_EQ(read->at("B2"), (AgentWindow{.connected = true, .connectedAt = 112}));
  // The record is replaced through a temporary file, and none may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "windows.json.tmp"));

  // A new run starts from nothing; a broken record is an error, not a crash.
  ASSERT_TRUE(book.Reset());
  EXPECT_TRUE(ReadWindows(dir.Path())->empty());
  // An empty file, an array at the top, an array in place of the agents' object, and a text that
  // breaks off: each must be reported as an error and not taken for "no agents".
  for (std::string bad : {"", "[]", R"({"agents":[]})", "{\"agents\":"}) {
    ASSERT_TRUE(WriteFileAtomically(dir.Path() / kWindowsFile, bad));
    EXPECT_FALSE(ReadWindows(dir.Path())) << bad;
  }
  // Fields of the wrong type read as unknown.
  ASSERT_TRUE(WriteFileAtomically(
      dir.Path() / kWindowsFile,
      R"({"agents":{"A1":{"connection_ttl":"30","connected":1,"disconnected_at":5}}})"));
  // One bad field does not cost the others: the quoted "30" and the number 1 fall back to their
  // defaults, while the valid 5 is kept.
  EXPECT_EQ(ReadWindows(dir.Path())->at("A1"), (AgentWindow{.disconnectedAt = 5}));
}

TEST(WindowBook, WhatSendTellsTheOperator) {
  using S = WindowNow::State;
  // A fixed moment in place of the clock makes the distances in the sentences exact.
  const int64_t now = 1000;
  struct Case {
    std::string name;
    AgentWindow window;
    WindowNow want;
    std::vector<std::string> told;  // parts of the sentence
  };
  // "Open" connected at 990 with 30 s, so it closes at 1020, in 20 s. "Closed" left at 985 after
  // its full window and is due at 985 + 20 = 1005. "Dropped" left at 990 although its window lasts
  // to 980 + 30 = 1010, so it may be back before then. "DroppedThenClosed" left at 960, but the
  // pause counts from 955 + 30 = 985 and again gives 1005. "Overdue" was due at 900 + 20 = 920,
  // which is 80 s ago.
  const std::vector<Case> cases = {
      {"NeverSeen", {.connectionTTL = 30, .nextConnection = 20}, {}, {"has not seen the agent"}},
      {"Open",
       {.connectionTTL = 30, .nextConnection = 20, .connected = true, .connectedAt = 990},
       {.state = S::kOpen, .closesAt = 1020},
       {"is open until " + LocalClock(1020), "(another 20 s)", "goes to it now"}},
      // Its window should have ended by now: when it will is not known any more.
      {"OpenLongerThanGranted",
       {.connectionTTL = 30, .nextConnection = 20, .connected = true, .connectedAt = 900},
       {.state = S::kOpen},
       {"is open: the request goes to it now"}},
      // Told no pause, the agent never leaves.
      {"OpenForGood",
       {.connectionTTL = 30, .nextConnection = 0, .connected = true, .connectedAt = 990},
       {.state = S::kOpen},
       {"is open: the request goes to it now"}},
      {"Closed",
       {.connectionTTL = 30, .nextConnection = 20, .connectedAt = 950, .disconnectedAt = 985},
       {.state = S::kClosed, .nextOpenAt = 1005, .closedAt = 985},
       {"is closed", "opens at about " + LocalClock(1005) + " (in 5 s)",
        "will arrive then (the broker keeps it)"}},
      // Gone inside its window: back within it, whatever the pause.
      {"Dropped",
       {.connectionTTL = 30, .nextConnection = 20, .connectedAt = 980, .disconnectedAt = 990},
       {.state = S::kDropped, .closesAt = 1010, .closedAt = 990},
       {"dropped at " + LocalClock(990), "lasts until " + LocalClock(1010) + " (another 10 s)",
        "will arrive then (the broker keeps it)"}},
      // Gone early and the window over since: the pause counts from the window's end.
      {"DroppedThenClosed",
       {.connectionTTL = 30, .nextConnection = 20, .connectedAt = 955, .disconnectedAt = 960},
       {.state = S::kClosed, .nextOpenAt = 1005, .closedAt = 985},
       {"opens at about " + LocalClock(1005) + " (in 5 s)"}},
      {"Overdue",
       {.connectionTTL = 30, .nextConnection = 20, .disconnectedAt = 900},
       {.state = S::kClosed, .nextOpenAt = 920, .closedAt = 900},
       {"was due at " + LocalClock(920) + " (80 s ago)", "when the agent connects"}},
      {"ClosedWithoutGrant",
       {.disconnectedAt = 900},
       {.state = S::kClosed, .closedAt = 900},
       {"closed at " + LocalClock(900), "(the broker keeps it)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State and sentence are checked separately: WindowAt works out the times, and DescribeWindow
    // only turns them into words, so a failure shows which of the two is off.
    const WindowNow got = WindowAt(c.window, now);
    EXPECT_EQ(got, c.want);
    const std::string text = DescribeWindow(got, now);
    // The expected clock times are made with LocalClock as well, so the result does not depend on
    // the time zone of the machine.
    for (const auto& part : c.told) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

TEST(BrokerWatch, FollowsTheBrokersLogAsItGrows) {
  zel::testing::TempDir dir("zel-sim-watch");
  const auto log = dir.Path() / "mosquitto.log";
  // The stream is a temporary, so the text is flushed and the file closed by the end of the
  // statement, and the watcher can see it at once.
  auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app) << text; };
  // An earlier run's lines are not this run's connections.
  append("1: New client connected from 127.0.0.1:1 as agent:OLD:s (p2, c0, k30, u'agent:OLD').\n");
  WindowBook book(dir.Path() / kWindowsFile);
  ASSERT_TRUE(book.Reset());
  // Watching starts at the current size of the log, which puts the line of agent OLD behind the
  // starting point. The book is declared earlier and so outlives the watcher that writes to it.
  BrokerWatch watch(log, std::filesystem::file_size(log), book);

  // A line the broker has only half written waits for its end.
  append("10: New client connected from 127.0.0.1:2 as agent:A1:s1 (p2, c0, k30, u'agent:A1')");
  // Completes the first line, adds a whole second one and leaves the third open, so one append
  // contains all three situations.
  append(".\n11: Client agent:A1:s1 disconnected.\n12: New client connected from 127.0.0.1:3 as ");
  // The watcher works in the background, hence the polling. Lines are handled in order, so once
  // the departure at 11 is visible the connection at 10 must have been recorded too.
  ASSERT_TRUE(zel::testing::Eventually([&] { return book.Of("A1").disconnectedAt == 11; }));
  EXPECT_EQ(book.Of("A1").connectedAt, 10);
  append("agent:A1:s2 (p2, c0, k30, u'agent:A1').\n");
  ASSERT_TRUE(zel::testing::Eventually([&] { return book.Of("A1").connected; }));
  EXPECT_EQ(book.Of("A1").connectedAt, 12);
  // An agent that is not in the book reads as a default window and not as an error.
  EXPECT_EQ(book.Of("OLD"), AgentWindow{});

  // A log cut short is read from its start again.
  std::ofstream(log, std::ios::trunc) << "20: Client agent:A1:s2 closed its connection.\n";
  // The new text is shorter than what was already read; a watcher that stayed at its old position
  // would miss this line and the agent would remain connected.
  ASSERT_TRUE(zel::testing::Eventually([&] { return !book.Of("A1").connected; }));
  EXPECT_EQ(book.Of("A1").disconnectedAt, 20);
}

// ---- The authorization service's side, as a person watching and `send` see it ----

std::string ReadAll(std::FILE* f) {
  // A stream that was written to must be flushed or repositioned before it is read; rewind then
  // also makes the whole output readable from its beginning.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  // The character is held in an int, so that EOF differs from a byte with the value 255.
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

TEST(AuthServiceLines, RegistrationsTokensAndRefusalsAreTold) {
  zel::testing::TempDir dir("zel-sim-auth");
  // The temporary file disappears when fclose runs as the deleter. The pointer is declared before
  // the service, so the service does not outlive the stream it writes to.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> echo(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(echo);
  WindowBook book(dir.Path() / kWindowsFile);
  AuthSettings settings;
  settings.connectionTTL = 30;
  settings.nextConnection = 20;
  // The service gets two outlets: the book, which `send` reads through its file, and the stream
  // that a person watches.
  AuthService auth(settings, dir.Path(), {&book, echo.get()});

  auto [status, body] =
      auth.Handle("/api/v1/registration", R"({"auid":"temp_1","secret":"the-secret"})");
  ASSERT_EQ(status, 200) << body;
  // The permanent id is generated during registration, so the later requests and expected lines
  // have to be built from this answer.
  const std::string auid = Json::parse(body)["auid"];
  EXPECT_EQ(auth.Handle("/api/v1/refreshToken",
                        fmt::format(R"({{"auid":"{}","secret":"the-secret"}})", auid))
                .first,
            200);
  EXPECT_EQ(
      auth.Handle("/api/v1/refreshToken", fmt::format(R"({{"auid":"{}","secret":"wrong"}})", auid))
          .first,
      422);
  // Succeeds without a line in the output: six requests are made here, but `want` lists five
  // lines.
  EXPECT_EQ(auth.Handle("/api/v1/getTimeout", fmt::format(R"({{"auid":"{}"}})", auid)).first, 200);
  EXPECT_EQ(auth.Handle("/api/v1/registration", "\x01\x02 not json").first, 400);
  EXPECT_EQ(auth.Handle("/api/v2/else", "{}").first, 404);

  const std::string out = ReadAll(echo.get());
  std::vector<std::string> lines;
  // Collects the text before each newline, so a last line without its line end would be missed and
  // show up as a wrong count.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  const std::vector<std::string> want = {
      fmt::format("registered agent {} (temporary id temp_1), token issued: next connection in "
                  "20s, open for 30s",
                  auid),
      fmt::format("token issued to agent {}: next connection in 20s, open for 30s", auid),
      fmt::format("refused the token refresh of agent {} (422): неверный секрет", auid),
      "refused the registration (400): the request is not a JSON object",
      "refused the request to /api/v2/else (404): no such path",
  };
  ASSERT_EQ(lines.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i) {
    // "[platform] 09:03:21.042 " then the event.
    EXPECT_TRUE(lines[i].starts_with("[platform] ")) << lines[i];
    // The prefix has a fixed width: "[platform] " takes 11 characters and "09:03:21.042 " another
    // 13, together 24. The time varies, so it is skipped and not compared.
    EXPECT_EQ(lines[i].substr(24), want[i]);
  }
  // Every answer that carried the windows' lengths is in the record for `send`.
  const AgentWindow w = book.Of(auid);
  EXPECT_EQ(w.connectionTTL, 30);
  EXPECT_EQ(w.nextConnection, 20);
  // The time of the grant comes from the real clock, so only its presence can be checked.
  EXPECT_TRUE(w.grantedAt.has_value());
}

TEST(AuthServiceLines, SimulatedFailuresSaySo) {
  struct Case {
    FailureMode mode;
    std::string path;
    std::string told;
  };
  // Each sentence names the command-line option behind the failure, so somebody watching does not
  // take a simulated refusal for a real one.
  const Case cases[] = {
      {FailureMode::kUnavailable, "/api/v1/registration",
       "refused the registration of agent temp_1 (503): the service is unavailable (simulated: "
       "--fail unavailable)"},
      {FailureMode::kRejectRegister, "/api/v1/registration",
       "refused the registration of agent temp_1 (422): регистрация запрещена (simulated: --fail "
       "reject-registration)"},
      {FailureMode::kBadJson, "/api/v1/refreshToken",
       "answered the token refresh of agent temp_1 with a body that is not JSON (simulated: "
       "--fail bad-json)"},
  };
  for (const auto& c : cases) {
    zel::testing::TempDir dir("zel-sim-auth");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> echo(std::tmpfile(), &std::fclose);
    AuthSettings settings;
    settings.failure = c.mode;
    // Runs without a book: the service has to work when nobody records the windows.
    AuthService auth(settings, dir.Path(), {nullptr, echo.get()});
    (void)auth.Handle(c.path, R"({"auid":"temp_1","secret":"s"})");
    const std::string out = ReadAll(echo.get());
    // Searched for within the output, because the line starts with a time that changes from run to
    // run.
    EXPECT_NE(out.find(c.told), std::string::npos) << out;
  }
}

// ---- The agent's statuses `send --wait` follows ----

TEST(Tasks, StatusesOfATaskInTheMessageLog) {
  // The result string is never closed, as in a payload that was cut at the log's size limit. The
  // status stands before the cut and must still be found.
  const std::string big =
      R"({"type":"status_update","task":"t-1","status":"done","result":")" + std::string(100, 'x');
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string> status, error;
  };
  // "AnotherTask" guards against matching by prefix: "t-10" begins with "t-1". "TheRequestItself"
  // names the right task but goes to the agent, so it is no status. "KeptAsText" and "CutShort"
  // differ in what is incomplete: in the first the line is whole and only the payload inside it
  // breaks off, in the second the line itself does, as while it is being written.
  const Case cases[] = {
      {"Status",
       MessageLine("T", "from_agent", "external/svc:plt.config/agent:A1/config_export",
                   R"({"type":"status_update","task":"t-1","status":"executing"})"),
       "executing", ""},
      {"Error",
       MessageLine("T", "from_agent", "x",
                   R"({"type":"status_update","task":"t-1","status":"error",)"
                   R"("error":"неверная конфигурация"})"),
       "error", "неверная конфигурация"},
      {"KeptAsText", Json{{"dir", "from_agent"}, {"payload_text", big}}.dump(), "done", ""},
      {"TheRequestItself",
       MessageLine("T", "to_agent", "x", R"({"type":"config_export","task":"t-1"})"),
       {},
       {}},
      {"AnotherTask",
       MessageLine("T", "from_agent", "x", R"({"task":"t-10","status":"done"})"),
       {},
       {}},
      {"NoStatus", MessageLine("T", "from_agent", "x", R"({"task":"t-1"})"), {}, {}},
      {"WrongTypes", MessageLine("T", "from_agent", "x", R"({"task":"t-1","status":3})"), {}, {}},
      {"DirNotAString", R"({"dir":1,"payload":{"task":"t-1","status":"done"}})", {}, {}},
      {"CutShort", R"({"dir":"from_agent","payload":{"task":"t-1","status":"do)", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = StatusInLine(c.line, "t-1");
    ASSERT_EQ(seen.has_value(), c.status.has_value());
    // Rows that expect no status end here; after it both optionals of the row hold a value and may
    // be dereferenced.
    if (!seen) continue;
    EXPECT_EQ(seen->status, *c.status);
    EXPECT_EQ(seen->error, *c.error);
  }
}

class WaitForStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The presence of this file is the sign that the simulator is running; without it the wait
    // gives up.
    ASSERT_TRUE(WriteFileAtomically(dir_.Path() / kSimulatorFile, "{}"));
    // An earlier task with the same id, before the request went out, is not this one's answer.
    Append("from_agent", R"({"task":"t-1","status":"done"})");
    // The wait begins at this byte offset, which lies behind the old "done", so an answer to an
    // earlier task with the same id is not taken for the new one.
    from_ = std::filesystem::file_size(Log());
  }
  std::filesystem::path Log() const { return dir_.Path() / "messages.jsonl"; }
  // `dir` is the direction of the message here, not a folder. Each call opens and closes the file,
  // so the line is on disk when it returns.
  void Append(const std::string& dir, const std::string& payload) {
    std::ofstream(Log(), std::ios::app) << MessageLine("T", dir, "x", payload) << "\n";
  }
  // The 20 s are a ceiling for slow machines and not an expected duration. Every status reported
  // on the way is collected in seen_.
  Result<TaskStatusSeen> Wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    return WaitForFinalStatus(dir_.Path(), "t-1", from_, timeout,
                              [&](const TaskStatusSeen& s) { seen_.push_back(s.status); });
  }

  zel::testing::TempDir dir_{"zel-sim-wait"};
  uintmax_t from_ = 0;
  std::vector<std::string> seen_;
};

TEST_F(WaitForStatusTest, EndsWithTheFinalStatus) {
  // The thread may write before or after the wait begins; as from_ was fixed earlier, the result
  // is the same in both orders.
  std::jthread agent([&] {
    Append("to_agent", R"({"type":"config_export","task":"t-1"})");
    Append("from_agent", R"({"task":"t-1","status":"accepted"})");
    Append("from_agent", R"({"task":"t-2","status":"done"})");
    Append("from_agent", R"({"task":"t-1","status":"executing"})");
    Append("from_agent", R"({"task":"t-1","status":"error","error":"нет места"})");
  });
  auto final = Wait();
  ASSERT_TRUE(final) << final.error().Text();
  EXPECT_EQ(final->status, "error");
  EXPECT_EQ(final->error, "нет места");
  // The request itself and the status of t-2 are missing from the list, and the final status is
  // reported like the ones before it.
  EXPECT_EQ(seen_, (std::vector<std::string>{"accepted", "executing", "error"}));
}

// A business application's task: the delivery's "done" is only the hand-over, and the
// application's own answer ends the wait, even one that overtook the hand-over.
TEST_F(WaitForStatusTest, AnApplicationsTaskEndsByTheApplicationsAnswer) {
  // "accepted" is written first in each case and is not part of the list.
  struct Case {
    std::string name;
    std::vector<std::string> statuses;  // after "accepted"
    std::string final, error;
    std::vector<std::string> notes;
  };
  // In the second case the application's answers arrive as "executing" after the delivery's
  // "done", and the task still ends as "done". In the third the second "executing" already is the
  // application's answer; the "done" behind it is noted as the hand-over and completes the task.
  const Case cases[] = {
      {"answered ERROR",
       {"executing", "done", "error"},
       "error",
       "нет порта",
       {"", "handed over"}},
      {"answered PROCESSING, DONE",
       {"executing", "done", "executing", "executing"},
       "done",
       "",
       {"", "handed over", "the application's answer", "the application's answer"}},
      {"answer before the hand-over's done",
       {"executing", "executing", "done"},
       "done",
       "",
       {"", "the application's answer", "handed over"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one log and one task id, so each starts reading where the previous one
    // stopped writing.
    from_ = std::filesystem::file_size(Log());
    // Joined at the end of each round, so the log is complete before the next round takes its
    // size.
    std::jthread agent([&] {
      Append("from_agent", R"({"task":"t-1","status":"accepted"})");
      for (const auto& st : c.statuses)
        Append("from_agent", fmt::format(R"({{"task":"t-1","status":"{}"{}}})", st,
                                         st == "error" ? R"(,"error":"нет порта")" : ""));
    });
    std::vector<std::string> notes;
    // A short settling time of 300 ms keeps the test quick. The plain callback is left empty
    // because the second one delivers the status together with its note.
    auto final = WaitForFinalStatus(
        dir_.Path(), "t-1", from_, std::chrono::seconds(20), nullptr,
        WaitRules{.forApplication = true, .settle = std::chrono::milliseconds(300)},
        [&](const TaskStatusSeen& s, StatusNote note) {
          if (s.status != "accepted") notes.emplace_back(note);
        });
    ASSERT_TRUE(final) << final.error().Text();
    EXPECT_EQ(final->status, c.final);
    EXPECT_EQ(final->error, c.error);
    EXPECT_EQ(notes, c.notes);
  }
  // Handed over and never answered: the time-out says so.
  from_ = std::filesystem::file_size(Log());
  Append("from_agent", R"({"task":"t-1","status":"executing"})");
  Append("from_agent", R"({"task":"t-1","status":"done"})");
  // A "done" alone does not end the wait for an application's task, so one second passes and the
  // error has to say what is still missing.
  auto final = WaitForFinalStatus(dir_.Path(), "t-1", from_, std::chrono::seconds(1), nullptr,
                                  WaitRules{.forApplication = true});
  ASSERT_FALSE(final);
  EXPECT_NE(final.error().Text().find("handed over to the application, which has not answered"),
            std::string::npos)
      << final.error().Text();
}

TEST_F(WaitForStatusTest, GivesUpAtTheTimeOut) {
  Append("from_agent", R"({"task":"t-1","status":"accepted"})");
  auto final = Wait(std::chrono::seconds(1));
  ASSERT_FALSE(final);
  // The last status seen is part of the message, which tells the operator that the agent took the
  // task but did not finish it.
  EXPECT_EQ(final.error().Text(),
            "no final status for task t-1 within 1 s (last status: accepted)");
}

TEST_F(WaitForStatusTest, GivesUpWhenTheSimulatorStops) {
  // Taking the file away looks like a simulator that has stopped. The wait still has its 20 s, and
  // the error text shows that it ended for this reason and not by time-out.
  std::filesystem::remove(dir_.Path() / kSimulatorFile);
  auto final = Wait();
  ASSERT_FALSE(final);
  EXPECT_NE(final.error().Text().find("the simulator stopped"), std::string::npos)
      << final.error().Text();
}

}  // namespace
}  // namespace zel::platform_sim
