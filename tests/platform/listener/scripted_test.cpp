// The listener on a scripted session: limits, stops and races that a real broker cannot stage
// on demand.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "harness.h"

namespace zel::platform::listener::testing {
namespace {

using platform::testing::FakeAuth;
using platform::testing::FakeParams;
using platform::testing::TokenExpiringIn;
using zel::testing::CapturedLogger;

// Runs the listener on an in-memory session whose subscriptions, published messages and rebuild
// results the test reads or sets directly. Make builds the token manager and the listener from
// stored parameters; Start is then called in place or on a separate thread, and ended through the
// window's stop source, the service's stop source or the listener's destruction. Retry delays and
// the error pause last an hour, so a test that finishes promptly shows that stopping interrupts
// them, and no second attempt disturbs the message counts.
class ScriptedTest : public ::testing::Test {
 protected:
  ScriptedTest() {
    timings_.retryDelay = [](int) { return Duration(1h); };
    timings_.errorPause = 1h;
    timings_.paramTimeout = 50ms;
  }
  ~ScriptedTest() override {
    // The window is stopped first so that Start returns and the join can finish. The listener goes
    // next, while the session, outbox and token manager it refers to still exist. Some tests have
    // no thread or have joined it already, hence the check.
    window_.request_stop();
    if (task_.joinable()) task_.join();
    listener_.reset();
    stop_.request_stop();
  }

  // Parameters are stored before Init, which loads the identity from them. The session gets the
  // same token, so a window does not begin by rebuilding it. A second call replaces the token
  // manager, so the previous listener must be destroyed first.
  void Make(const std::string& auid = "A1", const std::string& appuid = "APP-1") {
    const auto token = TokenExpiringIn(1h);
    params_.Set("auid", auid);
    params_.Set("token", token);
    params_.Set("secret", "s");
    params_.Set("appuid", appuid);
    tm_ = std::make_unique<auth::TokenManager>(auth_, eb_, log_.log, stop_.get_token());
    ASSERT_TRUE(tm_->Init());
    session_.SetPassword(token);
    listener_ = std::make_unique<Listener>(stop_.get_token(), eb_, session_, *tm_, outbox_,
                                           log_.log, timings_);
    // Sending, as in a window, also where a test does not start one.
    outbox_.Attach(session_, auid, nullptr);
  }
  void StartInTask() {
    // The thread keeps its own copy of the stop token, so a test may later put a new stop source
    // in window_ without affecting a run already started.
    task_ = std::jthread([this, w = window_.get_token()] { listener_->Start(w); });
  }

