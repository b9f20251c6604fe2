// The reference application client against the real server: the calls a new integrator copies.

#include "app_client/client.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "fixture.h"
#include "support/process.h"

namespace zel::app_server::testing {
namespace {

using app_client::Answer;

TEST(AppClientAnswers, StatusListsAndTheirTexts) {
  auto two = app_client::ParseAnswers("PROCESSING,ERROR", "bad");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].status, sa::PROCESSING);
  EXPECT_EQ((*two)[0].message, "");
  EXPECT_EQ((*two)[1].status, sa::ERROR);
  EXPECT_EQ((*two)[1].message, "bad");
  // One wrong entry refuses the whole list: "DONE," fails for the empty name after its comma, and
  // "done" for its lower case. An empty list is an error too, not a list of no answers.
  for (std::string bad : {"", "DONE,", "done", "RECEIVED", "LATER"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(app_client::ParseAnswers(bad, ""));
  }
}

TEST(AppClientState, SurvivesARoundTripAndStaysPrivate) {
  zel::testing::TempDir dir;
  const auto path = dir.Path() / "state.json";
  auto empty = app_client::LoadState(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessionId.empty());
  ASSERT_TRUE(app_client::SaveState(path, {"127.0.0.1:1", "sid", "inst"}));
  auto back = app_client::LoadState(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, "127.0.0.1:1");
  EXPECT_EQ(back->sessionId, "sid");
  EXPECT_EQ(back->instanceId, "inst");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(path) << "not json";
  EXPECT_FALSE(app_client::LoadState(path));
}

TEST_F(AppServerTest, TheReferenceClientPlaysAWholeSession) {
  StartServer();
  app_client::Client app(channel_, "");
  auto sid = app.Connect("pos-demo", "1.0.0", "demo");
  ASSERT_TRUE(sid) << sid.error().Text();
  auto id = app.Register();
  ASSERT_TRUE(id) << id.error().Text();
  // A wrong token is an answer of the platform, not a failed call: the result holds a value, and
  // that value is false. Hence one check for the call and one for the verdict.
  auto refused = app.Verify("wrong");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto verified = app.Verify(std::string(ScriptedPlatform::kGoodToken));
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);

  // A later run of the application: a new session, recognised by its instance id.
  app_client::Client later(channel_, "");
  ASSERT_TRUE(later.Connect("pos-demo", "1.0.1", "demo"));
  // This session has not called Verify. It comes out verified because the instance id leads the
  // server to the application that the first client registered and verified.
  auto known = later.Authenticate(*id);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->verified());

  // Written on the thread that runs Tasks and read here after run.get(), which orders the two, so
  // it needs no lock.
  std::vector<std::string> seen;
  std::stop_source stop;
  // Tasks blocks until it has served the one task asked for, so it runs on a thread of its own
  // while the test publishes that task. Nothing requests a stop here: its return shows that the
  // count ended it.
  auto run = std::async(std::launch::async, [&] {
    return later.Tasks(
        {Answer{sa::PROCESSING, ""}, Answer{sa::DONE, ""}}, 1,
        [&](const sa::TaskRequest& r) { seen.push_back(app_client::TaskJson(r)); },
        stop.get_token());
  });
  // Wait until the server has the task stream in its registry. A config published earlier could
  // find no stream to go out on.
  ASSERT_TRUE(RegistryHas(1));
  SendConfig(AppUidOf(*id), "plt-client", "{\"x\":1}");
  auto done = run.get();
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(
      seen[0].find("\"task_type\":\"CONFIGURATION_IMPORT\",\"configuration\":\"{\\\"x\\\":1}\""),
      std::string::npos)
      << seen[0];
  // The reports cross the bus and may arrive after Tasks has returned, hence the wait. The whole
  // list is compared, order included, which works because the platform's status subscription is
  // synchronous.
  ASSERT_TRUE(Eventually([&] {
    return platform_.StatusesOf("plt-client") ==
           std::vector<std::string>{"executing", "done", "executing", "executing"};
  }));

  auto pings = later.Ping(3);
  ASSERT_TRUE(pings);
  EXPECT_EQ(pings->size(), 3u);
  ASSERT_TRUE(RegistryHas(0));
  // No stream open any more, and nothing parked: the application hears so.
  auto pending = later.Pending();
  ASSERT_FALSE(pending);
  EXPECT_NE(pending.error().Text().find("отложенные задания отсутствуют"), std::string::npos)
      << pending.error().Text();
  ASSERT_TRUE(later.Disconnect());
  auto gone = later.Disconnect();
  ASSERT_FALSE(gone);
  // The text means "session-id not given", which is not the same as an unknown session: after the
  // first Disconnect the client has no id left to send.
  EXPECT_EQ(gone.error().Text(), "UNAUTHENTICATED: session-id не указан");
}

