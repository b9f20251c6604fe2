// The sender's own threads under load, without a broker: windows opened, replaced and stopped
// while callers keep asking for immediate sends. Built for the ThreadSanitizer run, which cannot
// see into the MQTT library's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus/records.h"
#include "bus/topics.h"
#include "platform/auth/token_manager.h"
#include "platform/cycle/fakes.h"
#include "platform/mqtt/session.h"
#include "platform/stats/sender.h"
#include "support/capture_log.h"

namespace zel::platform::stats {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeAuth;
using platform::testing::FakeParams;
using platform::testing::TokenExpiringIn;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;

// A session that is always up and takes every publication.
class AcceptingSession : public mqtt::ISession {
 public:
  explicit AcceptingSession(std::string password) : password_(std::move(password)) {}
  bool IsConnected() override { return true; }
  Status Publish(const std::string&, int, bool, std::string_view) override {
    ++published_;
    return {};
  }
  mqtt::TokenPtr Subscribe(const std::string&, int, mqtt::MessageHandler) override {
    return nullptr;
  }
  mqtt::TokenPtr Unsubscribe(const std::vector<std::string>&) override { return nullptr; }
  Status UpdateCredentials(const std::string& token) override {
    std::lock_guard lock(mu_);
    password_ = token;
    return {};
  }
  std::string Password() override {
    std::lock_guard lock(mu_);
    return password_;
  }
  void SetConnectionBreakWill(const std::string&) override {}
  int OnSessionRebuilt(std::function<void(const Status&)>) override { return 0; }
  void RemoveSessionRebuilt(int) override {}
  int Published() const { return published_; }

 private:
  std::atomic<int> published_{0};
  std::mutex mu_;
  std::string password_;
};

// Reports that note how many builds run at once.
struct BuildProbe {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> builds{0};

  Result<std::string> Build() {
    const int now = ++active;
    int seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++builds;
    std::this_thread::yield();
    --active;
    return std::string("{}");
  }
  ReportBuilders Builders() {
    return {[this](std::stop_token, const std::string&, const std::string&, const Logger&) {
              return Build();
            },
            [this](const std::string&, const std::string&, const Logger&) { return Build(); }};
  }
};

TEST(StatsSenderRaceTest, WindowsComeAndGoWhileCallersAsk) {
  CapturedLogger log;
  std::stop_source service;
  bus::EventBus eb{log.log};
  FakeParams params{eb};
  FakeAuth auth;
  const std::string token = TokenExpiringIn(1h);
  params.Set("secret", "abcdefghijklmnopqrstuv");
  params.Set("auid", "A1");
  params.Set("token", token);
  params.Set("appuid", "APP-1");
  auth::TokenManager tm{auth, eb, log.log, service.get_token()};
  ASSERT_TRUE(tm.Init().has_value());
  auto cnf = bus::Subscribe(eb, bus::kAppAppCnfRequest,
                            [&eb](const bus::InnerConfig&, const bus::Meta& m) {
                              bus::InnerConfig c;
                              c.Config.Monitoring.StaticTimeout = 2;
                              c.Config.Monitoring.DynamicTimeout = 1;
                              bus::Reply(eb, bus::kAppAppCngResponse, c, m);
                            });

  AcceptingSession session(token);
  BuildProbe probe;
  SenderTimings t;
  t.second = 1ms;
  t.firstMin = 1ms;
  t.staticCap = 5ms;
  t.dynamicCap = 3ms;
  t.equalSpread = 1ms;
  t.ackKeep = 5s;
  Sender sender(service.get_token(), eb, session, tm, log.log, t, probe.Builders());

  std::atomic<bool> done{false};
  std::atomic<int> acknowledged{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      while (!done) {
        auto answer = bus::CallWithResponse(
            eb, bus::kAppAppStatisticsWrite, bus::kAgentAppStatisticsAck,
            [](std::string) { return bus::IDRequest{"APP-1"}; }, 200ms);
        if (answer) ++acknowledged;
      }
    });

  // Each window is ended a different way: Stop, its own end, or the next window's Start.
  std::vector<std::stop_source> windows;
  std::vector<std::jthread> tasks;
  // On an early way out, the task still running and the callers end before they are joined.
  struct EndAll {
    Sender& sender;
    std::atomic<bool>& done;
    ~EndAll() {
      done = true;
      sender.Stop();
    }
  } endAll{sender, done};
  for (int i = 0; i < 30; ++i) {
    windows.emplace_back();
    const int before = session.Published();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    tasks.emplace_back([&sender, w = windows.back().get_token(), returned] {
      sender.Start(w);
      *returned = true;
    });
    // Paced by the window's first report; a Start that an older one's late thread displaced
    // (which only these never-ended windows allow) returns without one.
    ASSERT_TRUE(Eventually([&] { return session.Published() > before || *returned; }));
    if (i % 3 == 0) sender.Stop();
    if (i % 3 == 1) windows.back().request_stop();
  }
  ASSERT_TRUE(Eventually([&] { return acknowledged > 0; }));
  sender.Stop();
  // A report seen above may come from the task before, so the last Start can still be on its way
  // and begin after this Stop: a new window, which ends with its window, as each does in the agent.
  for (auto& w : windows) w.request_stop();
  for (auto& task : tasks) task.join();
  done = true;
  for (auto& c : callers) c.join();

  // One statistics task at a time: no two reports were ever built at once.
  EXPECT_EQ(probe.most, 1);
  EXPECT_EQ(probe.active, 0);

  // A Start whose window is over before its thread got going (a late thread of a past window)
  // returns at once and leaves the window that runs now alone.
  std::stop_source current;
  const int before = session.Published();
  std::jthread running([&] { sender.Start(current.get_token()); });
  ASSERT_TRUE(Eventually([&] { return session.Published() > before; }));
  std::stop_source past;
  past.request_stop();
  sender.Start(past.get_token());
  const int after = session.Published();
  EXPECT_TRUE(Eventually([&] { return session.Published() > after; })) << "the current window ended";
  current.request_stop();
}

}  // namespace
}  // namespace zel::platform::stats
