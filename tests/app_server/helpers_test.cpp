// Pure pieces of the application server: bounds on application input, the session-id metadata,
// the stored form of a task request, and the registry of open task streams.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "app_server/server.h"
#include "app_server/session_helpers.h"
#include "app_server/session_registry.h"
#include "app_server/task_helpers.h"
#include "app_server/text_limits.h"

namespace zel::app_server {
namespace {

using namespace std::chrono_literals;
namespace sa = software_agent;

// The accepted shape is 44 characters: 43 from the alphabet and one "=". Padded base64 of 32 bytes
// has this length, since ten groups of three bytes give 40 characters and the last two bytes give
// three more and a "=".
const std::string kSid = std::string(43, 'A') + "=";

// The limit counts characters, not bytes: 256 two-byte letters (512 bytes) pass, while 257 ASCII
// letters fail.
TEST(AppServerText, IdsAreBounded) {
  struct Case {
    std::string name, id, error;
  };
  // The NUL row passes its length, because a string built from the bare literal would end at the
  // NUL and hold only "a". "\xc2\x85" is valid UTF-8 for U+0085, so control characters have to be
  // looked for after decoding. "\xc0\xaf" spells "/" in two bytes, which UTF-8 forbids.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "app-1_X", ""},
      {"256 characters", std::string(256, 'a'), ""},
      {"256 two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "ж";
         return s;
       }(),
       ""},
      {"257 characters", std::string(257, 'a'), "идентификатор длиннее 256 символов"},
      {"NUL", std::string("a\0b", 3), "идентификатор содержит управляющие символы"},
      {"newline", "a\nb", "идентификатор содержит управляющие символы"},
      {"DEL", "a\x7f", "идентификатор содержит управляющие символы"},
      {"C1", "a\xc2\x85", "идентификатор содержит управляющие символы"},
      {"not UTF-8", "a\xff", "идентификатор не в кодировке UTF-8"},
      {"overlong encoding", "\xc0\xaf", "идентификатор не в кодировке UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckId(c.id);
    // An empty error in the table stands for success; the error is read only when the check
    // failed.
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
  }
}

TEST(AppServerText, TextsAreCutOnCharacterBoundariesAndMadeValid) {
  EXPECT_EQ(CutText("short", 10), "short");
  // The limit covers the kept bytes only; the three-byte ellipsis comes on top, so this result is
  // six bytes long.
  EXPECT_EQ(CutText("abcdef", 3), "abc…");
  // "ж" is two bytes: a cut inside it backs up to its start.
  EXPECT_EQ(CutText("жжж", 3), "ж…");
  // Without an explicit limit the cut falls at kMaxLoggedText.
  EXPECT_EQ(CutText(std::string(1 << 20, 'x')).size(), kMaxLoggedText + std::string("…").size());

  EXPECT_EQ(ValidUtf8("ok ж"), "ok ж");
  // The literal is split because a hex escape swallows every hex digit after it, so "\xffb" would
  // be read as one escape.
  EXPECT_EQ(ValidUtf8("a\xff"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  // After 0xE0 the next byte must be 0xA0 to 0xBF, so these two form no sequence and each is
  // replaced by its own U+FFFD.
  EXPECT_EQ(ValidUtf8("\xe0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(HoldsControlCharacter("a\tb"));
  // The letter "ы" is encoded as D1 8B, and 8B alone lies in the C1 range: a check by bytes would
  // wrongly report it.
  EXPECT_FALSE(HoldsControlCharacter("обычный текст"));
}

TEST(AppServerSession, SessionIdFromMetadata) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string id, error;
  };
  // A malformed id gets the "not found" answer, distinct from a missing or empty one. The last two
  // rows are both 44 characters long, so length alone cannot reject them: one lacks the padding,
  // the other has a "+" from the standard alphabet.
  const Case cases[] = {
      {"no metadata at all", {}, "", "отсутствуют метаданные запроса"},
      {"no session-id", {{"user-agent", "x"}}, "", "session-id не указан"},
      {"empty value", {{"session-id", ""}}, "", "session-id не указан"},
      {"issued shape", {{"session-id", kSid}}, kSid, ""},
      {"first of two values", {{"session-id", kSid}, {"session-id", "other"}}, kSid, ""},
      {"too short", {{"session-id", "abc"}}, "", "сессия в хранилище не найдена"},
      {"overlong",
       {{"session-id", std::string(100000, 'A')}},
       "",
       "сессия в хранилище не найдена"},
      {"no padding",
       {{"session-id", std::string(44, 'A')}},
       "",
       "сессия в хранилище не найдена"},
      {"standard alphabet",
       {{"session-id", std::string(42, 'A') + "+="}},
       "",
       "сессия в хранилище не найдена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata md;
    // The string_ref keys and values own nothing; they point into the table row, which outlives
    // md.
    for (const auto& [k, v] : c.metadata)
      md.emplace(grpc::string_ref(k.data(), k.size()), grpc::string_ref(v.data(), v.size()));
    auto id = GetSessionID(md);
    EXPECT_EQ(id ? *id : "", c.id);
    EXPECT_EQ(id ? "" : id.error().Text(), c.error);
  }
}

TEST(AppServerSession, SessionTokensHaveTheIssuedShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = GenerateSessionToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 44u);
    EXPECT_TRUE(IsSessionIdShape(*token)) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AppServerSession, StatusTextAsAGoClientPrintsIt) {
  EXPECT_EQ(GoStatusText(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "x")),
            "rpc error: code = Unauthenticated desc = x");
  EXPECT_EQ(GoStatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "y")),
            "rpc error: code = DeadlineExceeded desc = y");
}

