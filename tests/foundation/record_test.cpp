/*
 * Tests how record descriptions drive JSON writing, JSON reading and two text forms. Each struct
 * has a Describe overload that lists its fields with their names and options, and the generic
 * functions work from that list alone. The structs here cover embedded records, omitted fields,
 * raw JSON, vectors and field checks.
 */
#include "foundation/record.h"

#include <gtest/gtest.h>

namespace zel::testrec {

struct Routing {
  std::string AppID, Service, TaskName;
};
// With no json option the field name itself is the key, so the output has "AppID" in that exact
// case.
constexpr auto Describe(std::type_identity<Routing>) {
  return record::Record<Routing>("Routing", record::F("AppID", &Routing::AppID),
                                 record::F("Service", &Routing::Service),
                                 record::F("TaskName", &Routing::TaskName));
}

struct Ident {
  std::string AppUID, Name;
};
constexpr auto Describe(std::type_identity<Ident>) {
  return record::Record<Ident>("Ident", record::F("AppUID", &Ident::AppUID, {.json = "appuid"}),
                               record::F("Name", &Ident::Name, {.json = "name"}));
}

// Hides zel::Status within this namespace, which is why the checking function further down spells
// out the full name.
struct Status {
  Routing Route;
  std::string ID;
  Bytes Data;
  RawJson Result;
  std::string Error;
  Ident App;
  std::vector<Ident> Others;
  bool Verify = false;
  int64_t Count = 0;
  Json Value;
};
constexpr auto Describe(std::type_identity<Status>) {
  using record::F;
  // Route is embedded without a key, so its fields move up into the parent object. App is also
  // embedded but has a key and therefore stays nested. Others never reaches the JSON.
  return record::Record<Status>(
      "Status", F("Route", &Status::Route, {.embedded = true}), F("ID", &Status::ID, {.json = "id"}),
      F("Data", &Status::Data, {.json = "data", .omitempty = true}),
      F("Result", &Status::Result, {.json = "result", .omitempty = true}),
      F("Error", &Status::Error, {.json = "error", .omitempty = true}),
      F("App", &Status::App, {.json = "app", .embedded = true}),
      F("Others", &Status::Others, {.nojson = true}),
      F("Verify", &Status::Verify, {.json = "verify", .omitempty = true}),
      F("Count", &Status::Count, {.json = "count"}), F("Value", &Status::Value, {.json = "value"}));
}

TEST(Record, JsonKeysOrderOmissionAndFlattening) {
  Status s;
  s.Route.AppID = "a1";
  s.ID = "t1";
  s.Data = {1, 2, 255};
  s.Result.text = R"({"ok":true})";
  s.App = {"u1", "n"};
  s.Count = 7;
  s.Value = "x";
  // Bytes are written as base64, so 1, 2, 255 becomes "AQL/". Raw JSON goes in as it is, not as a
  // quoted string.
  EXPECT_EQ(ToJsonText(s),
            R"({"AppID":"a1","Service":"","TaskName":"","id":"t1","data":"AQL/",)"
            R"("result":{"ok":true},"app":{"appuid":"u1","name":"n"},"count":7,"value":"x"})");

  Status empty;
  // Empty data, result, error and a false verify vanish because of omitempty; fields without it
  // are written even when zero or null.
  EXPECT_EQ(ToJsonText(empty),
            R"({"AppID":"","Service":"","TaskName":"","id":"","app":{"appuid":"","name":""},)"
            R"("count":0,"value":null})");
}

// Keys match without regard to case, so "appid" fills AppID, and unknown keys such as "extra" are
// ignored.
TEST(Record, JsonRoundTripAndLenientKeys) {
  auto parsed = ParseJson<Status>(
      R"({"appid":"a9","ID":"t2","data":"AQL/","result":[1,2],"app":{"AppUID":"u"},"count":3,"extra":1})");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Route.AppID, "a9");
  EXPECT_EQ(parsed->ID, "t2");
  EXPECT_EQ(parsed->Data, (Bytes{1, 2, 255}));
  EXPECT_EQ(parsed->Result.text, "[1,2]");
  EXPECT_EQ(parsed->App.AppUID, "u");
  EXPECT_EQ(parsed->Count, 3);
}

