#include "platform/stats/sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/records.h"
#include "bus/topics.h"
#include "platform/auth/token_manager.h"
#include "platform/cycle/fakes.h"
#include "platform/mqtt/client.h"
#include "platform/mqtt/session.h"
#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace zel::platform::stats {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::FakeAuth;
using platform::testing::FakeParams;
using platform::testing::TokenExpiringIn;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;
using zel::testing::Mosquitto;
using zel::testing::TempDir;
using zel::testing::TestCA;

const std::string kAUID = "A1";
const std::string kAppUID = "APP-1";
const std::string kStaticTopic = "external/svc:zel.stats/agent:A1/static";
const std::string kDynamicTopic = "external/svc:zel.stats/agent:A1/dynamic";
// Published by the agent's own session after its reports: once it has arrived, so have they.
const std::string kMarkerTopic = "external/svc:zel.stats/agent:A1/marker";

TEST(ClampPeriodTest, ConfiguredSecondsBecomeAPeriodBetweenOneSecondAndTheCap) {
  struct Case {
    std::string name;
    int64_t seconds;
    Duration second, cap, want;
  };
  const Case cases[] = {
      {"Zero", 0, 1s, 1800s, 1s},
      {"Negative", -5, 1s, 1800s, 1s},
      {"Within", 1200, 1s, 1800s, 1200s},
      {"AtTheCap", 1800, 1s, 1800s, 1800s},
      {"AboveTheCap", 3600, 1s, 1800s, 1800s},
      {"DailyAboveTheStaticCap", 100000, 1s, 86400s, 86400s},
      {"BeyondTheClock", std::numeric_limits<int64_t>::max(), 1s, 1800s, 1800s},
      {"ShrunkSecond", 5, 10ms, 1s, 50ms},
      {"ShrunkSecondAboveTheCap", 1000, 10ms, 100ms, 100ms},
  };
  for (const auto& c : cases) EXPECT_EQ(ClampPeriod(c.seconds, c.second, c.cap), c.want) << c.name;
}