// An IPv6 address needs brackets to keep its colons apart from the port's; one already in brackets
// is not wrapped again.
TEST(AppServerAddress, HostAndPort) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 5050), "127.0.0.1:5050");
  EXPECT_EQ(ListenAddress("::1", 5050), "[::1]:5050");
  EXPECT_EQ(ListenAddress("[::1]", 5050), "[::1]:5050");
  EXPECT_EQ(ListenAddress("localhost", 1), "localhost:1");
}

TEST(AppServerTasks, StoredRequestRoundTrip) {
  sa::TaskRequest request;
  request.set_task_id("t-1");
  request.set_task_type(sa::CONFIGURATION_IMPORT);
  request.mutable_configuration()->set_configuration("{\"a\":\"ж\"}");
  const std::string json = TaskRequestJson(request);
  EXPECT_EQ(
      json,
      R"({"task_id":"t-1","task_type":1,"Data":{"Configuration":{"configuration":"{\"a\":\"ж\"}"}}})");

  // Data holds the whole request as JSON, not just the configuration text.
  bus::Task task{.ID = "t-1", .TaskType = 1, .Data = Bytes(json.begin(), json.end())};
  auto back = MapTaskRequestFromTask(task);
  EXPECT_TRUE(back.has_task_id());
  EXPECT_EQ(back.task_id(), "t-1");
  EXPECT_EQ(back.task_type(), sa::CONFIGURATION_IMPORT);
  EXPECT_EQ(back.configuration().configuration(), "{\"a\":\"ж\"}");

  // An unset configuration text drops its key, but the "Configuration" object stays, so the kind
  // of request is still recorded.
  request.mutable_configuration()->clear_configuration();
  EXPECT_EQ(TaskRequestJson(request),
            R"({"task_id":"t-1","task_type":1,"Data":{"Configuration":{}}})");

  // Data that cannot be read gives an empty text, never a failure.
  for (const std::string& bad : std::vector<std::string>{
           "", "not json", "[1]", R"({"Data":{"Configuration":{"configuration":7}}})",
           std::string(100000, '[')}) {
    SCOPED_TRACE(bad.substr(0, 20));
    task.Data = Bytes(bad.begin(), bad.end());
    // 2^40 does not fit a 32-bit protobuf enum; such a type must read back as
    // CONFIGURATION_EXPORT. The id survives unreadable Data because it is taken from the task
    // itself.
    task.TaskType = int64_t{1} << 40;
    auto r = MapTaskRequestFromTask(task);
    EXPECT_EQ(r.task_id(), "t-1");
    EXPECT_TRUE(r.has_configuration());
    EXPECT_EQ(r.configuration().configuration(), "");
    EXPECT_EQ(r.task_type(), sa::CONFIGURATION_EXPORT);
  }
}

sa::TaskRequest Req(const std::string& id) {
  sa::TaskRequest r;
  r.set_task_id(id);
  return r;
}

