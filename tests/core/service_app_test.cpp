/*
 * Runs whole ServiceApp instances on a real SQLite store and checks how they start, watch
 * themselves and stop. Test components supply the work: one kind hands its context out through a
 * promise, and the test then publishes and subscribes on the service's own bus. Results are read
 * mainly from the captured log lines, with counters and the status file as further signs. The
 * store belongs to the fixture and is lent to each service, so a service has to be gone before the
 * fixture is.
 */
#include "core/service_app.h"

#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bus/topics.h"
#include "storage/sqlite_storage.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace zel::core {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;

// A service on a real store, with components the test supplies; timings shrunk.
class ServiceAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = storage::SqliteStorage::Open(tmp_.File("storage.db"), {"sessions", "tasks"});
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(), tmp_.File("config.yml"));
  }
  std::unique_ptr<ServiceApp> Make(std::vector<Component> components, ServiceTimings t = {}) {
    // Shrinks only a drain still at its default; a test's own value, such as 100ms, is kept.
    // notifyCall is set to 200ms whatever the caller passed.
    if (t.drain == ServiceTimings{}.drain) t.drain = 2s;
    t.notifyCall = 200ms;
    return std::make_unique<ServiceApp>(cnf_, logger_->log, *store_, std::move(components), t);
  }
  // A component that hands its context to the test and runs until the stop signal.
  Component Capture(std::promise<ComponentContext*>& ctx) {
    // The promise is captured by reference and can be set once, so it must outlive the service and
    // serve a single component. The test's get() on its future also waits until the component is
    // running.
    return {"test component", false, [&ctx](ComponentContext& c) {
              ctx.set_value(&c);
              SleepUntilStop(c.stop);
            }};
  }
  static void SleepUntilStop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true and nobody notifies, so the wait ends only through the stop
    // token. That overload exists on condition_variable_any, not on the plain condition_variable.
    cv.wait(lock, stop, [] { return false; });
  }
  bool Logged(std::string_view text) const { return logger_->lines->Has(text); }

  zel::testing::TempDir tmp_{"zel-app"};
  std::unique_ptr<zel::testing::CapturedLogger> logger_ =
      std::make_unique<zel::testing::CapturedLogger>();
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
};

TEST_F(ServiceAppTest, ShutdownNoticeBranches) {
  struct Case {
    std::string name;
    // Null means that nothing is published for that name, so what an earlier case stored stays.
    // The second case therefore has to come before the first that writes an appuid, and the order
    // of the table matters.
    Json verified, appuid;
    bool platformAnswers;
    std::string line;     // the line that ends the notice
    size_t notifiedApps;  // applications in the notice sent (0: none sent)
  };
  // One store for all cases: each case writes on top of the one before.
  const Case cases[] = {
      {"not verified", Json(), Json(), true,
       "Агент не верифицирован, уведомление об отключении не отправляется", 0},
      {"no appuid", true, Json(), true,
       "AppUID агента не найден, уведомление об отключении не отправляется", 0},
      {"verified false", false, "A1", true,
       "Агент не верифицирован, уведомление об отключении не отправляется", 0},
      {"temporary appuid", true, "temp_abcdefgh", true,
       "AppUID агента - временный, уведомление об отключении не отправляется", 0},
      {"sent and confirmed", true, "A1", true,
       "Отправка уведомления об отключении агента для 1 приложений", 1},
      {"never confirmed", true, "A1", false,
       "Не дождались подтверждения отправки уведомления об отключении", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, or a line from an earlier one would satisfy Logged. The previous
    // service, which was given the old logger, has already been reset at the end of its round.
    logger_ = std::make_unique<zel::testing::CapturedLogger>();
    std::promise<ComponentContext*> ctx;
    auto app = Make({Capture(ctx)});
    ASSERT_TRUE(app->Start(false));
    auto& eb = ctx.get_future().get()->eb;
    if (!c.verified.is_null()) bus::Publish(eb, bus::kAnyAppParamWrite, bus::Param{"verified", c.verified});
    if (!c.appuid.is_null()) bus::Publish(eb, bus::kAnyAppParamWrite, bus::Param{"appuid", c.appuid});
    std::atomic<size_t> notified = 0;
    // Subscribed before the stop, since the notice goes out during Stop(). If the handler stays
    // silent, the call runs into the 200ms limit from Make, and the stop must still succeed.
    auto platform = bus::Subscribe(eb, bus::kAppCloudConnCloseRequest,
                                   [&](const bus::BusinessApps& apps, const bus::Meta& meta) {
                                     notified = apps.size();
                                     if (c.platformAnswers)
                                       bus::Reply(eb, bus::kCloudAppConnCloseResponse, true, meta);
                                   });
    ASSERT_TRUE(app->Stop());
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(notified, c.notifiedApps);
    EXPECT_TRUE(Logged("Все потоки завершились"));
    // The handler uses the service's bus, so its subscription goes before the service does.
    platform.Reset();
    app.reset();
  }
}

TEST_F(ServiceAppTest, StopBeforeRunAndRightAfterStart) {
  {
    auto app = Make({});
    EXPECT_TRUE(app->Stop());  // never started: returns at once
  }
  {
    auto app = Make({});
    ASSERT_TRUE(app->Start(false));
    EXPECT_TRUE(app->Stop());  // waits for the running state, then stops normally
    EXPECT_TRUE(Logged("Сервис успешно запущен"));
    EXPECT_TRUE(Logged("Получен сигнал остановки сервиса"));
    EXPECT_FALSE(app->Abandoned());
  }
}

TEST_F(ServiceAppTest, DrainGivesUpOnAComponentThatIgnoresTheStop) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto app = Make({{"stubborn", false, [released](ComponentContext&) { released.wait(); }}},
                  ServiceTimings{.drain = 100ms});
  ASSERT_TRUE(app->Start(false));
  ASSERT_TRUE(Eventually([&] { return Logged("Сервис успешно запущен"); }));
  ASSERT_TRUE(app->Stop());
  EXPECT_TRUE(Logged("Тайм-аут завершения! Принудительно выходим"));
  EXPECT_FALSE(Logged("Все потоки завершились"));
  EXPECT_TRUE(app->Abandoned());
  // Has to precede the reset: the destructor can join the component only once it is able to
  // return.
  release->set_value();
  app.reset();  // the component has ended meanwhile: joined, not left behind
}