// What the platform's side of the broker received on the agent's statistics topics.
class Inbox {
 public:
  mqtt::MessageHandler Handler() {
    return [this](const mqtt::Message& m) {
      std::lock_guard lock(mu_);
      messages_.push_back(m);
    };
  }
  std::vector<mqtt::Message> Reports() const {
    std::lock_guard lock(mu_);
    std::vector<mqtt::Message> out;
    for (const auto& m : messages_)
      if (m.topic != kMarkerTopic) out.push_back(m);
    return out;
  }
  size_t On(const std::string& topic) const {
    std::lock_guard lock(mu_);
    return std::count_if(messages_.begin(), messages_.end(),
                         [&](const mqtt::Message& m) { return m.topic == topic; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<mqtt::Message> messages_;
};

// Small fixed reports in place of the collectors, with the moment of every build. The static one
// can be held at a gate (until released or the task's stop) or made to fail.
class Reports {
 public:
  ReportBuilders Builders() {
    return {[this](std::stop_token stop, const std::string& auid, const std::string& appuid,
                   const Logger&) { return build("static", auid, appuid, &stop); },
            [this](const std::string& auid, const std::string& appuid, const Logger&) {
              return build("dynamic", auid, appuid, nullptr);
            }};
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void FailStatic(std::string error) {
    std::lock_guard lock(mu_);
    failStatic_ = std::move(error);
  }
  std::vector<Clock::time_point> Builds(const std::string& kind) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (const auto& [k, t] : builds_)
      if (k == kind) out.push_back(t);
    return out;
  }
  size_t Count(const std::string& kind) const { return Builds(kind).size(); }
  size_t Total() const {
    std::lock_guard lock(mu_);
    return builds_.size();
  }
  // The text the n-th (from 1) build of a kind returns.
  static std::string Text(const std::string& kind, size_t n) {
    return Json{{"report", kind}, {"auid", kAUID}, {"appuid", kAppUID}, {"n", n}}.dump();
  }

 private:
  Result<std::string> build(const std::string& kind, const std::string& auid,
                            const std::string& appuid, std::stop_token* stop) {
    std::unique_lock lock(mu_);
    builds_.emplace_back(kind, Clock::now());
    const size_t n = std::count_if(builds_.begin(), builds_.end(),
                                   [&](const auto& b) { return b.first == kind; });
    if (stop) {
      cv_.wait(lock, *stop, [this] { return !held_; });
      if (!failStatic_.empty()) return Fail(failStatic_);
    }
    return Json{{"report", kind}, {"auid", auid}, {"appuid", appuid}, {"n", n}}.dump();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  std::string failStatic_;
  std::vector<std::pair<std::string, Clock::time_point>> builds_;
};

// One connection window: Start runs on a thread of its own until the window is closed.
class Window {
 public:
  explicit Window(Sender& sender)
      : thread_([this, &sender] {
          sender.Start(stop_.get_token());
          returned_ = true;
        }) {}
  ~Window() { Close(); }
  void Close() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_; }

 private:
  std::stop_source stop_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// Timings under which nothing is sent on schedule; tests shorten what they look at.
SenderTimings Quiet() {
  SenderTimings t;
  t.second = 10ms;
  t.firstMin = 1h;
  t.staticCap = 2h;
  t.dynamicCap = 2h;
  t.failureMin = 1h;
  t.failureMax = 2h;
  t.equalSpread = 10ms;
  t.ackKeep = 30s;
  return t;
}

bool GapsAtLeast(const std::vector<Clock::time_point>& times, Duration least) {
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] < least) return false;
  return true;
}

class StatsSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", ca_.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    params_.Set("secret", "abcdefghijklmnopqrstuv");
    params_.Set("auid", kAUID);
    params_.Set("token", token_);
    params_.Set("appuid", kAppUID);
    ASSERT_TRUE(tm_.Init().has_value());

    cnfSub_ = bus::Subscribe(eb_, bus::kAppAppCnfRequest,
                             [this](const bus::InnerConfig&, const bus::Meta& m) {
                               bus::InnerConfig c;
                               c.Config.Monitoring.StaticTimeout = staticSeconds_;
                               c.Config.Monitoring.DynamicTimeout = dynamicSeconds_;
                               bus::Reply(eb_, bus::kAppAppCngResponse, c, m);
                             });
    acksSub_ = bus::Subscribe(eb_, bus::kAgentAppStatisticsAck,
                              [this](const bus::IDRequest&) { ++acks_; });

    mqtt::Timings fast;
    fast.connectRetryInterval = 1s;
    agent_ = MakeClient(kAUID, agentPassword_, tm_.SessionID(), log_, fast);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(Connected(*agent_, log_));
    session_ = std::make_unique<mqtt::ClientSession>(*agent_);

    observer_ = MakeClient("PLATFORM", "T9", "S9", observerLog_, {});
    ASSERT_TRUE(observer_);
    ASSERT_TRUE(Connected(*observer_, observerLog_));
    auto tok = observer_->Subscribe("external/svc:zel.stats/agent:A1/#", 0, inbox_.Handler());
    ASSERT_TRUE(tok->WaitTimeout(20s));
    ASSERT_TRUE(tok->Error().has_value());
  }

