/*
 * Pins down how RawMemberText pulls one top-level member's value out of JSON text: the exact
 * source characters of the value, or nothing when the text is not one well-formed object holding
 * the key. A table of hand-written cases fixes the exact text for each input. A sweep then cuts
 * and corrupts one request and compares each answer with Json::parse, which catches disagreements
 * nobody thought to list. The table compares characters and the sweep compares parsed values, so
 * number spelling and inner whitespace are guarded by the table alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/decode.h"

namespace zel::platform::mqtt {
namespace {

// The values are ones a parse and re-dump would not give back as written: the 23-digit port
// overflows 64-bit integers and 2.50 would lose its zero. The adjacent literals join into one
// document.
constexpr std::string_view kRequest =
    R"({"type":"config_import","task":"T1","appuid":"A",)"
    R"("params":{"port":12345678901234567890123,"x":[1,2.50,"a\"b"]}})";

TEST(MqttRawMember, Values) {
  struct Case {
    // An owning string, not a C string, so the document with a NUL byte keeps all 8 of its bytes.
    std::string name, doc, key;
    // Unset covers both a well-formed document without the key and a malformed one. A member whose
    // value is null is neither: it wants the four characters null.
    std::optional<std::string> want;
  };
  // 200,000 brackets nested 100,000 deep: a scan that recursed once per level would need as many
  // stack frames. The last case opens the same depth and never closes it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"request params", std::string(kRequest), "params",
       R"({"port":12345678901234567890123,"x":[1,2.50,"a\"b"]})"},
      {"request member after no others", std::string(kRequest), "type", R"("config_import")"},
      {"big integer kept", R"({"n":12345678901234567890123})", "n", "12345678901234567890123"},
      {"trailing zeros and exponent kept", R"({"n":2.500E+07,"m":-0.0})", "n", "2.500E+07"},
      {"negative zero kept", R"({"n":2.500E+07,"m":-0.0})", "m", "-0.0"},
      {"brackets, quotes and escapes inside nested strings",
       R"({"a":{"s":"}]\"{[","t":["\\",{"u":"\\\"}"}]},"b":1})", "a",
       R"({"s":"}]\"{[","t":["\\",{"u":"\\\"}"}]})"},
      {"member after tricky value", R"({"a":["]\"",{"}":"{"}],"b":[2.50]})", "b", "[2.50]"},
      {"escaped key", R"({"par\u0061ms":{"p":1}})", "params", R"({"p":1})"},
      {"simple escapes in key", R"({"\"\\\/\b\f\n\r\t":7})", "\"\\/\b\f\n\r\t", "7"},
      {"surrogate pair in key", R"({"\ud83d\ude00":1})", "\xF0\x9F\x98\x80", "1"},
      {"raw UTF-8 key", "{\"\xD0\xB6\":1}", "\xD0\xB6", "1"},
      {"key holding a colon", R"({"a:b":1,"a":2})", "a:b", "1"},
      {"empty key", R"({"":3})", "", "3"},
      {"duplicate key takes last", R"({"a":1,"b":0,"a":[2]})", "a", "[2]"},
      {"duplicate by escape takes last", R"({"a":1,"\u0061":2})", "a", "2"},
      {"key only as a nested member", R"({"x":{"params":1}})", "params", std::nullopt},
      {"key only as a string value", R"({"x":"params"})", "params", std::nullopt},
      {"missing key", R"({"a":1})", "b", std::nullopt},
      {"empty object", "{}", "a", std::nullopt},
      {"key is case-sensitive", R"({"Params":1})", "params", std::nullopt},
      {"string value with escapes", R"({"s":"a\"b\\c\u00e9"})", "s", R"("a\"b\\c\u00e9")"},
      {"null value", R"({"a":null})", "a", "null"},
      {"bool value", R"({"a":false})", "a", "false"},
      {"empty containers", R"({"a":[],"b":{ }})", "b", "{ }"},
      {"whitespace around dropped, inside kept", " \t\r\n{ \"a\" \n:\t[ 1 , {} ]\r\n, \"b\":1 } \n",
       "a", "[ 1 , {} ]"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", "a", "1"},
      {"deep value", "{\"a\":" + deep + "}", "a", deep},
      {"array doc", R"([{"a":1}])", "a", std::nullopt},
      {"string doc", R"("a")", "a", std::nullopt},
      {"number doc", "1", "a", std::nullopt},
      {"null doc", "null", "a", std::nullopt},
      {"empty doc", "", "a", std::nullopt},
      {"whitespace doc", " \n", "a", std::nullopt},
      {"truncated after value", R"({"a":1)", "a", std::nullopt},
      {"truncated in string", R"({"a":"x)", "a", std::nullopt},
      {"truncated in nested value", R"({"a":[1,{"b":2})", "a", std::nullopt},
      {"truncated escape", R"({"a":"\)", "a", std::nullopt},
      {"mismatched closer", R"({"a":[1}]})", "a", std::nullopt},
      {"extra closer", R"({"a":1}})", "a", std::nullopt},
      {"trailing text", R"({"a":1} x)", "a", std::nullopt},
      {"second document", R"({"a":1}{"a":2})", "a", std::nullopt},
      {"trailing comma", R"({"a":1,})", "a", std::nullopt},
      {"trailing comma in array", R"({"a":[1,]})", "a", std::nullopt},
      {"missing colon", R"({"a" 1})", "a", std::nullopt},
      {"missing comma", R"({"a":1 "b":2})", "a", std::nullopt},
      {"unquoted key", R"({a:1})", "a", std::nullopt},
      {"single quotes", R"({'a':1})", "a", std::nullopt},
      {"array member without value", R"({"a":[1 2]})", "a", std::nullopt},
      {"nested member without colon", R"({"a":{"b"}})", "a", std::nullopt},
      {"bad literal", R"({"a":nul})", "a", std::nullopt},
      {"leading zero", R"({"a":01})", "a", std::nullopt},
      {"bare minus", R"({"a":-})", "a", std::nullopt},
      {"fraction without digits", R"({"a":1.})", "a", std::nullopt},
      {"exponent without digits", R"({"a":1e+})", "a", std::nullopt},
      {"plus sign", R"({"a":+1})", "a", std::nullopt},
      {"unknown escape", R"({"a":"\x"})", "a", std::nullopt},
      {"short unicode escape", R"({"a":"\u12"})", "a", std::nullopt},
      {"lone high surrogate", R"({"a":"\ud83d"})", "a", std::nullopt},
      {"lone low surrogate", R"({"a":"\ude00"})", "a", std::nullopt},
      {"lone surrogate in another key", R"({"\ud83d":1,"a":2})", "a", std::nullopt},
      {"control character in string", "{\"a\":\"x\ny\"}", "a", std::nullopt},
      {"invalid UTF-8 in string", "{\"a\":\"\xFF\"}", "a", std::nullopt},
      {"overlong UTF-8 in string", "{\"a\":\"\xC0\xAF\"}", "a", std::nullopt},
      {"UTF-8 cut short at the end", "{\"a\":\"\xE2\x82", "a", std::nullopt},
      {"vertical tab is not whitespace", "{\"a\":\v1}", "a", std::nullopt},
      {"nul byte", std::string("{\"a\":1\0}", 8), "a", std::nullopt},
      {"100k unclosed arrays", "{\"a\":" + std::string(100000, '['), "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = RawMemberText(c.doc, c.key);
    // ASSERT, since the comparison below dereferences the result.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

// Every cut and every single-byte corruption of a request must be answered as the parser would: a
// value exactly when the text parses to an object holding the key, and that value's text parsing
// to what the parser holds there.
TEST(MqttRawMember, AgreesWithTheParser) {
  // The key a appears twice, so the later array must win, and b exists only inside that array, so
  // the intact text must not yield it. The second part is an ordinary literal because a raw one
  // would keep \xD0\xB6 as eight characters instead of two bytes.
  const std::string base =
      R"( {"type":"x","a":{"s":"}]\"{[\\","t":[-1.5e3,true,null,"\u00e9\ud83d\ude00"]},)"
      "\"\xD0\xB6\":[[],{}],\"a\":[0,{\"b\":\"c\"}]} ";
  std::vector<std::string> docs;
  // The bound is inclusive, so the sweep runs from the empty text to the whole one. Only the last
  // two cuts parse, as the final character is a space.
  for (std::size_t n = 0; n <= base.size(); ++n) docs.push_back(base.substr(0, n));
  // Ten replacements per byte, mostly structural characters. Going by byte also splits the
  // two-byte key, leaving invalid UTF-8 that both sides must refuse.
  for (std::size_t i = 0; i < base.size(); ++i)
    for (char c : std::string_view("\"\\{}[]:,0 ")) {
      std::string doc = base;
      doc[i] = c;
      docs.push_back(doc);
    }
  std::size_t found = 0;
  for (const auto& doc : docs) {
    // With exceptions off, a failed parse yields a discarded value, for which is_object() is
    // false, so malformed text counts as not holding the key.
    const auto parsed = Json::parse(doc, nullptr, /*allow_exceptions=*/false);
    for (std::string_view key : {"a", "type", "\xD0\xB6", "b"}) {
      const auto got = RawMemberText(doc, key);
      const bool held = parsed.is_object() && parsed.contains(key);
      ASSERT_EQ(got.has_value(), held) << "key " << key << " in " << doc;
      if (!got) continue;
      ++found;
      // Values are compared because the parser does not keep the source text.
      EXPECT_EQ(Json::parse(*got), parsed.at(key)) << "key " << key << " in " << doc;
    }
  }
  // Guards against a sweep that passes because both sides refuse everything. A replacement equal
  // to the byte already there leaves the text intact, and each intact copy yields three values, so
  // 34 of them already make 102.
  EXPECT_GT(found, 100u);
}

}  // namespace
}  // namespace zel::platform::mqtt
