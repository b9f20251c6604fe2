// The reference application client against the real server: the calls a new integrator copies.

#include "app_client/client.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "fixture.h"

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
  auto refused = app.Verify("wrong");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto verified = app.Verify(std::string(ScriptedPlatform::kGoodToken));
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);

  // A later run of the application: a new session, recognised by its instance id.
  app_client::Client later(channel_, "");
  ASSERT_TRUE(later.Connect("pos-demo", "1.0.1", "demo"));
  auto known = later.Authenticate(*id);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->verified());

  std::vector<std::string> seen;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return later.Tasks(
        {Answer{sa::PROCESSING, ""}, Answer{sa::DONE, ""}}, 1,
        [&](const sa::TaskRequest& r) { seen.push_back(app_client::TaskJson(r)); },
        stop.get_token());
  });
  ASSERT_TRUE(RegistryHas(1));
  SendConfig(AppUidOf(*id), "plt-client", "{\"x\":1}");
  auto done = run.get();
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(
      seen[0].find("\"task_type\":\"CONFIGURATION_IMPORT\",\"configuration\":\"{\\\"x\\\":1}\""),
      std::string::npos)
      << seen[0];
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
  EXPECT_EQ(gone.error().Text(), "UNAUTHENTICATED: session-id не указан");
}

}  // namespace
}  // namespace zel::app_server::testing