// ---- A call that waited for the platform in vain ----

std::string Clock(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// A process id nobody holds any more: a child that has ended and been reaped.
int64_t GonePid(const std::filesystem::path& dir) {
  zel::testing::Process p({"/bin/true"}, {}, dir);
  (void)p.Wait(std::chrono::seconds(10));
  return p.Pid();
}

TEST(AppClientHint, ExplainsAPlatformTimeOutByTheAgentsWindow) {
  zel::testing::TempDir dir;
  const auto file = dir.Path() / "status.json";
  // One instant serves both the file's times and the call. t is this instant cut to whole seconds,
  // so now may be a fraction of a second past t, and the hint for t + 35 must still read "in 35
  // s".
  const auto now = std::chrono::system_clock::now();
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string rule =
      "the agent forwards this request to the platform only while its connection window is open; ";
  const std::string ask = "`zel-agent status` shows when the next one opens";
  const std::string me = std::to_string(::getpid());
  const std::string gone = std::to_string(GonePid(dir.Path()));
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no status file
    std::string hint;
  };
  // Where the file gives no usable window, the hint falls back to rule plus ask. AgentGone has its
  // opening in the future, like Closed, yet the ended pid outweighs it; Open has no pid at all and
  // is still believed. TimesPassed is stale because its opening, t - 60, has gone by with the
  // window still marked closed. Doubled braces are fmt's escape for single ones.
  const std::vector<Case> cases = {
      {"NoFile", std::nullopt, rule + ask},
      {"NotJson", "{\"pid\":", rule + ask},
      {"NoWindow", fmt::format(R"({{"pid":{},"updated_at":{}}})", me, t), rule + ask},
      {"Closed",
       fmt::format(R"({{"pid":{},"updated_at":{},"window":{{"open":false,"next_open_at":{}}}}})",
                   me, t, t + 35),
       rule + fmt::format("it is closed now, the next one opens at {} (in 35 s): try again then",
                          Clock(t + 35))},
      {"Open",
       fmt::format(R"({{"window":{{"open":true,"closes_at":{},"next_open_at":{}}}}})", t + 12,
                   t + 40),
       rule + fmt::format("it is open now (until {}, another 12 s), so the platform did not "
                          "answer in time: try again",
                          Clock(t + 12))},
      {"OpenWithoutEnd", R"({"window":{"open":true}})",
       rule + "it is open now, so the platform did not answer in time: try again"},
      {"TimesPassed",
       fmt::format(R"({{"updated_at":{},"window":{{"open":false,"next_open_at":{}}}}})", t - 100,
                   t - 60),
       rule + fmt::format("the agent's status file (updated at {}) is out of date; ",
                          Clock(t - 100)) +
           ask},
      {"AgentGone",
       fmt::format(R"({{"pid":{},"window":{{"open":false,"next_open_at":{}}}}})", gone, t + 35),
       rule + fmt::format("the agent's status file is out of date (its process {} is not "
                          "running); ",
                          gone) +
           ask},
      {"WrongTypes", R"({"pid":"1","window":{"open":"yes","next_open_at":"soon"}})", rule + ask},
      {"WindowNotAnObject", R"({"window":[true]})", rule + ask},
      {"Huge", "{\"x\":\"" + std::string(100000, 'x') + "\"}", rule + ask},
  };
  const Error timedOut("DEADLINE_EXCEEDED: таймаут при ожидании ответа от облака");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.file) std::ofstream(file) << *c.file;
    EXPECT_EQ(app_client::PlatformTimeoutHint(timedOut, file, now), c.hint);
  }
  // Other failures, and the agent's own store keeping it waiting, are not about the window.
  std::ofstream(file) << fmt::format(R"({{"window":{{"open":false,"next_open_at":{}}}}})", t + 9);
  // The file now holds a usable window, so an empty hint can come only from the error. The second
  // text has the same code as timedOut and differs in naming the store instead of the cloud, so
  // the code alone cannot decide.
  for (std::string other : {"UNAVAILABLE: failed to connect to all addresses",
                            "DEADLINE_EXCEEDED: таймаут при ожидании ответа от хранилища",
                            "UNAUTHENTICATED: сессия в хранилище не найдена"})
    EXPECT_EQ(app_client::PlatformTimeoutHint(Error(other), file, now), "") << other;
}