  std::unique_ptr<mqtt::Client> MakeClient(const std::string& auid, const std::string& password,
                                           const std::string& session, CapturedLogger& log,
                                           mqtt::Timings timings) {
    auto c = mqtt::Client::NewClient(broker_->Address(), auid, password, session, &log.log,
                                     {mqtt::WithTimings(timings)});
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return nullptr;
    }
    return std::move(*c);
  }

  // Connects `client`; a connection not made within one operation wait (a TLS handshake on a
  // loaded machine under a sanitizer may take longer) is tried again, within a generous deadline.
  // Each failure is told, with the client's log and the broker's, should the last one fail too.
  bool Connected(mqtt::Client& client, const CapturedLogger& log) const {
    std::string failures;
    if (Eventually(
            [&] {
              auto st = client.Connect({});
              if (!st) failures += st.error().Text() + "\n";
              return st.has_value();
            },
            120s))
      return true;
    std::string lines;
    for (const auto& l : log.lines->Lines()) lines += l + "\n";
    ADD_FAILURE() << "no connection to the broker:\n"
                  << failures << "client log:\n"
                  << lines << "broker log:\n"
                  << (broker_ ? broker_->Log() : "(no broker)");
    return false;
  }

  std::unique_ptr<Sender> MakeSender(SenderTimings timings) {
    return std::make_unique<Sender>(service_.get_token(), eb_, *session_, tm_, log_.log, timings,
                                    reports_.Builders());
  }

  // An immediate-send request made the way the listener makes it.
  std::future<Result<bus::IDRequest>> Ask(Duration timeout = 20s) {
    return std::async(std::launch::async, [this, timeout] {
      return bus::CallWithResponse(
          eb_, bus::kAppAppStatisticsWrite, bus::kAgentAppStatisticsAck,
          [](std::string) { return bus::IDRequest{kAppUID}; }, timeout);
    });
  }

  // Everything the agent's session published so far has reached the platform's side.
  void Settle() {
    const size_t before = inbox_.On(kMarkerTopic);
    ASSERT_TRUE(agent_->Publish(kMarkerTopic, 0, false, "m").has_value());
    ASSERT_TRUE(Eventually([&] { return inbox_.On(kMarkerTopic) > before; }));
  }

  size_t Lines(std::string_view text) const { return log_.lines->Count(text); }

  // The sender takes immediate-send requests once its first window has begun.
  void WaitSubscribed() {
    ASSERT_TRUE(
        Eventually([&] { return eb_.SubscriptionCount(bus::kAppAppStatisticsWrite.Name) == 1; }));
  }

  TempDir dir_{"zel-stats"};
  TestCA ca_ = TestCA::Create(dir_.Path() / "ca");
  std::unique_ptr<Mosquitto> broker_ = std::make_unique<Mosquitto>(ca_, dir_.Path() / "broker");
  CapturedLogger log_;
  CapturedLogger observerLog_;
  std::stop_source service_;
  bus::EventBus eb_{log_.log};
  FakeParams params_{eb_};
  FakeAuth auth_;
  const std::string token_ = TokenExpiringIn(1h);
  std::string agentPassword_ = token_;
  auth::TokenManager tm_{auth_, eb_, log_.log, service_.get_token()};
  std::atomic<int64_t> staticSeconds_{86400};
  std::atomic<int64_t> dynamicSeconds_{1200};
  std::atomic<int> acks_{0};
  bus::Subscription cnfSub_;
  bus::Subscription acksSub_;
  Reports reports_;
  std::unique_ptr<mqtt::Client> agent_;
  std::unique_ptr<mqtt::ClientSession> session_;
  Inbox inbox_;
  std::unique_ptr<mqtt::Client> observer_;
};

