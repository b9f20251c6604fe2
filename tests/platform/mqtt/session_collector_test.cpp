// The list of identifiers earlier starts used, and their collection at a real broker: what the
// broker kept reaches the live session's handlers, and an identifier leaves the list only once
// the broker has ended its session.
#include "platform/mqtt/session_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "platform/mqtt/tcp_relay.h"
#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace zel::platform::mqtt {
namespace {

using namespace std::chrono_literals;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;
using zel::testing::Mosquitto;
using zel::testing::TempDir;
using zel::testing::TestCA;

constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kT0 = 1'800'000'000;

std::vector<std::string> Ids(const std::vector<ListedSession>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// ---- the list ----

TEST(SessionListTest, KeepsTheNewestSixteenOnceEachAndNamesWhatFellOut) {
  SessionList list;
  std::vector<ListedSession> dropped;
  for (int i = 0; i < 18; ++i) {
    auto out = list.Add("agent:A:" + std::to_string(i), kT0 + i);
    dropped.insert(dropped.end(), out.begin(), out.end());
  }
  EXPECT_EQ(list.Entries().size(), kSessionsKept);
  EXPECT_EQ(Ids(dropped), (std::vector<std::string>{"agent:A:0", "agent:A:1"}));
  EXPECT_EQ(list.Entries().front().id, "agent:A:2");
  EXPECT_EQ(list.Entries().back().id, "agent:A:17");
  // Listing the same identifier again (a record retried) changes nothing.
  EXPECT_TRUE(list.Add("agent:A:17", kT0 + 100).empty());
  EXPECT_EQ(list.Entries().size(), kSessionsKept);
  EXPECT_EQ(list.Entries().back().listedAt, kT0 + 17);
  // Oldest first, the live one left out.
  auto earlier = list.Earlier("agent:A:17");
  ASSERT_EQ(earlier.size(), kSessionsKept - 1);
  EXPECT_EQ(earlier.front().id, "agent:A:2");
  EXPECT_EQ(earlier.back().id, "agent:A:16");
}

TEST(SessionListTest, ReadsBackWhatItWroteAndSkipsWhatIsDamaged) {
  SessionList list;
  list.Add("agent:A:1", kT0);
  list.Add("agent:A:2", kT0 + 5);
  list.Failed("agent:A:1", kT0 + 9);
  // Numbers come back from the store as doubles.
  Json stored = Json::parse(list.ToJson().dump());
  for (auto& e : stored) e["listed_at"] = e["listed_at"].get<double>();
  EXPECT_EQ(SessionList::FromJson(stored).Entries(), list.Entries());

  const Json damaged = Json::parse(R"([
    {"id": "agent:A:1", "listed_at": 1},
    {"id": ""}, {"listed_at": 3}, "agent:A:x", 7, null, {"id": 5},
    {"id": "agent:A:1", "listed_at": 2},
    {"id": "agent:A:2", "listed_at": -4, "failing_since": "soon"}
  ])");
  auto read = SessionList::FromJson(damaged);
  EXPECT_EQ(read.Entries(), (std::vector<ListedSession>{{"agent:A:1", 1, 0}, {"agent:A:2", 0, 0}}));
  for (const Json& nothing : {Json(""), Json(nullptr), Json::object(), Json(12)})
    EXPECT_TRUE(SessionList::FromJson(nothing).Entries().empty()) << nothing.dump();
  // A list longer than the bound (written by hand) keeps its newest.
  Json many = Json::array();
  for (int i = 0; i < 20; ++i) many.push_back({{"id", "agent:A:" + std::to_string(i)}});
  auto bounded = SessionList::FromJson(many);
  ASSERT_EQ(bounded.Entries().size(), kSessionsKept);
  EXPECT_EQ(bounded.Entries().front().id, "agent:A:4");
}

// A week counts from the first failed collection, not from the listing: an agent that ran for a
// month leaves a session as worth collecting as one that ran for a minute.
TEST(SessionListTest, DropsOnlyWhatHasFailedForAWeek) {
  struct Case {
    const char* name;
    int64_t failingSince;  // 0: never failed
    int64_t now;
    bool dropped;
  };
  const Case cases[] = {
      {"NeverFailedListedLongAgo", 0, kT0 + 90 * kDay, false},
      {"FailingSixDays", kT0, kT0 + 6 * kDay, false},
      {"FailingJustUnderAWeek", kT0, kT0 + 7 * kDay - 1, false},
      {"FailingAWeek", kT0, kT0 + 7 * kDay, true},
      {"FailingAMonth", kT0, kT0 + 30 * kDay, true},
  };
  for (const auto& c : cases) {
    SessionList list;
    list.Add("agent:A:old", kT0 - 100 * kDay);
    list.Add("agent:A:live", kT0);
    if (c.failingSince) list.Failed("agent:A:old", c.failingSince);
    auto expired = list.Expire(c.now);
    EXPECT_EQ(Ids(expired), c.dropped ? std::vector<std::string>{"agent:A:old"}
                                       : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(list.Entries().size(), c.dropped ? 1u : 2u) << c.name;
  }
  // A later failure does not move the start of the week.
  SessionList list;
  list.Add("agent:A:old", kT0);
  list.Failed("agent:A:old", kT0);
  list.Failed("agent:A:old", kT0 + 5 * kDay);
  EXPECT_EQ(list.Entries().front().failingSince, kT0);
  EXPECT_TRUE(list.Remove("agent:A:old"));
  EXPECT_FALSE(list.Remove("agent:A:old"));
}

// ---- collection at a real broker ----

// The agent parameter in memory; it can refuse reads or writes.
struct MemoryStore {
  std::mutex mu;
  Json value = "";
  bool failLoad = false;
  bool failSave = false;

  SessionStore Store() {
    return {.load = [this]() -> Result<Json> {
              std::lock_guard lock(mu);
              if (failLoad) return Fail("таймаут ожидания ответа");
              return value;
            },
            .save = [this](const Json& list) -> Status {
              std::lock_guard lock(mu);
              if (failSave) return Fail("database is locked");
              value = list;
              return {};
            }};
  }
  std::vector<std::string> Listed() {
    std::lock_guard lock(mu);
    return Ids(SessionList::FromJson(value).Entries());
  }
  void Put(const SessionList& list) {
    std::lock_guard lock(mu);
    value = list.ToJson();
  }
};

// Messages the live session's handler received; it may hold each until released.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;
  bool holding = false;

  MessageHandler Handler() {
    return [this](const Message& m) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !holding; });
      messages.push_back(m);
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      holding = false;
    }
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