TEST(AppClientHint, StatusFileFollowsTheRuntimeDirectory) {
  const char* old = std::getenv("ZELA_RUNTIME_DIR");
  // Copied because the setenv calls below may invalidate the pointer from getenv. The environment
  // belongs to the whole process, so the value is put back at the end for other tests.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ZELA_RUNTIME_DIR", "/tmp/zel-rt", 1);
  EXPECT_EQ(app_client::StatusFile(), "/tmp/zel-rt/status.json");
  ::setenv("ZELA_RUNTIME_DIR", "", 1);
  EXPECT_EQ(app_client::StatusFile(), "/run/zel-agent/status.json");
  ::unsetenv("ZELA_RUNTIME_DIR");
  EXPECT_EQ(app_client::StatusFile(), "/run/zel-agent/status.json");
  if (saved) ::setenv("ZELA_RUNTIME_DIR", saved->c_str(), 1);
}

// The errors the real server gives: the platform silent on a registration and on a
// verification gets the explanation; the store silent does not.
TEST_F(AppServerTest, OnlyTheCallsLeftWaitingByThePlatformAreExplained) {
  ServerOptions options = Options();
  // Every bus call of the server waits this long, the store's session read too: long enough that
  // only the silent platform runs out of it, on a loaded machine under the race detector as well.
  options.timings.call = 2s;
  StartServer(options);
  zel::testing::TempDir dir;
  const auto file = dir.Path() / "status.json";
  std::ofstream(file) << R"({"window":{"open":true}})";
  const auto now = std::chrono::system_clock::now();

  app_client::Client app(channel_, "");
  ASSERT_TRUE(app.Connect("pos-demo", "1.0.0", "demo"));
  // The scripted platform records the request but sends no reply, so the server's bus call runs
  // out after options.timings.call, here 2 s.
  platform_.registration = ScriptedPlatform::Mode::kSilent;
  auto reg = app.Register();
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().Text().starts_with("DEADLINE_EXCEEDED: ")) << reg.error().Text();
  EXPECT_NE(app_client::PlatformTimeoutHint(reg.error(), file, now).find("it is open now"),
            std::string::npos);

  platform_.registration = ScriptedPlatform::Mode::kAnswer;
  ASSERT_TRUE(app.Register());
  platform_.verification = ScriptedPlatform::Mode::kSilent;
  auto verified = app.Verify(std::string(ScriptedPlatform::kGoodToken));
  ASSERT_FALSE(verified);
  EXPECT_NE(app_client::PlatformTimeoutHint(verified.error(), file, now).find("it is open now"),
            std::string::npos)
      << verified.error().Text();
}

TEST_F(AppServerTest, ACallLeftWaitingByTheStoreIsNotExplainedByTheWindow) {
  ServerOptions options = Options();
  options.timings.call = 300ms;
  StartServer(options, /*scriptedStore=*/true);
  app_client::Client app(channel_, "");
  ASSERT_TRUE(app.Connect("pos-demo", "1.0.0", "demo"));
  // Set after Connect, so that the session is already there and Register is the call that meets
  // the silence.
  scripted_.sessionRead = ScriptedStore::Answer::kSilent;
  auto reg = app.Register();
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().Text().starts_with("DEADLINE_EXCEEDED: ")) << reg.error().Text();
  // For a platform time-out a missing file still gives the general hint (the NoFile case above),
  // so the empty string here shows that the error itself was ruled out.
  EXPECT_EQ(app_client::PlatformTimeoutHint(reg.error(), "/nonexistent/status.json",
                                            std::chrono::system_clock::now()),
            "");
}

}  // namespace
}  // namespace zel::app_server::testing