  // Declared in order of dependence: later members hold references to earlier ones, and
  // destruction runs in reverse, so the logger and the bus outlast what uses them.
  CapturedLogger log_;
  std::stop_source stop_;
  bus::EventBus eb_{log_.log};
  FakeParams params_{eb_};
  FakeAuth auth_;
  ListenerTimings timings_;
  ScriptedSession session_;
  zel::testing::OutboxStore store_{eb_};
  outbox::Outbox outbox_{stop_.get_token(), eb_, log_.log};
  std::unique_ptr<auth::TokenManager> tm_;
  std::unique_ptr<Listener> listener_;
  std::stop_source window_;
  std::jthread task_;
};

TEST_F(ScriptedTest, AnAuidUnfitForTopicNamesSubscribesNothing) {
  // Slash, plus and hash are MQTT's level separator and wildcards, so such an id would change
  // which topics match. The explicit length 3 keeps the zero byte, at which a plain literal would
  // be cut to "A".
  for (const std::string& auid :
       std::vector<std::string>{"A/1", "A+1", "A#1", std::string("A\0B", 3), "A\x01"}) {
    SCOPED_TRACE(auid);
    Make(auid);
    // Called on the test's own thread with a window nobody stops: if Start accepted the id, the
    // test would hang here.
    listener_->Start(window_.get_token());  // returns at once
    EXPECT_EQ(session_.Subscribes(), 0);
    EXPECT_TRUE(log_.lines->Has("Недопустимый AUID, подписка на топики не выполняется"));
    EXPECT_FALSE(log_.lines->Has("Слушатель сообщений от облака запущен"));
    // The next round's Make replaces the token manager this listener refers to.
    listener_.reset();
  }
}

TEST_F(ScriptedTest, StartReturnsWhenItsWindowEndsOrTheServiceStops) {
  Make();
  StartInTask();
  ASSERT_TRUE(Eventually([&] { return log_.lines->Has("Остановка") || session_.Routes() == 8; }));
  window_.request_stop();
  task_.join();
  EXPECT_TRUE(log_.lines->Has("Остановка слушателя сообщений от облака"));

  // A stop source cannot be reset once stopped, so the second run needs a new one. That run is
  // then ended by the service's stop with its window still open.
  window_ = std::stop_source();
  StartInTask();
  ASSERT_TRUE(
      Eventually([&] { return log_.lines->Count("Слушатель сообщений от облака запущен") == 2; }));
  stop_.request_stop();
  task_.join();
  EXPECT_EQ(log_.lines->Count("Остановка слушателя сообщений от облака"), 2u);
}

TEST_F(ScriptedTest, DestroyingTheListenerEndsTheWindowItRuns) {
  Make();
  StartInTask();
  ASSERT_TRUE(Eventually([&] { return log_.lines->Has("Слушатель сообщений от облака запущен"); }));
  // Destroying the listener from another thread has to wait for Start, which is still using it.
  // The log can therefore be checked right after without polling.
  listener_.reset();  // returns once Start has returned
  EXPECT_TRUE(log_.lines->Has("Остановка слушателя сообщений от облака"));
  task_.join();
  // A callback left on the session would call into a destroyed listener at the next rebuild.
  EXPECT_EQ(session_.RebuildCallbacks(), 0u);
}

// The stop comes before Start runs, as when a window closes while its thread is still being
// scheduled. Start must notice a token that is already stopped before it subscribes.
TEST_F(ScriptedTest, AWindowStoppedBeforeItsStartSubscribedLeavesNothingSubscribed) {
  Make();
  window_.request_stop();
  listener_->Stop();
  listener_->Start(window_.get_token());
  EXPECT_EQ(session_.Subscribes(), 0);
  EXPECT_EQ(session_.Routes(), 0u);
}

TEST_F(ScriptedTest, SubscriptionsComeBackOnlyAfterARebuildThatConnected) {
  Make();
  StartInTask();
  ASSERT_TRUE(Eventually([&] { return session_.Routes() == 8; }));
  // Makes the next rebuild fail. The routes go from 8 to 0 and stay there, since there is no
  // connection to subscribe on; the later successful rebuild brings back all 8.
  session_.rebuildError = "ошибка подключения: refused";
  ASSERT_FALSE(session_.UpdateCredentials("t2"));
  EXPECT_EQ(session_.Routes(), 0u);
  EXPECT_FALSE(log_.lines->Has("Восстановление подписок после переподключения"));
  session_.rebuildError.reset();
  ASSERT_TRUE(session_.UpdateCredentials("t3"));
  // The rebuild notice may still be subscribing when UpdateCredentials returns.
  EXPECT_TRUE(Eventually([&] { return session_.Routes() == 8u; })) << session_.Routes();
  EXPECT_TRUE(log_.lines->Has("Восстановление подписок после переподключения"));
}

TEST_F(ScriptedTest, OneRequestPerApplicationIsRepeatedAtATime) {
  Make();
  constexpr int kRequests = 10;
  // Ten threads publish the same request at once: one starts the repetition and the other nine are
  // logged as duplicates, which is the kRequests - 1 below.
  std::vector<std::jthread> publishers;
  for (int i = 0; i < kRequests; ++i)
    publishers.emplace_back([this] {
      bus::Publish(eb_, bus::kAppCloudRegRegisterRetryRequest,
                   bus::BusinessApp{.ID = "temp_x", .AppName = "ZO Zavir", .Version = "0.2.2.0"});
    });
  // Destroying the threads joins them, so all ten requests have been published before the log is
  // counted.
  publishers.clear();
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Count("уже выполняется, пропускаем дублирующий запрос") == kRequests - 1;
  }));
  ASSERT_TRUE(Eventually([&] { return session_.Published().size() == 1; }));
  EXPECT_EQ(session_.Published()[0].topic, "external/svc:plt.management/agent:A1/register_app");
  EXPECT_EQ(session_.Published()[0].qos, 2);
  // The repetition (here an hour away) ends with the listener, not with its next attempt.
  listener_.reset();
}