const std::string kTopic = "external/agent:A1/svc:plt.config/config_export";

class SessionCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", ca_.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    fast_.quiet = 300ms;
    fast_.poll = 20ms;
  }

  std::unique_ptr<Client> Make(Mosquitto& broker, const std::string& session,
                               std::vector<Option> options = {}) {
    auto c = Client::NewClient(broker.Address(), "A1", "T1", session, &log_.log, std::move(options));
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return nullptr;
    }
    return std::move(*c);
  }

  // A session an earlier start left: subscribed at QoS 1, closed cleanly, kept by the broker.
  void LeaveSession(Mosquitto& broker, const std::string& session,
                    const std::string& topic = kTopic) {
    auto old = Make(broker, session);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->Connect({}).has_value());
    for (const auto& t : {kTopic, topic}) {
      auto tok = old->Subscribe(t, 1, [](const Message&) {});
      ASSERT_TRUE(tok->WaitTimeout(20s));
      ASSERT_TRUE(tok->Error().has_value());
    }
  }

  // From another process: a client of this one would share Paho's threads with the drain.
  void Publish(Mosquitto& broker, int count, const std::string& topic = kTopic) {
    const auto lines = dir_.Path() / "payloads.txt";
    {
      std::ofstream out(lines);
      for (int i = 0; i < count; ++i) out << "{\"task\":\"t" << i << "\"}\n";
    }
    const auto outDir = dir_.Path() / "publisher";
    std::filesystem::create_directories(outDir);
    zel::testing::Process publisher(
        {"/bin/sh", "-c",
         fmt::format("exec mosquitto_pub -h 127.0.0.1 -p {} --cafile '{}' -i platform -q 1 -t '{}' "
                     "-l < '{}'",
                     broker.Port(), ca_.caFile.string(), topic, lines.string())},
        {}, outDir);
    auto status = publisher.Wait(60s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0) << publisher.Stderr();
  }

  // Whether the broker still keeps a session for `session`: a connect under it says so (and
  // ends it, being clean).
  bool Kept(Mosquitto& broker, const std::string& session) {
    ::mqtt::async_client cli(broker.Address(), ClientIdentifier("A1", session),
                             ::mqtt::create_options(), nullptr);
    ::mqtt::connect_options o;
    ::mqtt::ssl_options ssl;
    ssl.set_trust_store(ca_.caFile.string());
    o.set_ssl(ssl);
    o.set_clean_session(false);
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    auto tok = cli.connect(o);
    EXPECT_TRUE(tok->wait_for(20s));
    const bool present = tok->get_connect_response().is_session_present();
    cli.disconnect()->wait_for(5s);
    return present;
  }

  std::vector<Collection> Collect(Client& live, MemoryStore& store, CollectorTimings t) {
    SessionCollector collector(live, store.Store(), &log_.log, std::move(t));
    return collector.Collect({kTopic}, stop_.get_token());
  }

  TempDir dir_{"zel-collector"};
  TestCA ca_ = TestCA::Create(dir_.Path() / "ca");
  CapturedLogger log_;
  CollectorTimings fast_;
  std::stop_source stop_;
};