TEST_F(StatsSenderTest, ReportsFollowTheirPeriodsInWindowsAndNoneComeBetween) {
  auto t = Quiet();
  t.firstMin = 100ms;
  t.dynamicCap = 150ms;
  t.staticCap = 600ms;
  staticSeconds_ = 30;  // 300 ms: static periods in [300 ms, 600 ms)
  dynamicSeconds_ = 8;  // 80 ms: dynamic periods in [80 ms, 150 ms)
  auto sender = MakeSender(t);

  const auto opened = Clock::now();
  auto window = std::make_unique<Window>(*sender);
  ASSERT_TRUE(
      Eventually([&] { return reports_.Count("dynamic") >= 4 && reports_.Count("static") >= 2; }));
  window->Close();
  ASSERT_TRUE(window->Returned());

  const auto dynamic = reports_.Builds("dynamic");
  const auto statics = reports_.Builds("static");
  EXPECT_GE(dynamic.front() - opened, 100ms);
  EXPECT_GE(statics.front() - opened, 100ms);
  EXPECT_TRUE(GapsAtLeast(dynamic, 80ms));
  EXPECT_TRUE(GapsAtLeast(statics, 300ms));

  // Every report built went out on its topic, with the identity the token manager holds; only
  // the last of a kind may have been cut short by the window's close, and a build cut short is
  // not sent.
  Settle();
  EXPECT_LE(inbox_.On(kDynamicTopic), dynamic.size());
  EXPECT_GE(inbox_.On(kDynamicTopic) + 1, dynamic.size());
  EXPECT_LE(inbox_.On(kStaticTopic), statics.size());
  EXPECT_GE(inbox_.On(kStaticTopic) + 1, statics.size());
  const auto first = inbox_.Reports().front();
  EXPECT_EQ(first.payload, Reports::Text(first.topic == kStaticTopic ? "static" : "dynamic", 1));
  EXPECT_TRUE(log_.lines->Has("Отправка статистики в dynamic"));
  EXPECT_TRUE(log_.lines->Has("Отправка статистики в static"));

  // Between windows nothing is built or sent: several periods give a stray task time to show.
  const size_t between = reports_.Total();
  const size_t sentBetween = inbox_.Reports().size();
  std::this_thread::sleep_for(3 * t.staticCap);
  Settle();
  EXPECT_EQ(reports_.Total(), between);
  EXPECT_EQ(inbox_.Reports().size(), sentBetween);

  // The next window starts its schedule afresh.
  const auto reopened = Clock::now();
  window = std::make_unique<Window>(*sender);
  ASSERT_TRUE(Eventually([&] { return reports_.Count("dynamic") > dynamic.size(); }));
  EXPECT_GE(reports_.Builds("dynamic")[dynamic.size()] - reopened, 100ms);
  window->Close();
}

TEST_F(StatsSenderTest, ConfiguredIntervalAboveTheCapIsTheCap) {
  auto t = Quiet();
  t.firstMin = 10ms;
  t.dynamicCap = 60ms;
  t.equalSpread = 20ms;
  // 1000 s at the shrunk second: unclamped, the next report would be minutes away.
  dynamicSeconds_ = 100000;
  auto sender = MakeSender(t);
  Window window(*sender);
  ASSERT_TRUE(Eventually([&] { return reports_.Count("dynamic") >= 5; }));
  window.Close();
  EXPECT_TRUE(GapsAtLeast(reports_.Builds("dynamic"), 60ms));
}

TEST_F(StatsSenderTest, ImmediateSendAcknowledgesEveryOverlappingCallerWithItsOwnAnswer) {
  auto sender = MakeSender(Quiet());
  Window window(*sender);
  WaitSubscribed();
  reports_.Hold();

  // The first caller's send is under way (held in its static report) while five more ask.
  std::vector<std::future<Result<bus::IDRequest>>> callers;
  callers.push_back(Ask());
  ASSERT_TRUE(Eventually([&] { return reports_.Count("static") == 1; }));
  for (int i = 0; i < 5; ++i) callers.push_back(Ask());
  ASSERT_TRUE(Eventually([&] { return sender->WaitingCallers() == 5; }));
  reports_.Release();

  for (auto& c : callers) {
    auto answer = c.get();
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->ID, kAppUID);
  }
  // The five that waited together were served by one send: static, then dynamic, each time.
  EXPECT_EQ(reports_.Count("static"), 2u);
  EXPECT_EQ(reports_.Count("dynamic"), 2u);
  Settle();
  std::vector<std::string> topics;
  for (const auto& m : inbox_.Reports()) topics.push_back(m.topic);
  EXPECT_EQ(topics,
            (std::vector<std::string>{kStaticTopic, kDynamicTopic, kStaticTopic, kDynamicTopic}));
  EXPECT_EQ(Lines("Получен сигнал немедленной отправки статистики для AppUID=APP-1"), 6u);
  EXPECT_EQ(Lines("Отправка подтверждения об отправке static+dynamic"), 2u);
  EXPECT_EQ(sender->WaitingCallers(), 0u);
  EXPECT_FALSE(window.Returned());
}

