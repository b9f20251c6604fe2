/*
 * Checks the guards that incoming message text passes before the rest of the program uses it.
 * Nesting is bounded first, then the text is parsed, then it is decoded into a struct, while ids
 * have a check of their own. The tables pair an input with the exact outcome, so error wording is
 * part of what is tested. Two small builders produce text of a chosen depth for the limit of 64.
 */
#include "platform/mqtt/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mqtt/payloads.h"

namespace zel::platform::mqtt {
namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The innermost value is a scalar, which adds no level, so depth 2 gives {"a":{"a":1}} and counts
// as exactly two.
std::string NestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(MqttDecode, NestingDepth) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  const std::string deep(100000, '[');
  const Case cases[] = {
      {"scalar", "1", true},
      {"64 arrays", Nested(64), true},
      {"65 arrays", Nested(65), false},
      {"64 objects", NestedObjects(64), true},
      {"65 objects", NestedObjects(65), false},
      {"100k unclosed arrays", deep, false},
      {"100k unclosed objects", std::string(100000, '{'), false},
      {"100k arrays closed", deep + std::string(100000, ']'), false},
      {"mixed, 65 deep", R"({"a":[)" + Nested(63, '{', '}') + "]}", false},
      {"brackets inside strings do not count",
       R"({"a":")" + std::string(1000, '[') + R"(","b":[1]})", true},
      {"escaped quote and backslash inside a string",
       R"({"a":"\")" + std::string(100, '[') + R"(\\"})", true},
  };
  for (const auto& c : cases) {
    auto st = CheckJsonDepth(c.text);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (c.ok)
      EXPECT_TRUE(ParseBoundedJson(c.text)) << c.name;
    else
      EXPECT_EQ(st.error().Text(), "JSON nested deeper than 64 levels") << c.name;
  }
  // 10001 inner arrays side by side are only two levels deep. A counter that failed to go down at
  // each closing bracket would pass 64 here.
  std::string siblings = "[";
  for (int i = 0; i < 10000; ++i) siblings += "[1],";
  siblings += "[]]";
  EXPECT_TRUE(CheckJsonDepth(siblings));
  EXPECT_TRUE(ParseBoundedJson(siblings));
}

TEST(MqttDecode, ParseRefusesDeepAndMalformedText) {
  // A stack-deep document is refused before the parser sees it.
  auto deep = ParseBoundedJson(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "JSON nested deeper than 64 levels");

  auto ok = ParseBoundedJson(Nested(64));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_array());

  // Empty text is an error too, not an empty value, and so is a surplus brace after a complete
  // object.
  for (std::string text : {"", "{", "not json", R"({"a":1}})", "\xff"}) {
    auto bad = ParseBoundedJson(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();
  }
}

TEST(MqttDecode, Ids) {
  struct Case {
    std::string name, id, error;
  };
  // Each letter takes two bytes in UTF-8, so 256 of them are 512 bytes and still pass: the limit
  // counts characters.
  std::string cyrillic;
  for (int i = 0; i < 256; ++i) cyrillic += "ж";
  // The NUL row gives its length, since a plain literal would end at the NUL. The last row breaks
  // both rules and must report the control character, so excess length alone cannot end the check
  // early.
  const Case cases[] = {
      {"empty", "", ""},
      {"uuid", "3f0c2a4e-8a55-4b7a-9a51-2b1f7b8e9c10", ""},
      {"256 characters", std::string(256, 'a'), ""},
      {"257 characters", std::string(257, 'a'), "longer than 256 characters"},
      {"256 two-byte characters", cyrillic, ""},
      {"257 two-byte characters", cyrillic + "ж", "longer than 256 characters"},
      {"nul", std::string("a\0b", 3), "holds a control character"},
      {"tab", "a\tb", "holds a control character"},
      {"escape", "\x1b[31m", "holds a control character"},
      {"del", "a\x7f", "holds a control character"},
      {"c1 next line", "a\xc2\x85", "holds a control character"},
      {"no-break space is text", "a\xc2\xa0", ""},
      {"long and with control", std::string(300, 'a') + "\n", "holds a control character"},
  };
  for (const auto& c : cases) {
    auto st = CheckId(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

TEST(MqttDecode, PayloadMustBeAnObject) {
  struct Case {
    std::string text, error;
  };
  // The top level has no key to name, so the struct's name stands for both field and type.
  const Case cases[] = {
      {"null", "cannot unmarshal null into field TaskRequest of type TaskRequest"},
      {"[]", "cannot unmarshal array into field TaskRequest of type TaskRequest"},
      {R"("task")", "cannot unmarshal string into field TaskRequest of type TaskRequest"},
      {"42", "cannot unmarshal number into field TaskRequest of type TaskRequest"},
      {"true", "cannot unmarshal bool into field TaskRequest of type TaskRequest"},
  };
  for (const auto& c : cases) {
    auto r = DecodePayload<TaskRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto empty = DecodePayload<TaskRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TaskRequest{});
}

}  // namespace
}  // namespace zel::platform::mqtt