TEST_F(SessionCollectorTest, WhatTheBrokerKeptReachesTheLiveHandlersAndTheSessionEnds) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  // old1 also took a topic that is none of the agent's (a broker or an old build may hold
  // such): what comes on it is dropped, and the drain does not wait for a handler for it.
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old1", "unrelated/topic"));
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old2"));
  ASSERT_NO_FATAL_FAILURE(Publish(broker, 5));
  ASSERT_NO_FATAL_FAILURE(Publish(broker, 2, "unrelated/topic"));

  auto live = Make(broker, "live");
  ASSERT_TRUE(live);
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old1"), kT0);
  list.Add(ClientIdentifier("A1", "old2"), kT0 + 1);
  store.Put(list);
  {
    SessionCollector recorder(*live, store.Store(), &log_.log, fast_);
    ASSERT_TRUE(recorder.Record().has_value());
  }
  EXPECT_EQ(store.Listed(), (std::vector<std::string>{"agent:A1:old1", "agent:A1:old2",
                                                      "agent:A1:live"}));
  ASSERT_TRUE(live->Connect({}).has_value());
  Received received;
  ASSERT_TRUE(live->Subscribe(kTopic, 1, received.Handler())->WaitTimeout(20s));

  auto done = Collect(*live, store, fast_);
  ASSERT_EQ(done.size(), 2u);
  for (const auto& c : done) {
    EXPECT_EQ(c.result, Collected::kRetired) << c.id << " " << c.error;
    EXPECT_EQ(c.messages, 5) << c.id;
  }
  EXPECT_EQ(done[0].id, "agent:A1:old1");  // oldest first
  EXPECT_EQ(done[0].foreign, 2);
  EXPECT_EQ(done[1].foreign, 0);
  // Both copies arrive: the handlers tell repeats by their ids.
  ASSERT_TRUE(Eventually([&] { return received.Count() == 10; })) << received.Count();
  {
    std::lock_guard lock(received.mu);
    for (const auto& m : received.messages) {
      EXPECT_TRUE(m.earlier);
      EXPECT_EQ(m.topic, kTopic);
    }
  }
  EXPECT_EQ(store.Listed(), (std::vector<std::string>{"agent:A1:live"}));
  EXPECT_FALSE(Kept(broker, "old1"));
  EXPECT_FALSE(Kept(broker, "old2"));
  EXPECT_EQ(log_.lines->Count("Сбор прежней сессии MQTT"), 2u);
}

// The live queue holds two messages and its handler is held: the drain waits with the broker
// held back instead of ending on its quiet period, and nothing is lost.
TEST_F(SessionCollectorTest, AFullInboundQueueHoldsTheDrainOpen) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old"));
  ASSERT_NO_FATAL_FAILURE(Publish(broker, 12));
  // Before the client: it goes after the client's handler has returned.
  Received received;
  received.holding = true;
  Limits small;
  small.maxQueuedMessages = 2;
  auto live = Make(broker, "live", {WithLimits(small)});
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Connect({}).has_value());
  ASSERT_TRUE(live->Subscribe(kTopic, 1, received.Handler())->WaitTimeout(20s));
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  store.Put(list);

  std::vector<Collection> done;
  std::thread collecting([&] { done = Collect(*live, store, fast_); });
  // Well past the quiet period, with the queue full and the broker held back.
  ASSERT_TRUE(Eventually([&] { return live->QueuedMessages() == 2; }));
  std::this_thread::sleep_for(fast_.quiet * 4);
  EXPECT_EQ(store.Listed().size(), 1u);
  received.Release();
  collecting.join();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Collected::kRetired) << done[0].error;
  EXPECT_EQ(done[0].messages, 12);
  ASSERT_TRUE(Eventually([&] { return received.Count() == 12; }));
  EXPECT_TRUE(store.Listed().empty());
}