TEST(AppServerRegistry, QueueTakesTenThenWaitsOrEnds) {
  ClientSession entry("app");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(entry.Push(Req(std::to_string(i)), 0ms), ClientSession::Offer::kTaken);
  // A push that times out leaves nothing behind: "x" is missing from the final count.
  EXPECT_EQ(entry.Push(Req("x"), 10ms), ClientSession::Offer::kTimedOut);

  // A waiting producer gets room as soon as the stream takes a request.
  auto waiting = std::async(std::launch::async, [&] { return entry.Push(Req("y"), 60s); });
  auto out = entry.Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->task_id(), "0");
  EXPECT_EQ(waiting.get(), ClientSession::Offer::kTaken);

  // A producer waiting on a full queue learns at once that the stream ended.
  auto blocked = std::async(std::launch::async, [&] { return entry.Push(Req("z"), 60s); });
  int cancels = 0;
  entry.Bind({}, [&] { ++cancels; });
  entry.Close();
  entry.Close();
  // The result is the same if the producer thread starts late and pushes only after Close.
  EXPECT_EQ(blocked.get(), ClientSession::Offer::kDone);
  EXPECT_EQ(cancels, 1);
  // Closing stops Next even with requests queued; they stay available to Drain.
  EXPECT_FALSE(entry.Next());
  // Ten went in, "0" was taken and "y" took its place, leaving "1" to "9" and "y".
  EXPECT_EQ(entry.Drain().size(), 10u);
}

// The stream is told of a request only when it waits for one; once unbound, never again.
TEST(AppServerRegistry, AStreamIsWokenOnlyWhileItWaits) {
  ClientSession entry("app");
  int woken = 0;
  entry.Bind([&] { ++woken; }, {});
  ASSERT_EQ(entry.Push(Req("a"), 0ms), ClientSession::Offer::kTaken);
  EXPECT_EQ(woken, 0);  // it has not asked yet: it takes "a" when it does
  EXPECT_EQ(entry.Next()->task_id(), "a");
  // An empty result from Next is what marks the stream as waiting.
  EXPECT_FALSE(entry.Next());  // now it waits
  ASSERT_EQ(entry.Push(Req("b"), 0ms), ClientSession::Offer::kTaken);
  ASSERT_EQ(entry.Push(Req("c"), 0ms), ClientSession::Offer::kTaken);
  // The push of "b" used up the wait, so "c" wakes nobody. A woken stream must therefore call Next
  // until it comes back empty, or it would miss requests.
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(entry.Next()->task_id(), "b");
  EXPECT_EQ(entry.Next()->task_id(), "c");
  EXPECT_FALSE(entry.Next());
  // The empty Next just before left the stream waiting, so only Unbind keeps the push of "d" from
  // waking it.
  entry.Unbind();
  ASSERT_EQ(entry.Push(Req("d"), 0ms), ClientSession::Offer::kTaken);
  EXPECT_EQ(woken, 1);
  // Binding to a closed entry ends the stream at once.
  entry.Close();
  int closed = 0;
  entry.Bind({}, [&] { ++closed; });
  EXPECT_EQ(closed, 1);
}

TEST(AppServerRegistry, ANewStreamReplacesTheOldAndTakesItsQueue) {
  SessionRegistry registry;
  auto first = registry.Open("s1", "app");
  int firstCancelled = 0;
  first->Bind({}, [&] { ++firstCancelled; });
  ASSERT_EQ(first->Push(Req("a"), 0ms), ClientSession::Offer::kTaken);
  ASSERT_EQ(first->Push(Req("b"), 0ms), ClientSession::Offer::kTaken);

  // Opening the same session id again cancels and closes the old entry and hands its queued
  // requests over in order.
  auto second = registry.Open("s1", "app");
  EXPECT_EQ(firstCancelled, 1);
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(registry.Find("s1"), second);
  auto out = second->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->task_id(), "a");

  // The old stream's clean-up leaves the new entry alone.
  registry.Remove("s1", first);
  EXPECT_EQ(registry.Find("s1"), second);
  // The replaced entry must be gone from the lookup by application too, or a request could go to a
  // closed stream.
  EXPECT_EQ(registry.FindByApp("app").size(), 1u);
  EXPECT_TRUE(registry.FindByApp("").empty());
  registry.Remove("s1", second);
  EXPECT_EQ(registry.Size(), 0u);

  auto third = registry.Open("s2", "");
  registry.Shut();
  EXPECT_TRUE(third->Closed());
  // After Shut, Open returns null, so callers must check the result before using the entry.
  EXPECT_EQ(registry.Open("s3", "app"), nullptr);
}

}  // namespace
}  // namespace zel::app_server