TEST_F(StatsSenderTest, WaitingCallersAreBounded) {
  auto sender = MakeSender(Quiet());
  Window window(*sender);
  WaitSubscribed();
  reports_.Hold();
  auto ask = [&](const std::string& correlation) {
    bus::Publish(eb_, bus::kAppAppStatisticsWrite, bus::IDRequest{kAppUID}, bus::Meta{correlation});
  };
  ask("first");
  ASSERT_TRUE(Eventually([&] { return reports_.Count("static") == 1; }));

  // A caller already waiting is not counted twice.
  ask("again");
  ask("again");
  ASSERT_TRUE(Eventually([&] { return Lines("Получен сигнал немедленной отправки") == 3; }));
  ASSERT_TRUE(Eventually([&] { return sender->WaitingCallers() == 1; }));

  const size_t flood = kMaxAckCallers + 44;
  for (size_t i = 0; i < flood; ++i) ask(fmt::format("c{}", i));
  // Each request is logged before it is looked at: wait for the outcome, not the line.
  const size_t refused = flood - (kMaxAckCallers - 1);
  ASSERT_TRUE(Eventually(
      [&] { return Lines("Слишком много запросов немедленной отправки статистики") == refused; }));
  ASSERT_TRUE(Eventually([&] { return sender->WaitingCallers() == kMaxAckCallers; }));
  EXPECT_EQ(Lines("Получен сигнал немедленной отправки"), 3 + flood);

  // The first caller's send, then one for all that waited meanwhile.
  reports_.Release();
  ASSERT_TRUE(Eventually([&] { return acks_ == int(kMaxAckCallers) + 1; }));
  EXPECT_EQ(sender->WaitingCallers(), 0u);
  EXPECT_EQ(reports_.Count("static"), 2u);
}

TEST_F(StatsSenderTest, ImmediateSendWhileDisconnectedIsNotAcknowledgedAndTheTaskGoesOn) {
  auto sender = MakeSender(Quiet());
  Window window(*sender);
  WaitSubscribed();
  agent_->Disconnect();

  auto caller = Ask(3s);
  ASSERT_TRUE(Eventually([&] {
    return Lines("Подтверждение не отправлено: публикация статов завершилась с ошибками") == 1;
  }));
  EXPECT_EQ(Lines("MQTT отключен (сон/переподключение): static не отправлена"), 1u);
  EXPECT_EQ(Lines("MQTT отключен (сон/переподключение): dynamic не отправлена"), 1u);
  // Both reports were still built: the data is collected before the session is looked at.
  EXPECT_EQ(reports_.Total(), 2u);
  EXPECT_FALSE(caller.get().has_value());
  EXPECT_EQ(acks_, 0);
  EXPECT_FALSE(window.Returned());
}

TEST_F(StatsSenderTest, PeriodicSendWhileDisconnectedEndsTheTaskAndARequestWaitsForTheNextWindow) {
  auto t = Quiet();
  t.firstMin = 10ms;
  t.dynamicCap = 50ms;
  auto sender = MakeSender(t);
  agent_->Disconnect();

  Window first(*sender);
  ASSERT_TRUE(Eventually([&] { return first.Returned(); }));
  EXPECT_EQ(Lines("MQTT отключен (сон/переподключение): dynamic не отправлена"), 1u);
  EXPECT_EQ(reports_.Total(), 1u);

  // Asked while no task runs: held until the next window, which sends at once.
  auto caller = Ask();
  ASSERT_TRUE(Eventually([&] { return sender->WaitingCallers() == 1; }));
  ASSERT_TRUE(Connected(*agent_, log_));
  Window second(*sender);
  auto answer = caller.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->ID, kAppUID);
}