// The live handler is stuck and the queue full: a stop still ends the drain at once (the
// message being handed over goes in beyond the bound), and the session stays listed.
TEST_F(SessionCollectorTest, AStopEndsADrainHeldBackByAStuckHandler) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old"));
  ASSERT_NO_FATAL_FAILURE(Publish(broker, 6));
  // Before the client: it goes after the client's handler has returned.
  Received received;
  received.holding = true;
  Limits small;
  small.maxQueuedMessages = 1;
  auto live = Make(broker, "live", {WithLimits(small)});
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Connect({}).has_value());
  struct ReleaseOnExit {
    Received& r;
    ~ReleaseOnExit() { r.Release(); }
  } release{received};
  ASSERT_TRUE(live->Subscribe(kTopic, 1, received.Handler())->WaitTimeout(20s));
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  store.Put(list);
  std::vector<Collection> done;
  std::thread collecting([&] { done = Collect(*live, store, fast_); });
  ASSERT_TRUE(Eventually([&] { return live->QueuedMessages() == 1; }));
  stop_.request_stop();
  collecting.join();
  EXPECT_TRUE(done.empty());  // a stopped collection is not reported
  EXPECT_EQ(store.Listed().size(), 1u);
}

// A session that keeps the drain busy past its bound (here 3 messages of 8) is left to the next
// collection instead of being ended with messages still in it; that one takes the rest.
TEST_F(SessionCollectorTest, ADrainAtItsBoundLeavesTheRestForTheNextCollection) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old"));
  ASSERT_NO_FATAL_FAILURE(Publish(broker, 8));
  auto live = Make(broker, "live");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Connect({}).has_value());
  Received received;
  ASSERT_TRUE(live->Subscribe(kTopic, 1, received.Handler())->WaitTimeout(20s));
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  store.Put(list);
  CollectorTimings bounded = fast_;
  bounded.drainMessages = 3;
  auto done = Collect(*live, store, bounded);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Collected::kLimit);
  EXPECT_GE(done[0].messages, 3);  // those in flight when the bound was reached came too
  EXPECT_EQ(store.Listed().size(), 1u);
  done = Collect(*live, store, fast_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Collected::kRetired);
  // Nothing lost: the first drain's last messages may come again, never fewer than sent.
  ASSERT_TRUE(Eventually([&] { return received.Count() >= 8; }));
  std::set<std::string> payloads;
  {
    std::lock_guard lock(received.mu);
    for (const auto& m : received.messages) payloads.insert(m.payload);
  }
  EXPECT_EQ(payloads.size(), 8u);
  EXPECT_TRUE(store.Listed().empty());
}

// A broker that refuses the identifier keeps it listed, with the start of its week noted; a week
// of refusals drops it with a warn line naming its start.
TEST_F(SessionCollectorTest, ARefusedIdentifierStaysListedUntilAWeekOfFailures) {
  Mosquitto broker(ca_, dir_.Path() / "broker",
                   Mosquitto::Options{.user = "",
                                      .password = "",
                                      .extraConfig = "clientid_prefixes agent:A1:live",
                                      .persistence = false});
  auto live = Make(broker, "live");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Connect({}).has_value());
  ASSERT_TRUE(live->Subscribe(kTopic, 1, [](const Message&) {})->WaitTimeout(20s));
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  list.Add(ClientIdentifier("A1", "live"), kT0 + 1);
  store.Put(list);

  int64_t now = kT0 + 10;
  CollectorTimings t = fast_;
  t.clock = [&] { return now; };
  auto done = Collect(*live, store, t);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Collected::kRefused) << done[0].error;
  EXPECT_EQ(store.Listed(), (std::vector<std::string>{"agent:A1:old", "agent:A1:live"}));
  {
    std::lock_guard lock(store.mu);
    EXPECT_EQ(SessionList::FromJson(store.value).Entries().front().failingSince, kT0 + 10);
  }
  now = kT0 + 10 + 6 * kDay;
  EXPECT_EQ(Collect(*live, store, t).size(), 1u);
  EXPECT_EQ(store.Listed().size(), 2u);
  EXPECT_FALSE(log_.lines->Has("не собрана за"));

  now = kT0 + 10 + 7 * kDay;
  EXPECT_TRUE(Collect(*live, store, t).empty());
  EXPECT_EQ(store.Listed(), (std::vector<std::string>{"agent:A1:live"}));
  std::string warn;
  for (const auto& l : log_.lines->Lines())
    if (l.find("не собрана за 168h0m0s") != std::string::npos) warn = l;
  ASSERT_FALSE(warn.empty());
  EXPECT_NE(warn.find("\"session\":\"old\""), std::string::npos) << warn;
  EXPECT_NE(warn.find("\"level\":\"warn\""), std::string::npos) << warn;
}