TEST(Record, JsonDecodeErrors) {
  struct Case {
    std::string json, error_part;
  };
  // Errors name the record and field. A number in quotes is not converted, and a fraction is not
  // rounded to fit an integer.
  const Case cases[] = {
      {R"({"count":"7"})", "cannot unmarshal string into field Status.count of type int64"},
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into field Status.count"},
      {R"({"data":"***"})", "illegal base64 data in field Status.data"},
      {R"([1])", "cannot unmarshal array"},
      {R"({"id":)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson<Status>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
  }
}

// Stands in for a field check: a failure here must turn into a failed parse.
zel::Status RefuseX(std::string_view v) {
  if (v.find('x') != std::string_view::npos) return Fail("holds an x");
  return {};
}

struct Checked {
  Ident Who;
  std::string Key;
  std::string Free;
  RawJson Raw;
};
constexpr auto Describe(std::type_identity<Checked>) {
  using record::F;
  return record::Record<Checked>(
      "Checked", F("Who", &Checked::Who, {.json = "who"}),
      F("Key", &Checked::Key, {.json = "key", .check = RefuseX}),
      F("Free", &Checked::Free, {.json = "free"}),
      F("Raw", &Checked::Raw, {.json = "raw", .omitempty = true}));
}

TEST(Record, FieldCheckRefusesOnlyItsOwnField) {
  // Both "free" and the inner "key" of raw hold an x, yet they pass: the check belongs to one
  // field, not to every key of that name.
  auto ok = ParseJson<Checked>(R"({"key":"abc","free":"xxx","raw":{"key":"x"}})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Key, "abc");

  auto bad = ParseJson<Checked>(R"({"key":"axc"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid field Checked.key: holds an x");

  // A null or absent checked field reads as empty and is not refused.
  EXPECT_TRUE(ParseJson<Checked>(R"({"key":null})"));
}

TEST(Record, NullRawValueReadsAsAbsent) {
  auto parsed = ParseJson<Checked>(R"({"raw":null})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Raw.empty());
  // A null raw value is read as empty, so omitempty drops it when the record is written back.
  EXPECT_EQ(ToJsonText(*parsed), R"({"who":{"appuid":"","name":""},"key":"","free":""})");

  auto kept = ParseJson<Checked>(R"({"raw":[null, {"a" : 1}]})");
  ASSERT_TRUE(kept);
  // Only a null at the top counts as absent; one inside the array is kept. The text is stored
  // without the original spaces.
  EXPECT_EQ(kept->Raw.text, R"([null,{"a":1}])");
}

TEST(Record, PlusVText) {
  Status s;
  s.Route.AppID = "a1";
  s.ID = "t1";
  s.Data = {1, 2};
  s.Others = {{"u", "n"}};
  s.Value = "v";
  // This form masks nothing, prints bytes as decimal numbers and includes Others, although the
  // JSON leaves it out.
  EXPECT_EQ(PlusV(s),
            "{Route:{AppID:a1 Service: TaskName:} ID:t1 Data:[1 2] Result:[] Error: "
            "App:{AppUID: Name:} Others:[{AppUID:u Name:n}] Verify:false Count:0 Value:v}");
  // A null pointer prints as <nil>; a set one prints its record with a leading ampersand.
  EXPECT_EQ(PlusV(std::shared_ptr<Ident>()), "<nil>");
  EXPECT_EQ(PlusV(std::make_shared<Ident>(Ident{"u", "n"})), "&{AppUID:u Name:n}");
}

TEST(Record, MaskedTextHidesSensitiveFieldsAtEveryDepth) {
  Status s;
  s.Route.AppID = "a1";
  s.ID = "secret-id";
  s.App = {"uid", "name"};
  s.Others = {{"uid2", "n2"}};
  s.Data = {1, 2};
  // ID and AppUID are hidden, also inside the vector, but AppID is not. Raw JSON and bytes print
  // as lists of numbers, so the empty result is [].
  EXPECT_EQ(MaskedText(s),
            "Status{Route: Routing{AppID: a1, Service: , TaskName: }, ID: *****, Data: [1, 2], "
            "Result: [], Error: , App: Ident{AppUID: *****, Name: name}, "
            "Others: [Ident{AppUID: *****, Name: n2}], Verify: false, Count: 0, Value: <nil>}");
  EXPECT_EQ(MaskedText(std::shared_ptr<Ident>()), "<nil>");
}

}  // namespace zel::testrec
