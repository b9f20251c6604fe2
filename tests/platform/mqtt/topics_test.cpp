/*
 * Checks how MQTT topic names are built, taken apart and guarded against unusable agent ids. Most
 * tests walk a table of cases in one loop, so a new topic or rule usually means a new row. Names
 * built by the inbound constants are fed back through extractComponents, and the parts it returns
 * build the answer topic, which ties the two directions together. The payload types of inbound
 * topics are checked at compile time.
 */
#include "platform/mqtt/topics.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::platform::mqtt {
namespace {

// Pins the literal topic strings, since both ends of the link must agree on them character by
// character. Inbound names put the agent before the service, outbound names the service before the
// agent.
TEST(MqttTopics, NamesQosAndRetainedFlag) {
  struct Case {
    std::string name;
    int qos;
    bool retained;
    std::string wantName;
    int wantQos;
  };
  // Takes any topic type, because each inbound constant may have its own payload type. The
  // retained field is filled with false here, so the retained check below tests outbound topics
  // only.
  auto in = [](const auto& t, std::string want, int qos) {
    return Case{t.Name("A1"), t.qos, false, std::move(want), qos};
  };
  auto out = [](const OutboundTopic& t, std::string want, int qos) {
    return Case{t.Name("A1"), t.qos, t.retained, std::move(want), qos};
  };
  // The last row is written out by hand because kOutTaskAnswer.Name takes service, agent and task
  // instead of the agent alone, which the out helper cannot pass.
  const Case cases[] = {
      in(kInConfigImport, "external/agent:A1/svc:plt.config/config_import", 0),
      in(kInConfigExport, "external/agent:A1/svc:plt.config/config_export", 0),
      in(kInConfigTemplateExport, "external/agent:A1/svc:plt.config/config_template_export", 0),
      in(kInPushUpdate, "external/agent:A1/svc:plt.update/v1/push_update", 0),
      in(kInRegisterApp, "external/agent:A1/svc:plt.management/register_app", 0),
      in(kInVerifyApp, "external/agent:A1/svc:plt.management/verify_app", 0),
      in(kInConnectionInit, "external/agent:A1/svc:plt.update/connection_init", 0),
      in(kInConnectionStop, "external/agent:A1/svc:plt.update/connection_stop", 0),
      out(kOutConfigExport, "external/svc:plt.config/agent:A1/config_export", 1),
      out(kOutConfigTemplateExport, "external/svc:plt.config/agent:A1/config_template_export", 1),
      out(kOutRegisterApp, "external/svc:plt.management/agent:A1/register_app", 2),
      out(kOutVerifyApp, "external/svc:plt.management/agent:A1/verify_app", 2),
      out(kOutConnectionInit, "external/svc:plt.update/agent:A1/connection_init", 2),
      out(kOutConnectionStop, "external/svc:plt.update/agent:A1/connection_stop", 2),
      out(kOutConnectionBreak, "external/svc:plt.update/agent:A1/connection_break", 2),
      out(kOutStatic, "external/svc:zel.stats/agent:A1/static", 0),
      out(kOutDynamic, "external/svc:zel.stats/agent:A1/dynamic", 0),
      {kOutTaskAnswer.Name("plt.config", "A1", "config_import"), kOutTaskAnswer.qos,
       kOutTaskAnswer.retained, "external/svc:plt.config/agent:A1/config_import", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, c.wantName);
    EXPECT_EQ(c.qos, c.wantQos) << c.wantName;
    EXPECT_FALSE(c.retained) << c.wantName;
  }
  // An AUID that looks like a format field stays text.
  EXPECT_EQ(kOutStatic.Name("{}{0}"), "external/svc:zel.stats/agent:{}{0}/static");
}

// Nothing here runs: a wrong payload type stops the build of this test program instead of failing
// a test.
TEST(MqttTopics, InboundTopicsCarryTheirPayloadRecord) {
  static_assert(std::is_same_v<decltype(kInConfigImport)::Payload, TaskRequest>);
  static_assert(std::is_same_v<decltype(kInPushUpdate)::Payload, AppUpdateResponse>);
  static_assert(std::is_same_v<decltype(kInRegisterApp)::Payload, AppRegResponse>);
  static_assert(std::is_same_v<decltype(kInVerifyApp)::Payload, AppVerifyResponse>);
  static_assert(std::is_same_v<decltype(kInConnectionStop)::Payload, AppConnectionInitResponse>);
}

// Rows with an empty error expect a value, the others expect that exact error text. The prefix is
// searched inside a segment, so "xagent:A1" yields "A1", and the value ends at a repeat of the
// prefix, so "agent:A1agent:B2" also yields "A1". The first segment holding the prefix decides
// even when its value is empty: "agent:/agent:A1" is an error, not "A1".
TEST(MqttTopics, ExtractComponents) {
  struct Case {
    std::string name{}, topic{}, agent{}, service{}, task{}, error{};
  };
  const Case cases[] = {
      {.name = "export",
       .topic = "external/agent:A1/svc:plt.config/config_export",
       .agent = "A1",
       .service = "plt.config",
       .task = "config_export"},
      {.name = "update: the task name is the last segment",
       .topic = "external/agent:A1/svc:plt.update/v1/push_update",
       .agent = "A1",
       .service = "plt.update",
       .task = "push_update"},
      {.name = "three segments are enough",
       .topic = "agent:A/svc:S/t",
       .agent = "A",
       .service = "S",
       .task = "t"},
      {.name = "text after the prefix within its segment",
       .topic = "external/xagent:A1/pre-svc:s1/n",
       .agent = "A1",
       .service = "s1",
       .task = "n"},
      {.name = "a repeated prefix in one segment ends the value",
       .topic = "external/agent:A1agent:B2/svc:s1svc:s2/n",
       .agent = "A1",
       .service = "s1",
       .task = "n"},
      {.name = "the first segment with the prefix wins",
       .topic = "external/agent:A1/agent:B2/svc:s/n",
       .agent = "A1",
       .service = "s",
       .task = "n"},
      {.name = "empty last segment",
       .topic = "external/agent:A1/svc:s/",
       .agent = "A1",
       .service = "s",
       .task = ""},
      {.name = "too few segments", .topic = "a/b", .error = "invalid input format"},
      {.name = "empty", .topic = "", .error = "invalid input format"},
      {.name = "no agent", .topic = "external/x/svc:s/y", .error = "agent prefix not found"},
      {.name = "empty agent",
       .topic = "external/agent:/svc:s/y",
       .error = "agent prefix not found"},
      {.name = "empty agent in the first segment holding it",
       .topic = "external/agent:/agent:A1/svc:s/y",
       .error = "agent prefix not found"},
      {.name = "agent prefix repeated at once",
       .topic = "external/agent:agent:A1/svc:s/y",
       .error = "agent prefix not found"},
      {.name = "no service", .topic = "external/agent:A1/x/y", .error = "service prefix not found"},
      {.name = "empty service",
       .topic = "external/agent:A1/svc:/y",
       .error = "service prefix not found"},
  };
  for (const auto& c : cases) {
    auto got = extractComponents(c.topic);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      // A failed parse has no components to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, (TopicComponents{c.agent, c.service, c.task})) << c.name;
  }
}

// Follows a task from its inbound name to its answer. For push_update the "v1" segment is lost on
// the way, because only the service and the last segment go into the answer:
// ".../svc:plt.update/v1/push_update" is answered on ".../agent:A1/push_update".
TEST(MqttTopics, PlatformTasksAreAnsweredOnTheirServiceAndName) {
  struct Case {
    std::string inbound, answer;
  };
  const Case cases[] = {
      {kInConfigImport.Name("A1"), "external/svc:plt.config/agent:A1/config_import"},
      {kInConfigExport.Name("A1"), kOutConfigExport.Name("A1")},
      {kInConfigTemplateExport.Name("A1"), kOutConfigTemplateExport.Name("A1")},
      {kInPushUpdate.Name("A1"), "external/svc:plt.update/agent:A1/push_update"},
  };
  for (const auto& c : cases) {
    auto parts = extractComponents(c.inbound);
    ASSERT_TRUE(parts) << c.inbound;
    EXPECT_EQ(parts->agentID, "A1");
    EXPECT_EQ(kOutTaskAnswer.Name(parts->service, "A1", parts->taskName), c.answer);
  }
  // A report has no inbound topic in this table, so its service and task name come from constants.
  EXPECT_EQ(kOutTaskAnswer.Name(kStartReportService, "A1", kStartReportTaskName),
            "external/svc:plt.config/agent:A1/report");
}

TEST(MqttTopics, ValidateAUID) {
  struct Case {
    std::string name, auid, error;
  };
  // The NUL row gives its length, as a plain literal would end at "a" and pass as valid. The bytes
  // C2 85 encode the control character U+0085, which a test for bytes below 0x20 would miss. C0 AF
  // is an overlong form of "/", and must be reported as bad UTF-8, not as a slash. ED A0 80 would
  // encode the surrogate U+D800, and D0 opens a two-byte sequence that never ends.
  const Case cases[] = {
      {"uuid", "3f0c2a4e-8a55-4b7a-9a51-2b1f7b8e9c10", ""},
      {"letters, digits and punctuation", "agent_01.A-b:c", ""},
      {"cyrillic", "касса-1", ""},
      {"slash", "a/b", R"(AUID holds "/", which topic names cannot carry)"},
      {"plus", "a+", R"(AUID holds "+", which topic names cannot carry)"},
      {"hash", "#", R"(AUID holds "#", which topic names cannot carry)"},
      {"nul", std::string("a\0b", 3), "AUID holds a control character"},
      {"newline", "a\nb", "AUID holds a control character"},
      {"del", "a\x7f", "AUID holds a control character"},
      {"c1 control", "a\xc2\x85", "AUID holds a control character"},
      {"empty", "", "AUID is empty"},
      {"broken utf-8", "a\xff", "AUID is not valid UTF-8"},
      {"cut utf-8", "a\xd0", "AUID is not valid UTF-8"},
      {"overlong utf-8", "\xc0\xaf", "AUID is not valid UTF-8"},
      {"surrogate", "\xed\xa0\x80", "AUID is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto st = ValidateAUID(c.auid);
    if (c.error.empty()) {
      // An accepted id converts to true; the error text is printed only if it was refused.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zel::platform::mqtt
