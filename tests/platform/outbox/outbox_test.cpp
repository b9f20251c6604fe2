// The outbox on the state keeper and a real store file, sending through a scripted session: what
// is kept, in which order it goes, what the broker's acknowledgement removes, and what survives
// the outbox (and the store file) being closed and opened again.
#include "platform/outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "bus/topics.h"
#include "core/state_keeper.h"
#include "storage/sqlite_storage.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace zel::platform::outbox {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;

// A broker session that acknowledges, refuses or holds publications as the test says.
class Broker : public mqtt::ISession {
 public:
  // Constantly connected: the tests model a missing session by not attaching the broker, not by a
  // session that is down.
  bool IsConnected() override { return true; }
  Status Publish(const std::string& topic, int qos, bool retained,
                 std::string_view payload) override {
    // An empty stop token can never be stopped, so under Hold(true) this call waits until
    // Hold(false).
    return PublishUnlocked(topic, qos, retained, payload, {});
  }
  // Runs on the outbox's side while the test steers from its own thread, hence the mutex around
  // all the state. The outcome is decided in a fixed order: wait while held, then fail if stopped,
  // then use up a refusal, and only then record the message as acknowledged.
  Status PublishUnlocked(const std::string& topic, int qos, bool retained, std::string_view payload,
                         std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so that WaitAttempts can see a publication that is still being
    // held.
    ++attempts_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return !hold_; });
    // The wait also ends on a stop, with hold_ possibly still set. Leaving here keeps an abandoned
    // message out of acked_.
    if (stop.stop_requested()) return Fail("stopped");
    if (refuse_ > 0) {
      --refuse_;
      return Fail("PUBACK не получен");
    }
    acked_.push_back({topic, std::string(payload), qos, retained});
    cv_.notify_all();
    return {};
  }
  mqtt::TokenPtr Subscribe(const std::string&, int, mqtt::MessageHandler) override { return {}; }
  mqtt::TokenPtr Unsubscribe(const std::vector<std::string>&) override { return {}; }
  Status UpdateCredentials(const std::string&) override { return {}; }
  std::string Password() override { return {}; }
  void SetConnectionBreakWill(const std::string&) override {}
  int OnSessionRebuilt(std::function<void(const Status&)>) override { return 0; }
  void RemoveSessionRebuilt(int) override {}

  // The next n publications that get past the hold and the stop check fail, whichever messages
  // they carry.
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // Counts attempts since the broker was made, refused and held ones included. Gives up with false
  // after 20 seconds so that a test fails instead of hanging.
  bool WaitAttempts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return attempts_ >= n; });
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : acked_) out.push_back(m.payload);
    return out;
  }
  std::vector<mqtt::Message> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int refuse_ = 0;
  bool hold_ = false;
  int attempts_ = 0;
  std::vector<mqtt::Message> acked_;
};

// All messages share one topic, so tests tell them apart by payload. A task id is needed only
// where Repeat is tested.
Message Text(const std::string& payload, std::string task = {}) {
  return {.topic = "external/svc:plt.config/agent:A1/config_import",
          .qos = 1,
          .retained = false,
          .payload = payload,
          .taskId = std::move(task),
          .logged = {}};
}

// Runs an outbox against a real bus, state keeper and store file. OpenStore and CloseStore can be
// called in the middle of a test to play a restart: the temporary directory stays, so the file is
// found again. The outbox is not made here, because each test picks its own limits and moment.
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() { OpenStore(); }
  ~OutboxTest() override {
    // The outbox was built on the bus, so it must go before CloseStore destroys that bus.
    outbox_.reset();
    CloseStore();
  }

  // The store file, the bus and the state keeper, as the service makes them at its start.
  void OpenStore() {
    eb_ = std::make_unique<bus::EventBus>(log_.log);
    auto st = storage::SqliteStorage::Open((tmp_.Path() / "storage.db").string(),
                                           {"sessions", "tasks"}, {});
    // ASSERT macros need a function returning void, so this cannot stand in the constructor
    // itself. On failure store_ stays null and the keeper is never made.
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(),
                             (tmp_.Path() / "config.yml").string());
    keeper_ = std::make_unique<core::StateKeeper>(*eb_, *store_, *cnf_, log_.log,
                                                  stop_.get_token(), nullptr);
    keeper_->subscribe();
  }
  // Takes things down in the reverse of their making. The bus is stopped first, so that no handler
  // runs into a keeper or store that is already gone. The null checks cover an OpenStore that
  // failed halfway.
  void CloseStore() {
    if (eb_) {
      EXPECT_TRUE(eb_->Stop(5s));
    }
    keeper_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
    store_.reset();
    eb_.reset();
  }
  // Retry pauses of 5 to 20 ms let refused messages come round again quickly. The batch of 4 is
  // smaller than the ten messages some tests queue, so a full queue does not fit into one batch.
  void MakeOutbox(Limits limits = {}) {
    outbox_ = std::make_unique<Outbox>(stop_.get_token(), *eb_, log_.log, limits,
                                       Timings{.retryPause = 5ms, .maxRetryPause = 20ms, .batch = 4});
  }
  // What the store keeps, in its order.
  std::vector<std::string> Stored() {
    auto entries = bus::CallWithResponse(
        *eb_, bus::kAgentOutboxRequest, bus::kAgentOutboxResponse,
        [](std::string) { return bus::IDRequest{}; }, 5s);
    EXPECT_TRUE(entries);
    std::vector<std::string> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(e.Payload);
    return out;
  }

  zel::testing::TempDir tmp_{"zel-outbox"};
  zel::testing::CapturedLogger log_;
  std::stop_source stop_;
  std::unique_ptr<bus::EventBus> eb_;
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::unique_ptr<core::StateKeeper> keeper_;
  Broker broker_;
  std::unique_ptr<Outbox> outbox_;
};

