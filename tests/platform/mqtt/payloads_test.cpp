/*
 * Pins the JSON form of the broker messages in both directions. Structs are written with
 * ToJsonText and compared as exact text, then texts are read with DecodePayload and compared as
 * values or as error strings. Writing, reading back, tolerant reading, refusal of wrong types, id
 * limits and masking each have their own test. A change to a key, its order or an error's wording
 * therefore shows up here.
 */
#include "platform/mqtt/payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/mqtt/decode.h"

namespace zel::platform::mqtt {
namespace {

// Each field lands under a different key: Type becomes os_family, Name os_distro, Version
// os_version, BuildNumber os_build_number and Architecture device_arch. The values all differ, so
// two swapped fields would be noticed.
const inventory::OsInfo kOs{.Type = "linux",
                            .Name = "Debian GNU/Linux",
                            .Version = "12",
                            .BuildNumber = "6.1.0-18",
                            .Architecture = "x64"};

// Comparison is by text rather than by parsed value, so key order, spacing and the choice between
// leaving a key out and writing it empty all count.
TEST(MqttPayloads, EncodedForms) {
  struct Case {
    std::string name, got, want;
  };
  // Shared by the notice row and the update row, which expect the same application keys in two
  // different places.
  const auto app = MakeApplicationConnectionInit("P1", "Kassa", "1.2", kOs);
  // Meta is given as size, then a, but is expected as a, then size: its keys are written in sorted
  // order. Instr stays unset and must leave no key in the output.
  AppUpdateParams update{.Application = app,
                         .UpdatePackage = {.Version = "1.3",
                                           .Description = "fix",
                                           .IsFull = true,
                                           .Meta = {{"size", 10}, {"a", "b"}}},
                         .OperationID = "op1"};
  // Three treatments of an empty value are fixed here. Plain keys such as type and task are
  // written as "", optional ones such as error, external_id and device_model are left out, and an
  // update without Params writes "params":null. Task params are held as text but written as a JSON
  // value, not as a quoted string, and lose their spaces on the way. In the update row "version"
  // occurs twice: 1.2 beside appuid belongs to the application, 1.3 inside update_package to the
  // package.
  const Case cases[] = {
      {"task request without params",
       ToJsonText(TaskRequest{.Type = "config_export", .TaskID = "t1", .AppUID = "u1"}),
       R"({"type":"config_export","task":"t1","appuid":"u1"})"},
      {"task request with params as a JSON value",
       ToJsonText(TaskRequest{.Type = "config_import",
                              .TaskID = "t1",
                              .AppUID = "u1",
                              .Params = {R"({"log": {"level": "debug"}})"}}),
       R"({"type":"config_import","task":"t1","appuid":"u1","params":{"log":{"level":"debug"}}})"},
      {"empty task request keeps its plain keys", ToJsonText(TaskRequest{}),
       R"({"type":"","task":"","appuid":""})"},
      {"registration: one application under the agent's vendor",
       ToJsonText(MakeAppRegRequest("temp_ab12", "ZO Zavir", "0.2.2.0")),
       R"({"params":{"applications":[{"temporary_id":"temp_ab12","name":"ZO Zavir",)"
       R"("vendor":"РАВО","version":"0.2.2.0"}]}})"},
      {"verification: one application with its secret",
       ToJsonText(MakeAppVerifyRequest("P1", "AUID-1")),
       R"({"params":{"applications":[{"id":"P1","secret":"AUID-1"}]}})"},
      {"notice for one application: vendor, desktop, no device model",
       ToJsonText(MakeAppConnectionInitRequest({app}, "0.2.2.0", "+03:00",
                                               "0f8fad5b-d9cb-469f-a165-70867728950e")),
       R"({"params":{"applications":[{"appuid":"P1","name":"Kassa","vendor":"РАВО",)"
       R"("version":"1.2","os_family":"linux","os_version":"12","os_build_number":"6.1.0-18",)"
       R"("os_distro":"Debian GNU/Linux","device_platform":"desktop","device_arch":"x64"}],)"
       R"("agent":{"version":"0.2.2.0"},"device":{"timezone":"+03:00"}},)"
       R"("external_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"notice for no applications still has the list",
       ToJsonText(MakeAppConnectionInitRequest({}, "0.2.2.0", "-04:30", "e1")),
       R"({"params":{"applications":[],"agent":{"version":"0.2.2.0"},)"
       R"("device":{"timezone":"-04:30"}},"external_id":"e1"})"},
      {"a device model is written once set",
       ToJsonText(ApplicationConnectionInit{.AppUID = "P", .DeviceModel = "M"}),
       R"({"appuid":"P","name":"","vendor":"","version":"","os_family":"","os_version":"",)"
       R"("os_build_number":"","os_distro":"","device_platform":"","device_arch":"",)"
       R"("device_model":"M"})"},
      {"registration answer: permanent id and error left out when empty",
       ToJsonText(AppRegResponse{.Result = {{.TemporaryID = "temp_1"}}}),
       R"({"result":[{"temporary_id":"temp_1"}]})"},
      {"registration answer in full",
       ToJsonText(AppRegResponse{
           .Result = {{.TemporaryID = "temp_1", .ID = "P1"}, {.TemporaryID = "t2", .Error = "no"}},
           .Error = "busy"}),
       R"({"result":[{"temporary_id":"temp_1","id":"P1"},{"temporary_id":"t2","error":"no"}],)"
       R"("error":"busy"})"},
      {"verification answer",
       ToJsonText(AppVerifyResponse{.Result = {{.AppUID = "P1"}, {.AppUID = "P2", .Error = "x"}}}),
       R"({"result":[{"application":"P1"},{"application":"P2","error":"x"}]})"},
      {"empty notice answer has no keys", ToJsonText(AppConnectionInitResponse{}), "{}"},
      {"notice answer",
       ToJsonText(AppConnectionInitResponse{
           .Result = {{.AppUID = "P1"}, {.AppUID = "P2", .Error = "gone"}}, .ExternalID = "e1"}),
       R"({"result":[{"appuid":"P1"},{"appuid":"P2","error":"gone"}],"external_id":"e1"})"},
      {"update without params", ToJsonText(AppUpdateResponse{}), R"({"params":null})"},
      {"update: application keys at the level of the package, meta by key",
       ToJsonText(AppUpdateResponse{.Params = update, .ExternalID = "x1"}),
       R"({"params":{"appuid":"P1","name":"Kassa","vendor":"РАВО","version":"1.2",)"
       R"("os_family":"linux","os_version":"12","os_build_number":"6.1.0-18",)"
       R"("os_distro":"Debian GNU/Linux","device_platform":"desktop","device_arch":"x64",)"
       R"("update_package":{"version":"1.3","description":"fix","is_full":true,)"
       R"("meta":{"a":"b","size":10}},"operation_id":"op1"},"external_id":"x1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Reading back restores an equal struct only if the raw JSON members start out compact. Instr and
// Params are therefore given without spaces, because reading rewrites such text in compact form
// and the comparison is on the text itself.
TEST(MqttPayloads, EncodedFormsReadBack) {
  AppUpdateResponse update{
      .Params = AppUpdateParams{.Application = MakeApplicationConnectionInit("P1", "K", "1", kOs),
                                .UpdatePackage = {.Version = "2",
                                                  .Meta = {{"k", Json::array({1, "two"})}},
                                                  .Instr = {R"({"steps":[1,2]})"}},
                                .OperationID = "op"},
      .ExternalID = "e"};
  EXPECT_EQ(DecodePayload<AppUpdateResponse>(ToJsonText(update)), update);
  AppRegResponse reg{.Result = {{.TemporaryID = "temp_1", .ID = "P1"}}, .Error = "e"};
  EXPECT_EQ(DecodePayload<AppRegResponse>(ToJsonText(reg)), reg);
  AppVerifyResponse verify{.Result = {{.AppUID = "P1", .Error = "bad secret"}}};
  EXPECT_EQ(DecodePayload<AppVerifyResponse>(ToJsonText(verify)), verify);
  AppConnectionInitResponse notice{.Result = {{.AppUID = "P1"}}, .ExternalID = "e"};
  EXPECT_EQ(DecodePayload<AppConnectionInitResponse>(ToJsonText(notice)), notice);
  // An array serves as params here, with a null inside it that must survive the round trip, unlike
  // a null given for a field.
  TaskRequest task{.Type = "t", .TaskID = "1", .AppUID = "u", .Params = {R"([1,"x",null])"}};
  EXPECT_EQ(DecodePayload<TaskRequest>(ToJsonText(task)), task);
}

// A null field reads the same as a missing one, and unknown keys are skipped whatever they hold.
// This leniency applies inside the payload; a payload that is itself null is refused.
TEST(MqttPayloads, DecodeIgnoresUnknownKeysAndReadsNullAsEmpty) {
  auto task = DecodePayload<TaskRequest>(
      R"({"type":null,"task":"t1","appuid":null,"params":null,"extra":{"deep":[1,2]},"v":2})");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(*task, (TaskRequest{.TaskID = "t1"}));

  // Params keeps the JSON value as text, rewritten without the spaces of the input. The null under
  // "b" stays, since nothing inside params is interpreted.
  auto raw = DecodePayload<TaskRequest>(R"({"task":"t1","params": {"a" : [1, {"b": null}]}})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Params.text, R"({"a":[1,{"b":null}]})");
  // A string value keeps its quotes, giving five characters, so the stored text is still valid
  // JSON and can be written out again unchanged.
  auto text = DecodePayload<TaskRequest>(R"({"params":"abc"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Params.text, R"("abc")");

  auto reg = DecodePayload<AppRegResponse>(R"({"result":null,"error":null,"extra":1})");
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, AppRegResponse{});
  // A null element becomes a default entry instead of being dropped, so two elements in give two
  // entries out and positions are kept.
  auto nullResult = DecodePayload<AppRegResponse>(R"({"result":[null,{"id":null}]})");
  ASSERT_TRUE(nullResult);
  EXPECT_EQ(nullResult->Result, (std::vector<RegResult>{{}, {}}));

  // A null error and an empty error both end up as the empty string, so neither can be told from a
  // missing one.
  auto verify = DecodePayload<AppVerifyResponse>(
      R"({"result":[{"application":"P1","error":null,"x":true}],"error":""})");
  ASSERT_TRUE(verify);
  EXPECT_EQ(*verify, (AppVerifyResponse{.Result = {{.AppUID = "P1"}}}));

  auto notice = DecodePayload<AppConnectionInitResponse>(
      R"({"result":[{"appuid":"P1"},{"appuid":"P2","error":"gone"}],"external_id":"e1","n":[]})");
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (AppConnectionInitResponse{
                         .Result = {{.AppUID = "P1"}, {.AppUID = "P2", .Error = "gone"}},
                         .ExternalID = "e1"}));

  // A missing key and an explicit null both leave Params unset, with or without other keys beside
  // them.
  for (std::string absent : {"{}", R"({"params":null})", R"({"external_id":"x"})"}) {
    auto u = DecodePayload<AppUpdateResponse>(absent);
    ASSERT_TRUE(u) << absent;
    EXPECT_FALSE(u->Params) << absent;
  }
  // Application keys share one level with update_package and operation_id, and os_family comes
  // after the package on purpose of order: it must still reach Application. The nulls and the
  // unknown "new" inside the package leave only Version set.
  auto update = DecodePayload<AppUpdateResponse>(
      R"({"params":{"appuid":"P1","operation_id":"op1","update_package":{"version":"2",)"
      R"("is_full":null,"meta":null,"instr":null,"new":1},"os_family":"linux"}})");
  ASSERT_TRUE(update) << update.error().Text();
  // Params is optional, so it has to be checked before the lines below dereference it.
  ASSERT_TRUE(update->Params);
  EXPECT_EQ(update->Params->Application.AppUID, "P1");
  EXPECT_EQ(update->Params->Application.OSFamily, "linux");
  EXPECT_EQ(update->Params->OperationID, "op1");
  EXPECT_EQ(update->Params->UpdatePackage, (UpdatePackage{.Version = "2"}));
  // An empty object still counts as params: the member is set and holds defaults, whereas null
  // leaves it unset.
  auto emptyParams = DecodePayload<AppUpdateResponse>(R"({"params":{}})");
  ASSERT_TRUE(emptyParams);
  EXPECT_TRUE(emptyParams->Params);
}

// Turns either outcome into a string, so tables can mix payload types and an unexpected success
// shows as "decoded" against the wanted error. The matching signature also lets an instantiation
// be stored in a std::function.
template <class T>
std::string DecodeError(const std::string& json) {
  auto r = DecodePayload<T>(json);
  return r ? std::string("decoded") : r.error().Text();
}

TEST(MqttPayloads, DecodeRefusesWrongTypes) {
  struct Case {
    std::string got, want;
  };
  // An error names the struct that directly holds the key, not the path from the top: a bad id
  // inside result is RegResult.id, with no index and no mention of AppRegResponse. When an element
  // or params itself has the wrong type there is no key to add, so the struct's name appears as
  // both field and type.
  const Case cases[] = {
      {DecodeError<TaskRequest>(R"({"task":5})"),
       "cannot unmarshal number into field TaskRequest.task of type string"},
      {DecodeError<TaskRequest>(R"({"appuid":{"x":1}})"),
       "cannot unmarshal object into field TaskRequest.appuid of type string"},
      {DecodeError<TaskRequest>(R"({"type":[]})"),
       "cannot unmarshal array into field TaskRequest.type of type string"},
      {DecodeError<AppRegResponse>(R"({"result":{}})"),
       "cannot unmarshal object into field AppRegResponse.result of type array"},
      {DecodeError<AppRegResponse>(R"({"result":["temp_1"]})"),
       "cannot unmarshal string into field RegResult of type RegResult"},
      {DecodeError<AppRegResponse>(R"({"error":true})"),
       "cannot unmarshal bool into field AppRegResponse.error of type string"},
      {DecodeError<AppRegResponse>(R"({"result":[{"id":1}]})"),
       "cannot unmarshal number into field RegResult.id of type string"},
      {DecodeError<AppVerifyResponse>(R"({"result":"P1"})"),
       "cannot unmarshal string into field AppVerifyResponse.result of type array"},
      {DecodeError<AppVerifyResponse>(R"({"result":[{"application":false}]})"),
       "cannot unmarshal bool into field VerifyResult.application of type string"},
      {DecodeError<AppConnectionInitResponse>(R"({"external_id":1})"),
       "cannot unmarshal number into field AppConnectionInitResponse.external_id of type string"},
      {DecodeError<AppConnectionInitResponse>(R"({"result":[{"error":{}}]})"),
       "cannot unmarshal object into field ConnectionInitResult.error of type string"},
      {DecodeError<AppUpdateResponse>(R"({"params":[]})"),
       "cannot unmarshal array into field AppUpdateParams of type AppUpdateParams"},
      {DecodeError<AppUpdateResponse>(R"({"params":{"update_package":{"is_full":"yes"}}})"),
       "cannot unmarshal string into field UpdatePackage.is_full of type bool"},
      {DecodeError<AppUpdateResponse>(R"({"params":{"update_package":{"meta":[1]}}})"),
       "cannot unmarshal array into field UpdatePackage.meta of type map"},
      {DecodeError<AppUpdateResponse>(R"({"params":{"operation_id":7}})"),
       "cannot unmarshal number into field AppUpdateParams.operation_id of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Runs every id field against every id value, 10 fields by 6 values, so a field that skips the
// check fails under its own name. A new id field needs a row here to be covered.
TEST(MqttPayloads, IdsAreBounded) {
  struct Case {
    std::string field;  // as named in the error
    // Holds a DecodeError instantiation, which hides the payload type and lets rows for different
    // messages sit in one table.
    std::function<std::string(const std::string&)> decode;
    std::string json;  // ID stands for the quoted id
  };
  // The second RegResult row puts the id in the second element, after a good one, so checking only
  // the first element would not be enough. The application's appuid sits directly in params, yet
  // the error names ApplicationConnectionInit, the struct that owns it.
  const Case cases[] = {
      {"TaskRequest.task", DecodeError<TaskRequest>, R"({"task":ID})"},
      {"TaskRequest.appuid", DecodeError<TaskRequest>, R"({"appuid":ID})"},
      {"RegResult.temporary_id", DecodeError<AppRegResponse>,
       R"({"result":[{"temporary_id":ID}]})"},
      {"RegResult.id", DecodeError<AppRegResponse>,
       R"({"result":[{"temporary_id":"t"},{"id":ID}]})"},
      {"VerifyResult.application", DecodeError<AppVerifyResponse>,
       R"({"result":[{"application":ID}]})"},
      {"ConnectionInitResult.appuid", DecodeError<AppConnectionInitResponse>,
       R"({"result":[{"appuid":ID}]})"},
      {"AppConnectionInitResponse.external_id", DecodeError<AppConnectionInitResponse>,
       R"({"external_id":ID})"},
      {"ApplicationConnectionInit.appuid", DecodeError<AppUpdateResponse>,
       R"({"params":{"appuid":ID}})"},
      {"AppUpdateParams.operation_id", DecodeError<AppUpdateResponse>,
       R"({"params":{"operation_id":ID}})"},
      {"AppUpdateResponse.external_id", DecodeError<AppUpdateResponse>, R"({"external_id":ID})"},
  };
  struct Id {
    std::string json, error;
  };
  // The raw literals pass the escapes on as written, so the control characters exist only after
  // JSON parsing; the check has to look at the decoded value. The quotes are not part of the 256
  // characters, and an empty id is accepted.
  const Id ids[] = {
      {'"' + std::string(256, 'a') + '"', ""},
      {R"("")", ""},
      {'"' + std::string(257, 'a') + '"', "longer than 256 characters"},
      {R"("a\u0000b")", "holds a control character"},
      {R"("a\nb")", "holds a control character"},
      {R"("a\u0085")", "holds a control character"},
  };
  for (const auto& c : cases) {
    for (const auto& id : ids) {
      // Works on a copy, because the template is used again for the next id.
      std::string json = c.json;
      // The search is case-sensitive, so it skips lowercase keys: {"id":ID} with the empty id
      // becomes {"id":""}. A template must hold the uppercase marker, as a failed find would make
      // replace throw.
      json.replace(json.find("ID"), 2, id.json);
      // For RegResult.id and 257 letters this gives "invalid field RegResult.id: longer than 256
      // characters".
      const std::string want =
          id.error.empty() ? "decoded" : "invalid field " + c.field + ": " + id.error;
      // Only the first 80 characters are printed on failure, which keeps the long ids out of the
      // output.
      EXPECT_EQ(c.decode(json), want) << json.substr(0, 80);
    }
  }
}

// Free text may be longer than 256 characters and may hold control characters. The "id" key inside
// params is not checked either, since that value is kept as raw text.
TEST(MqttPayloads, OnlyIdsAreBounded) {
  const std::string longText(5000, 'x');
  auto task = DecodePayload<TaskRequest>(R"({"type":")" + longText +
                                         R"(\n","task":"t",)"
                                         R"("params":{"id":")" +
                                         longText + R"(\u0001"}})");
  ASSERT_TRUE(task) << task.error().Text();
  // The \n in the raw literal is a JSON escape, so the decoded type ends in one real newline.
  EXPECT_EQ(task->Type, longText + "\n");
  // Covers error at both levels: a long one with a tab at the top, and a short one with a newline
  // inside an element.
  auto reg = DecodePayload<AppRegResponse>(R"({"error":")" + longText +
                                           R"(\t",)"
                                           R"("result":[{"temporary_id":"t","error":"a\nb"}]})");
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ(reg->Result[0].Error, "a\nb");
}

// The same requests carry these values in full when written with ToJsonText, so hiding them is the
// work of MaskedText alone. The application name must stay readable, which rules out passing by
// blanking the whole text.
TEST(MqttPayloads, MaskedTextHidesIdsAndSecrets) {
  const auto verify = MaskedText(MakeAppVerifyRequest("P1-id", "s3cr3t"));
  EXPECT_EQ(verify.find("s3cr3t"), std::string::npos) << verify;
  EXPECT_EQ(verify.find("P1-id"), std::string::npos) << verify;
  const auto reg = MaskedText(MakeAppRegRequest("temp_ab12", "ZO Zavir", "0.2.2.0"));
  EXPECT_EQ(reg.find("temp_ab12"), std::string::npos) << reg;
  EXPECT_NE(reg.find("ZO Zavir"), std::string::npos) << reg;
}

}  // namespace
}  // namespace zel::platform::mqtt