TEST_F(ServiceAppTest, FaultInRunEndsRunButStopStillReturns) {
  ServiceTimings t;
  t.watchdogPeriod = 10ms;
  t.watchdogPing = [] { throw std::runtime_error("watchdog exploded"); };
  auto app = Make({}, t);
  ASSERT_TRUE(app->Start(false));
  ASSERT_TRUE(Eventually([&] { return Logged("watchdog exploded"); }));
  ASSERT_TRUE(Eventually([&] { return Logged("Все потоки завершились"); }));
  // The shutdown notice still runs on a live bus; the stop returns.
  ASSERT_TRUE(app->Stop());
  EXPECT_TRUE(Logged("Агент не верифицирован, уведомление об отключении не отправляется"));
}

TEST_F(ServiceAppTest, WatchdogIsPingedOnlyWhileTheBusAnswers) {
  std::atomic<int> pings = 0;
  std::promise<ComponentContext*> ctx;
  ServiceTimings t;
  t.watchdogPeriod = 20ms;
  t.watchdogPing = [&] { ++pings; };
  // With two handler threads, four blocking messages occupy both and leave two more queued, so no
  // handler is free for the health round.
  t.busWorkers = 2;
  auto app = Make({Capture(ctx)}, t);
  ASSERT_TRUE(app->Start(false));
  auto& eb = ctx.get_future().get()->eb;
  ASSERT_TRUE(Eventually([&] { return pings >= 3; }));

  // Every handler thread blocked: the health round gets no answer and the pings stop.
  std::promise<void> release;
  auto released = release.get_future().share();
  const bus::Topic<int> wedge{"test.wedge"};
  auto stuck = bus::Subscribe(eb, wedge, [&](int) { released.wait(); });
  for (int i = 0; i < 4; ++i) bus::Publish(eb, wedge, i);
  ASSERT_TRUE(Eventually([&] { return Logged("Шина не ответила на проверку работоспособности"); }));
  // Read after the first failed round is logged; waiting for three such lines in all gives later
  // rounds time to ping wrongly.
  const int frozen = pings;
  ASSERT_TRUE(Eventually([&] {
    return logger_->lines->Count("Шина не ответила на проверку работоспособности") >= 3;
  }));
  EXPECT_LE(pings, frozen + 1);  // at most a round already answered before the wedge

  release.set_value();
  // One late ping may have brought the count to frozen + 1, so reaching frozen + 3 takes at least
  // two new ones.
  ASSERT_TRUE(Eventually([&] { return pings >= frozen + 3; }));
  stuck.Reset();
  ASSERT_TRUE(app->Stop());
}