TEST_F(OutboxTest, WhatIsPostedWithoutASessionGoesOutInOrderOnceOneComes) {
  MakeOutbox();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(outbox_->Post(Text(std::to_string(i))));
  // With no session attached, each message must already be both in the queue and in the store.
  EXPECT_EQ(outbox_->Depth(), 10u);
  EXPECT_EQ(Stored().size(), 10u);

  outbox_->Attach(broker_, "A1", nullptr);
  ASSERT_TRUE(Eventually([&] { return outbox_->Depth() == 0; }));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(broker_.Payloads(), expected);
  // Acknowledged means removed from the store as well.
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
  EXPECT_EQ(outbox_->Sent(), 10);
}

TEST_F(OutboxTest, AMessageTheBrokerDidNotAcknowledgeIsSentAgainAndRemovedOnlyThen) {
  MakeOutbox();
  // Set before Attach, so the first three attempts fail: with two messages that makes five
  // attempts in all. Finding exactly "a", "b" acknowledged shows that "a" was neither overtaken
  // while it was being refused nor delivered twice.
  broker_.Refuse(3);
  outbox_->Attach(broker_, "A1", nullptr);
  ASSERT_TRUE(outbox_->Post(Text("a")));
  ASSERT_TRUE(outbox_->Post(Text("b")));
  ASSERT_TRUE(Eventually([&] { return broker_.Payloads().size() == 2; }));
  EXPECT_EQ(broker_.Payloads(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
}

TEST_F(OutboxTest, TheQueueSurvivesTheOutboxAndTheStoreBeingClosedAndKeepsItsOrder) {
  MakeOutbox();
  for (const char* p : {"first", "second", "third"}) ASSERT_TRUE(outbox_->Post(Text(p)));
  // Same order as at shutdown: the outbox first, then the bus, keeper and store under it.
  outbox_.reset();
  CloseStore();

  OpenStore();
  MakeOutbox();
  // The new outbox has been given nothing yet, so a depth of 3 can only come from the store file.
  EXPECT_EQ(outbox_->Depth(), 3u);
  // Written after a restart, it still goes after what was there before.
  ASSERT_TRUE(outbox_->Post(Text("fourth")));
  outbox_->Attach(broker_, "A1", nullptr);
  ASSERT_TRUE(Eventually([&] { return broker_.Payloads().size() == 4; }));
  EXPECT_EQ(broker_.Payloads(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
}

TEST_F(OutboxTest, BeyondItsBoundsTheOldestAreDroppedAndCounted) {
  struct Case {
    const char* name;
    Limits limits;
    size_t kept;
  };
  const std::string topic = Text("").topic;
  // The payloads "10" to "19" are two characters each, so every message weighs the topic plus 2
  // and the byte limit holds exactly three. Of ten messages the first case drops 6 and the second
  // 7.
  const Case cases[] = {
      {"Entries", {.maxEntries = 4, .maxBytes = 1 << 20}, 4},
      // Room for the topic and payload of three messages.
      {"Bytes", {.maxEntries = 100, .maxBytes = 3 * (topic.size() + 2)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeOutbox(c.limits);
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(outbox_->Post(Text(std::to_string(i))));
    EXPECT_EQ(outbox_->Depth(), c.kept);
    EXPECT_EQ(outbox_->Dropped(), int64_t(10 - c.kept));
    // The log is shared by both cases, but their totals differ (6 and 7), so the line of the first
    // case cannot satisfy the second.
    EXPECT_TRUE(log_.lines->Has(fmt::format("всего отброшено {}", 10 - c.kept)));
    // The store holds what the queue holds: the newest.
    auto stored = Stored();
    ASSERT_EQ(stored.size(), c.kept);
    EXPECT_EQ(stored.back(), "19");
    // Keeping 4 leaves "16" to "19", keeping 3 leaves "17" to "19".
    EXPECT_EQ(stored.front(), std::to_string(20 - c.kept));
    // The queue is drained before the next case, because a new outbox takes over what the store
    // still holds and those entries would count against its limits.
    outbox_->Attach(broker_, "A1", nullptr);
    ASSERT_TRUE(Eventually([&] { return outbox_->Depth() == 0; }));
    outbox_.reset();
  }
}

TEST_F(OutboxTest, DetachAbandonsThePublicationUnderWayAndKeepsItsMessage) {
  MakeOutbox();
  broker_.Hold(true);
  outbox_->Attach(broker_, "A1", nullptr);
  ASSERT_TRUE(outbox_->Post(Text("held")));
  // Makes sure the publication is inside the broker before Detach; otherwise the test could detach
  // an idle outbox and prove nothing.
  ASSERT_TRUE(broker_.WaitAttempts(1));
  outbox_->Detach();  // returns although the broker never answered
  EXPECT_EQ(outbox_->Depth(), 1u);
  EXPECT_TRUE(broker_.Payloads().empty());

  // Released before the second Attach, so the kept message goes through on its next attempt. It
  // must arrive once, as the abandoned attempt was never recorded.
  broker_.Hold(false);
  outbox_->Attach(broker_, "A1", nullptr);
  ASSERT_TRUE(Eventually([&] { return outbox_->Depth() == 0; }));
  EXPECT_EQ(broker_.Payloads(), (std::vector<std::string>{"held"}));
}

TEST_F(OutboxTest, WhatTheAgentOwesArrivesOnTheBusAndIsEncodedForItsTopic) {
  MakeOutbox();
  outbox_->Attach(broker_, "A1", nullptr);
  // Both messages use the same route, yet the exported configuration must leave on the
  // config_export topic: its destination follows from the kind of message, not from this TaskName.
  const bus::CommonRequest route{.AppID = "APP", .Service = "plt.config", .TaskName = "config_import"};
  bus::Publish(*eb_, bus::kAppCloudTaskResponse,
               bus::TaskStatus{.CommonRequest = route,
                               .TaskType = "status_update",
                               .TaskID = "T1",
                               .Status = "executing"});
  bus::Publish(*eb_, bus::kAgentCloudConfigResponse,
               bus::Config{.CommonRequest = route,
                           .TaskID = "T2",
                           .AUID = "A1",
                           .Config = Bytes{'{', '"', 'n', '"', ':', '1', '}'}});
  ASSERT_TRUE(Eventually([&] { return broker_.Acked().size() == 2; }));
  auto sent = broker_.Acked();
  EXPECT_EQ(sent[0].topic, "external/svc:plt.config/agent:A1/config_import");
  EXPECT_EQ(sent[0].qos, 1);
  // Compared as parsed JSON, so key order and spacing are free. In the second message the
  // configuration bytes must appear as a nested object under "result", not as a quoted string.
  EXPECT_EQ(Json::parse(sent[0].payload),
            Json::parse(R"({"type":"status_update","task":"T1","status":"executing"})"));
  EXPECT_EQ(sent[1].topic, "external/svc:plt.config/agent:A1/config_export");
  EXPECT_EQ(Json::parse(sent[1].payload),
            Json::parse(R"({"type":"status_update","task":"T2","status":"done","result":{"n":1}})"));
}

// Repeat puts another copy of the task's newest message at the end of the queue. For T1 that is
// "done", not "accepted", and the message of T2 in between does not matter. An unknown task gives
// false.
TEST_F(OutboxTest, TheLatestMessageAboutATaskCanBeRepeated) {
  MakeOutbox();
  EXPECT_FALSE(outbox_->Repeat("T1"));
  ASSERT_TRUE(outbox_->Post(Text("accepted", "T1")));
  ASSERT_TRUE(outbox_->Post(Text("other", "T2")));
  ASSERT_TRUE(outbox_->Post(Text("done", "T1")));
  EXPECT_TRUE(outbox_->Repeat("T1"));
  outbox_->Attach(broker_, "A1", nullptr);
  ASSERT_TRUE(Eventually([&] { return broker_.Payloads().size() == 4; }));
  EXPECT_EQ(broker_.Payloads(), (std::vector<std::string>{"accepted", "other", "done", "done"}));
}

TEST_F(OutboxTest, ManyPublishersKeepEachOnesOrder) {
  MakeOutbox();
  outbox_->Attach(broker_, "A1", nullptr);
  constexpr int kThreads = 4, kEach = 50;
  {
    // The jthread destructors join at the end of this block, so all 200 messages have been posted
    // before the wait below starts.
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t)
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_TRUE(outbox_->Post(Text(fmt::format("{}:{}", t, i))));
      });
  }
  ASSERT_TRUE(Eventually([&] { return broker_.Payloads().size() == kThreads * kEach; }));
  // Threads may interleave freely; only the numbers within one thread must rise without a gap.
  // next[t] is the number expected from thread t, so a lost, repeated or swapped message shows up
  // at once.
  std::vector<int> next(kThreads, 0);
  for (const auto& p : broker_.Payloads()) {
    // Reads the thread number from a single character, which holds only while kThreads is at most
    // 10.
    const int t = p[0] - '0';
    EXPECT_EQ(p, fmt::format("{}:{}", t, next[t]));
    ++next[t];
  }
}

}  // namespace
}  // namespace zel::platform::outbox