TEST_F(ScriptedTest, OneRecoveryAtATimeAndItsPauseEndsWithTheListener) {
  Make();
  bus::Publish(eb_, bus::kCloudAppVerifyError, bus::BusinessApp{.AppUID = "APP-1"});
  // The flag is reset before the pause begins, so this line shows the first recovery is under way.
  // Without the wait, the second error might not find it running.
  ASSERT_TRUE(Eventually([&] { return log_.lines->Has("Флаг стартового отчета сброшен"); }));
  bus::Publish(eb_, bus::kCloudAppVerifyError, bus::BusinessApp{.AppUID = "APP-1"});
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has("Восстановление регистрации агента уже выполняется, пропускаем");
  }));
  EXPECT_EQ(log_.lines->Count("Флаг стартового отчета сброшен"), 1u);
  EXPECT_EQ(params_.Get("verified"), Json(false));
  listener_.reset();  // would wait out the hour if the pause ignored the stop
}

TEST_F(ScriptedTest, TheStartReportIsAskedForOncePerRunUnlessReset) {
  Make();
  std::atomic<int> asked{0};
  // The handler runs inside the publishing call, so the count can be read as soon as
  // SendStartReport returns. It goes 1, still 1, then 2 after the reset.
  auto sub = bus::SubscribeSync(
      eb_, bus::kCloudAgentConfigReportRequest, [&](const bus::StartResponse& r) {
        ++asked;
        EXPECT_EQ(r.CommonRequest.Service, "plt.config");
        EXPECT_EQ(r.CommonRequest.TaskName, "report");
        EXPECT_EQ(r.Application, (bus::Application{"APP-1", "ZO Zavir", "РАВО", "0.2.2.0"}));
      });
  listener_->SendStartReport();
  listener_->SendStartReport();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(log_.lines->Has("Стартовый отчет уже был отправлен, пропускаем дублирование"));
  listener_->ResetStartReportFlag();
  listener_->SendStartReport();
  EXPECT_EQ(asked.load(), 2);
}

// Failing to list the applications must not hold back the notice: it goes out with a single entry,
// the agent itself.
TEST_F(ScriptedTest, NoticesAnnounceTheAgentAloneWhenTheApplicationsCannotBeListed) {
  Make();
  StartInTask();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : session_.Published())
      if (m.topic == "external/svc:plt.update/agent:A1/connection_init") return true;
    return false;
  }));
  EXPECT_TRUE(
      log_.lines->Has("Не удалось получить список подключенных верифицированных приложений"));
  for (const auto& m : session_.Published()) {
    // The window publishes other messages too, so just the notices are examined.
    if (m.topic != "external/svc:plt.update/agent:A1/connection_init") continue;
    auto apps = Json::parse(m.payload)["params"]["applications"];
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]["appuid"], "APP-1");
    EXPECT_EQ(m.qos, 2);
  }
}

TEST_F(ScriptedTest, AnAgentWithATemporaryIdAnnouncesNothingAndRegisters) {
  Make("A1", "temp_abc");
  StartInTask();
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has(
        "AppUID агента - временный, уведомления об инициализации не отправляются");
  }));
  // With the next attempt an hour away, the registration request stays the single message, which
  // leaves the count steady enough to compare exactly.
  ASSERT_TRUE(Eventually([&] { return session_.Published().size() == 1; }));
  EXPECT_EQ(session_.Published()[0].topic, "external/svc:plt.management/agent:A1/register_app");
  for (const auto& m : session_.Published())
    EXPECT_NE(m.topic, "external/svc:plt.update/agent:A1/connection_init");
}

}  // namespace
}  // namespace zel::platform::listener::testing