// A broker that takes the connection and never answers: the connect gives up in its time, the
// identifier stays listed, and the connection left half-open is not torn down under Paho.
TEST_F(SessionCollectorTest, ABrokerThatNeverAnswersLeavesTheIdentifierListed) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  zel::testing::TcpRelay relay(broker.Port());
  auto c = Client::NewClient(relay.Address(), "A1", "T1", "live", &log_.log);
  ASSERT_TRUE(c) << c.error().Text();
  auto live = std::move(*c);
  ASSERT_TRUE(live->Connect({}).has_value());
  ASSERT_TRUE(live->Subscribe(kTopic, 1, [](const Message&) {})->WaitTimeout(20s));
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  store.Put(list);
  relay.Freeze(true);
  CollectorTimings t = fast_;
  t.operationWait = 1s;
  {
    SessionCollector collector(*live, store.Store(), &log_.log, t);
    auto done = collector.Collect({kTopic}, stop_.get_token());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, Collected::kUnreachable) << done[0].error;
    EXPECT_NE(done[0].error.find("таймаут"), std::string::npos) << done[0].error;
  }
  EXPECT_EQ(store.Listed().size(), 1u);
  relay.Freeze(false);
}

// The identifier leaves the list only after the clean connect: a store that does not take the
// removal keeps it, and the next collection (nothing kept now) ends it again harmlessly.
TEST_F(SessionCollectorTest, AnUnsavedRemovalIsCollectedAgain) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old"));
  auto live = Make(broker, "live");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Connect({}).has_value());
  ASSERT_TRUE(live->Subscribe(kTopic, 1, [](const Message&) {})->WaitTimeout(20s));
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  store.Put(list);
  store.failSave = true;
  auto done = Collect(*live, store, fast_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Collected::kRetired);
  EXPECT_EQ(store.Listed().size(), 1u);
  store.failSave = false;
  done = Collect(*live, store, fast_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Collected::kRetired);
  EXPECT_EQ(done[0].messages, 0);
  EXPECT_TRUE(store.Listed().empty());

  // A list that cannot be read is never written over, by a record or a collection.
  SessionList again;
  again.Add(ClientIdentifier("A1", "other"), kT0);
  store.Put(again);
  store.failLoad = true;
  SessionCollector recorder(*live, store.Store(), &log_.log, fast_);
  EXPECT_FALSE(recorder.Record().has_value());
  EXPECT_TRUE(Collect(*live, store, fast_).empty());
  store.failLoad = false;
  EXPECT_EQ(store.Listed(), (std::vector<std::string>{"agent:A1:other"}));
}

// Nothing is collected before the live session's subscriptions are in place, and a stop ends
// the wait for them at once.
TEST_F(SessionCollectorTest, WaitsForTheLiveSubscriptionsAndEndsAtStop) {
  Mosquitto broker(ca_, dir_.Path() / "broker");
  ASSERT_NO_FATAL_FAILURE(LeaveSession(broker, "old"));
  auto live = Make(broker, "live");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Connect({}).has_value());
  MemoryStore store;
  SessionList list;
  list.Add(ClientIdentifier("A1", "old"), kT0);
  store.Put(list);
  std::vector<Collection> done{Collection{}};
  std::thread collecting([&] { done = Collect(*live, store, fast_); });
  std::this_thread::sleep_for(200ms);
  stop_.request_stop();
  collecting.join();
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(Kept(broker, "old"));  // untouched
  EXPECT_EQ(store.Listed().size(), 1u);
}

}  // namespace
}  // namespace zel::platform::mqtt