// Each round also asks every server to answer: one that does not fails the round, stops the
// watchdog's pings and is named in the status, until it answers again.
TEST_F(ServiceAppTest, SelfCheckNamesTheServerThatDoesNotAnswer) {
  enum Mode { kAnswers, kRefuses, kHangs };
  std::atomic<int> app = kAnswers, updater = kAnswers, pings = 0;
  std::atomic<int64_t> longestLimitMs = 0;
  // Each probe refers to its server's mode variable, so the test can change a running server's
  // behaviour by assigning to it. The variables are atomic because the service reads them from
  // another thread.
  auto probe = [&](std::atomic<int>& mode) {
    return [&](Duration limit) -> Status {
      longestLimitMs = std::max<int64_t>(
          longestLimitMs, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      if (mode == kRefuses) return Fail("connection refused");
      if (mode == kHangs) {
        std::this_thread::sleep_for(limit);  // a server that accepts and never answers
        return Fail("deadline exceeded");
      }
      return {};
    };
  };
  // The component name is the same for both servers; the later label is the one that the log and
  // the status must name.
  auto server = [](const char* name, auto check) {
    return Component{"server", false, [](ComponentContext& c) { SleepUntilStop(c.stop); }, {}, name,
                     check};
  };
  // Make() passes no status object, so the service is built directly here and its short timings
  // are set by hand.
  ServiceTimings t;
  t.drain = 2s;
  t.notifyCall = 200ms;
  t.watchdogPeriod = 30ms;
  t.watchdogPing = [&] { ++pings; };
  t.probeLimit = 10ms;
  AgentStatus status(tmp_.File("run/status.json"), logger_->log, 1ms);
  auto svc = std::make_unique<ServiceApp>(
      cnf_, logger_->log, *store_,
      std::vector<Component>{server("сервер приложений", probe(app)),
                             server("сервер обновлений", probe(updater))},
      t, &status);
  auto view = [&] { return ReadStatus(tmp_.File("run/status.json")); };
  auto failedAre = [&](std::vector<std::string> want) {
    return Eventually([&] {
      auto v = view();
      // health is missing until the first round, so its presence is required before an empty
      // failed list counts as good. The lists are compared whole, which also fixes the order of
      // the names.
      return v.running && v.doc.contains("health") && v.failed == want && v.healthy == want.empty();
    });
  };
  ASSERT_TRUE(svc->Start(false));
  ASSERT_TRUE(Eventually([&] { return pings >= 2; }));
  ASSERT_TRUE(failedAre({}));

  const struct {
    const char* name;
    Mode app, updater;
    std::vector<std::string> failed;
  } cases[] = {
      {"application server refuses", kRefuses, kAnswers, {"сервер приложений"}},
      {"updater server hangs", kAnswers, kHangs, {"сервер обновлений"}},
      {"both hang", kHangs, kHangs, {"сервер приложений", "сервер обновлений"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = c.app;
    updater = c.updater;
    ASSERT_TRUE(failedAre(c.failed));
    const int frozen = pings;
    ASSERT_TRUE(Eventually([&] {
      return logger_->lines->Count("Не отвечает: " + c.failed.back()) >= 3;
    }));
    EXPECT_LE(pings, frozen + 1);  // at most a round that had passed before
    std::ostringstream out;
    EXPECT_EQ(PrintStatus(view(), false, out), 1);
    for (const auto& name : c.failed)
      EXPECT_NE(out.str().find("не отвечает: " + name), std::string::npos) << out.str();
  }
  EXPECT_LE(longestLimitMs, 10);  // no probe is given more than its limit
  app = kAnswers;
  updater = kAnswers;
  ASSERT_TRUE(failedAre({}));
  const int resumed = pings;
  ASSERT_TRUE(Eventually([&] { return pings >= resumed + 2; }));
  ASSERT_TRUE(svc->Stop());
}

// Handlers queued at the stop run before the state keeper and the store go (AddressSanitizer
// sees any handler running on a destroyed keeper).
TEST_F(ServiceAppTest, TeardownWithHandlersStillQueued) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto app = Make({{"publisher at stop", false, [](ComponentContext& c) {
                        SleepUntilStop(c.stop);
                        // Published only after the stop signal: 200 turns of two messages put 400
                        // on the bus while the service is already shutting down.
                        for (int i = 0; i < 200; ++i) {
                          bus::Publish(c.eb, bus::kAppAppParamRequest, bus::Param{"verified", {}});
                          bus::Publish(c.eb, bus::kAppAppTaskWrite,
                                       bus::Task{.ID = fmt::format("t{}", i)});
                        }
                        // A call after the stop publishes nothing and fails at once.
                        auto r = bus::CallWithResponse(
                            c.eb, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
                            [](std::string) { return bus::Param{"verified", {}}; }, 20s);
                        // The throw carries the failure to the test, which looks for its text in
                        // the log after the stop.
                        if (r || !r.error().Is(bus::kCanceled)) throw std::runtime_error("call went through");
                      }}});
    ASSERT_TRUE(app->Start(false));
    ASSERT_TRUE(Eventually([&] { return Logged("Сервис успешно запущен"); }));
    ASSERT_TRUE(app->Stop());
    EXPECT_FALSE(Logged("call went through"));
    // Destroys the service within the round, so a late handler would run on freed state here, and
    // the next service starts on a store no other one is using.
    app.reset();
  }
}

}  // namespace
}  // namespace zel::core