TEST_F(StatsSenderTest, FailedPublicationsAreRetriedAfterTheFailurePeriod) {
  auto t = Quiet();
  t.firstMin = 10ms;
  t.dynamicCap = 60ms;
  t.failureMin = 300ms;
  t.failureMax = 350ms;
  dynamicSeconds_ = 3;  // 30 ms: dynamic periods in [30 ms, 60 ms)
  auto sender = MakeSender(t);
  Window window(*sender);
  ASSERT_TRUE(Eventually([&] { return inbox_.On(kDynamicTopic) >= 2; }));

  // The broker goes away: the session keeps trying to come back, so it still counts as
  // connected, and every publication fails.
  broker_.reset();
  ASSERT_TRUE(
      Eventually([&] { return Lines("Ошибка отправки в mqtt_sender dynamic данных") >= 3; }));
  const auto builds = reports_.Builds("dynamic");
  ASSERT_GE(builds.size(), 2u);
  EXPECT_GE(builds[builds.size() - 1] - builds[builds.size() - 2], 300ms);
  EXPECT_EQ(Lines("MQTT отключен (сон/переподключение)"), 0u);
  EXPECT_FALSE(window.Returned());
}

TEST_F(StatsSenderTest, StopEndsTheTaskAndAStartEndsTheTaskBeforeIt) {
  auto t = Quiet();
  t.firstMin = 10ms;
  t.dynamicCap = 50ms;
  dynamicSeconds_ = 2;
  auto sender = MakeSender(t);

  Window first(*sender);
  ASSERT_TRUE(Eventually([&] { return reports_.Count("dynamic") >= 1; }));
  // A second window's task replaces the first one, whose window was never closed.
  Window second(*sender);
  ASSERT_TRUE(Eventually([&] { return first.Returned(); }));
  const size_t handedOver = reports_.Count("dynamic");
  ASSERT_TRUE(Eventually([&] { return reports_.Count("dynamic") > handedOver; }));

  sender->Stop();
  ASSERT_TRUE(Eventually([&] { return second.Returned(); }));
  const size_t stopped = reports_.Total();
  std::this_thread::sleep_for(3 * t.dynamicCap);
  EXPECT_EQ(reports_.Total(), stopped);
}

TEST_F(StatsSenderTest, StaleSessionPasswordIsReplacedBeforeSending) {
  // The session was made with a token the token manager has since replaced.
  agent_ = MakeClient(kAUID, "stale-token", tm_.SessionID(), log_, {});
  ASSERT_TRUE(Connected(*agent_, log_));
  session_ = std::make_unique<mqtt::ClientSession>(*agent_);
  std::atomic<int> rebuilt{0};
  const int id = agent_->OnSessionRebuilt([&](const Status& st) {
    if (st) ++rebuilt;
  });

  auto sender = MakeSender(Quiet());
  Window window(*sender);
  WaitSubscribed();
  auto answer = Ask().get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(agent_->Password(), token_);
  EXPECT_EQ(rebuilt, 1);
  Settle();
  EXPECT_EQ(inbox_.On(kStaticTopic), 1u);
  EXPECT_EQ(inbox_.On(kDynamicTopic), 1u);
  window.Close();
  agent_->RemoveSessionRebuilt(id);
}

TEST_F(StatsSenderTest, TaskEndsByItselfWhenItCannotGoOn) {
  struct Case {
    std::string name;
    std::function<void()> before;  // before the window opens
    bool ask = false;              // an immediate send once it has
    std::string line;
  };
  const Case cases[] = {
      {"ReportCannotBeBuilt", [this] { reports_.FailStatic("boom"); }, true,
       "Ошибка формирования static статистики: boom"},
      {"NoConfiguration", [this] { cnfSub_.Reset(); }, false,
       "Не удалось получить конфигурации агента"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Quiet();
    t.configTimeout = 200ms;
    auto sender = MakeSender(t);
    c.before();
    Window window(*sender);
    if (c.ask) {
      WaitSubscribed();
      bus::Publish(eb_, bus::kAppAppStatisticsWrite, bus::IDRequest{kAppUID});
    }
    // The task ends with its window still open, without sending anything or answering.
    ASSERT_TRUE(Eventually([&] { return window.Returned(); }));
    EXPECT_EQ(Lines(c.line), 1u);
    EXPECT_EQ(reports_.Count("dynamic"), 0u);
    EXPECT_EQ(acks_, 0);
    EXPECT_EQ(Lines("Подтверждение не отправлено"), 0u);
  }
}

}  // namespace
}  // namespace zel::platform::stats
