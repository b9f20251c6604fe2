/*
 * Pins down the outside forms of the bus records: their JSON text, what survives reading that text
 * back, their printed and masked text, and the names of the topics. The JSON test compares whole
 * strings, so key order, omitted keys and null all count as part of the format. The round trip
 * then feeds ToJsonText output to ParseJson and also checks the error for malformed data. A record
 * field that is added, renamed or reordered is likely to need a change in the expected strings
 * here.
 */
#include "bus/records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bus/topics.h"

namespace zel::bus {
namespace {

TEST(BusRecords, JsonForms) {
  struct Case {
    std::string name, got, want;
  };
  // Shared by several cases to show that the same routing part is treated differently by record:
  // TaskStatus and StartResponse leave it out, while Config and Update write its fields as
  // top-level keys ahead of their own.
  const CommonRequest routing{.AppID = "a1", .Service = "svc", .TaskName = "config_import"};
  // Bytes are written as base64: {1, 2, 3} becomes AQID, and the bytes 7B 7D FF become e33/. A
  // Result is inserted as raw JSON, not as a quoted string. Task keeps its first five keys even
  // when empty, with null for missing Data, but drops empty routing keys; Session and BusinessApp
  // drop whatever is empty.
  const Case cases[] = {
      {"empty session has no keys", ToJsonText(Session{}), "{}"},
      {"session", ToJsonText(Session{.SID = "s", .ID = "i", .AppName = "n", .Version = "1"}),
       R"({"session_id":"s","id":"i","app_name":"n","version":"1"})"},
      {"business app drops empty keys, false verify and the secret",
       ToJsonText(BusinessApp{.ID = "i", .AppUID = "u", .Secret = "s3cr3t"}),
       R"({"id":"i","app_uid":"u"})"},
      {"business app in full",
       ToJsonText(BusinessApp{.SID = "s",
                              .ID = "i",
                              .AppUID = "u",
                              .AppName = "n",
                              .Verify = true,
                              .Version = "2",
                              .Secret = "x"}),
       R"({"session_id":"s","id":"i","app_uid":"u","app_name":"n","verify":true,"version":"2"})"},
      {"task status as sent: routing not written, empty result and error left out",
       ToJsonText(TaskStatus{.CommonRequest = routing,
                             .TaskType = "status_update",
                             .TaskID = "t1",
                             .Status = "executing"}),
       R"({"type":"status_update","task":"t1","status":"executing"})"},
      {"task status with a raw result and an error",
       ToJsonText(TaskStatus{.TaskType = "config_import",
                             .TaskID = "t1",
                             .Status = "error",
                             .Result = {R"({"a":[1,2]})"},
                             .Error = "bad"}),
       R"({"type":"config_import","task":"t1","status":"error","result":{"a":[1,2]},"error":"bad"})"},
      {"start response as sent",
       ToJsonText(StartResponse{
           .CommonRequest = routing,
           .AgentVersion = "0.2.2.0",
           .Application = {.AppUID = "u", .Name = "ZO", .Vendor = "V", .Version = "1"},
           .Status = "done",
           .Operation = "start",
           .Result = {R"({"k":"v"})"}}),
       R"({"agent_version":"0.2.2.0","application":{"appuid":"u","name":"ZO","vendor":"V",)"
       R"("version":"1"},"status":"done","operation":"start","result":{"k":"v"}})"},
      {"task with byte data as base64",
       ToJsonText(Task{.ID = "t", .Status = "accepted", .TaskType = 1, .Data = {'{', '}', 0xff}}),
       R"({"ID":"t","Status":"accepted","SID":"","TaskType":1,"Data":"e33/"})"},
      {"task without data", ToJsonText(Task{.ID = "t"}),
       R"({"ID":"t","Status":"","SID":"","TaskType":0,"Data":null})"},
      {"task with routing",
       ToJsonText(Task{.ID = "t", .AppID = "a", .Service = "s", .TaskName = "n"}),
       R"({"ID":"t","Status":"","SID":"","TaskType":0,"Data":null,"AppID":"a","Service":"s",)"
       R"("TaskName":"n"})"},
      {"param with any value", ToJsonText(Param{.Key = "verified", .Value = true}),
       R"({"key":"verified","value":true})"},
      {"pending task", ToJsonText(PendingTask{"p"}), R"({"ID":"p"})"},
      {"config flattens its routing",
       ToJsonText(Config{.CommonRequest = routing, .TaskID = "t", .AUID = "ag", .Config = {'x'}}),
       R"({"AppID":"a1","Service":"svc","TaskName":"config_import","TaskID":"t","AUID":"ag",)"
       R"("Config":"eA=="})"},
      {"update",
       ToJsonText(Update{.CommonRequest = routing, .OperationID = "op", .Data = {1, 2, 3}}),
       R"({"AppID":"a1","Service":"svc","TaskName":"config_import","OperationID":"op",)"
       R"("Data":"AQID"})"},
  };
  // Expectations are not fatal, so one run lists every form that differs, each with its case name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(BusRecords, StoredFormsReadBack) {
  const Session session{.SID = "s", .ID = "i", .AppName = "n", .Version = "1"};
  // The parse result is compared directly with the record, so a failed parse counts as unequal and
  // fails the test too.
  EXPECT_EQ(ParseJson<Session>(ToJsonText(session)), session);

  const BusinessApp app{.SID = "s", .ID = "i", .AppUID = "u", .Verify = true, .Secret = "x"};
  // Compared field by field because the records cannot be equal: the secret is set in the original
  // but never written to the JSON.
  auto readApp = ParseJson<BusinessApp>(ToJsonText(app));
  ASSERT_TRUE(readApp);
  EXPECT_EQ(readApp->Secret, "");  // never stored
  EXPECT_EQ(readApp->AppUID, "u");
  EXPECT_TRUE(readApp->Verify);

  // The data holds 0 and 254, which are not printable text, to show that bytes pass through base64
  // unchanged; here the stored text is AAH+.
  const Task task{.ID = "t", .Status = "accepted", .SID = "s", .TaskType = 1, .Data = {0, 1, 254}};
  EXPECT_EQ(ParseJson<Task>(ToJsonText(task)), task);
  // The space and the exclamation mark lie outside the base64 alphabet, so the whole record is
  // refused instead of coming back with empty data.
  auto bad = ParseJson<Task>(R"({"ID":"t","Data":"not base64!"})");
  ASSERT_FALSE(bad);
  // Looks for a part of the message only, so the wording around it may change freely.
  EXPECT_NE(bad.error().Text().find("illegal base64"), std::string::npos);
}

TEST(BusRecords, TextForms) {
  // This form has no quotes or commas: fields are separated by a space and strings stand as they
  // are.
  EXPECT_EQ(PlusV(Param{.Key = "auid", .Value = "x"}), "{Key:auid Value:x}");
  EXPECT_EQ(PlusV(IDRequest{"42"}), "{ID:42}");
  // A masked field prints five stars whatever its length, as the one-letter ID, AppUID and Secret
  // show, so the length does not leak. The empty SID prints as nothing, and AppName appears in
  // clear.
  EXPECT_EQ(MaskedText(BusinessApp{.ID = "i", .AppUID = "u", .AppName = "n", .Secret = "s"}),
            "BusinessApp{SID: , ID: *****, AppUID: *****, AppName: n, Verify: false, "
            "Version: , Secret: *****}");
}

TEST(BusTopics, NamesAreDistinctAndDotted) {
  // The list is kept by hand: a new topic has to be added here and the count below raised, or its
  // name goes unchecked.
  const std::string_view names[] = {kAgentAppAppDone.Name,
                                    kAgentAppAppResponse.Name,
                                    kAgentAppStatisticsAck.Name,
                                    kAgentCloudConfigReportResponse.Name,
                                    kAgentCloudConfigResponse.Name,
                                    kAgentCloudConfigTemplateReportResponse.Name,
                                    kAgentCloudTemplateResponse.Name,
                                    kAnyAppParamWrite.Name,
                                    kAppAppParamRequest.Name,
                                    kAppAppParamResponse.Name,
                                    kAppAgentAppRequest.Name,
                                    kAppAgentAppWrite.Name,
                                    kAppAgentAppByIDRequest.Name,
                                    kAppAgentConnectedVerifiedRequest.Name,
                                    kAppAgentConnectedVerifiedResponse.Name,
                                    kAppAgentSessionDel.Name,
                                    kAppAgentSessionRequest.Name,
                                    kAppAgentSessionResponse.Name,
                                    kAppAgentSessionWrite.Name,
                                    kAppAppCnfRequest.Name,
                                    kAppAppCngResponse.Name,
                                    kAppAppStatisticsWrite.Name,
                                    kAppAppPendingTaskRequest.Name,
                                    kAppAppPendingTaskResponse.Name,
                                    kAppAppPendingTaskWrite.Name,
                                    kAppAppTaskDel.Name,
                                    kAppAppTaskWrite.Name,
                                    kAppAppTaskStatusRequest.Name,
                                    kAppAppTaskStatusResponse.Name,
                                    kAppAppTaskStatusWrite.Name,
                                    kAppAppUpdateWrite.Name,
                                    kAppCloudConnCloseRequest.Name,
                                    kAppCloudConnInitRequest.Name,
                                    kAppCloudTaskResponse.Name,
                                    kAppCloudVerifyRequest.Name,
                                    kAppCloudVerifyRetryRequest.Name,
                                    kAppCloudRegRegisterRequest.Name,
                                    kAppCloudRegRegisterRetryRequest.Name,
                                    kCloudAgentConfigReportRequest.Name,
                                    kCloudAgentConfigRequest.Name,
                                    kCloudAgentConfigWrite.Name,
                                    kCloudAgentTemplateRequest.Name,
                                    kCloudAppConfigWrite.Name,
                                    kCloudAppConnCloseResponse.Name,
                                    kCloudAppVerifyError.Name,
                                    kCloudAppVerifyResponse.Name,
                                    kCloudRegAppRegisterResponse.Name};
  // The set collapses equal names, so a size below 47 means that two topics share one. Handlers
  // are matched by name and value type, so two such topics with the same type would receive each
  // other's values.
  std::set<std::string_view> distinct(std::begin(names), std::end(names));
  EXPECT_EQ(distinct.size(), 47u);
  for (auto name : names) {
    // Three dots mean at least four parts in a name.
    EXPECT_GE(std::count(name.begin(), name.end(), '.'), 3) << name;
    EXPECT_EQ(name.find(' '), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace zel::bus
