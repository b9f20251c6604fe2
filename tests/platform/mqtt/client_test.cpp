/*
 * Runs an MQTT client against a real mosquitto broker over TLS and checks what the client, the
 * broker's log and other subscribers report. The fixture gives each test its own broker,
 * certificate authority and captured log, and builds clients with short waits. Faults are made by
 * killing or restarting the broker, by cutting or freezing a TCP relay placed in between, or by
 * holding a handler on a gate. Results arrive on other threads, so the helpers lock what they
 * record and the tests poll for it. To show that something did not happen, a test first waits for
 * a later marker message. The pure functions for topic filters, identities and reconnection waits
 * are checked without a broker.
 */
#include "platform/mqtt/client.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/retry.h"
#include "platform/mqtt/tcp_relay.h"
#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/test_ca.h"

#if defined(__SANITIZE_THREAD__)
// Paho's C++ library is not built with ThreadSanitizer, so the reference count it drops on its
// own thread when a token completes is invisible, and freeing the token there looks like a race
// with the waiter that held it.
extern "C" const char* __tsan_default_suppressions() {
  // The sanitizer runtime finds this function by its C name. Each line it returns is a kind, a
  // colon and a pattern for a stack frame, so race reports that pass through other functions still
  // show.
  return "race:mqtt::async_client::remove_token\n";
}
#endif

namespace zel::platform::mqtt {
namespace {

using namespace std::chrono_literals;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;
using zel::testing::Mosquitto;
using zel::testing::TcpRelay;
using zel::testing::TempDir;
using zel::testing::TestCA;

// The topic for the identifier "A1", which Make uses by default. Tests with other identifiers
// build theirs with ConnectionBreakTopic, and IdentityTest ties the two together.
const std::string kWill = "external/svc:plt.update/agent:A1/connection_break";

// Messages a handler received.
class Inbox {
 public:
  // The returned function holds a pointer to this Inbox, so the Inbox must still exist whenever a
  // message can be delivered to it.
  MessageHandler Handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      messages_.push_back(m);
    };
  }
  // Compares topics literally, without wildcards: after subscribing to "reply/#", ask for
  // "reply/three". The result is a copy made under the lock, so a test can index it while
  // deliveries go on.
  std::vector<Message> On(const std::string& topic) const {
    std::lock_guard lock(mu_);
    std::vector<Message> out;
    for (const auto& m : messages_)
      if (m.topic == topic) out.push_back(m);
    return out;
  }

 private:
  // Mutable so that the const On can lock it against a handler appending from a client thread.
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

// Holds handlers until opened. Keep an OpenOnExit declared after the client: it opens the gate on
// every way out of a test, so the client's destructor never waits for a handler held here.
struct HandlerGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> held{0};

  // Blocks the calling handler until Open. The gate never closes again, so a call after Open
  // returns at once.
  void Hold() {
    // Counted before waiting, so a test that sees held == 1 knows the handler was entered. If Open
    // comes before the wait begins, the predicate below finds open already true.
    ++held;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      // The flag changes under the mutex. Otherwise a waiter that had just read false but was not
      // yet asleep could miss the notification and hang.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};
struct OpenOnExit {
  // Shared with the handler's own copy of the pointer, so the mutex and condition variable live as
  // long as either side may touch them.
  std::shared_ptr<HandlerGate> gate;
  ~OpenOnExit() { gate->Open(); }
};

// A payload of exactly `size` bytes that starts with `tag` and a '.'.
std::string Payload(const std::string& tag, size_t size) {
  // resize cuts as well as pads, so `size` must be larger than the tag for the dot to survive.
  // Payload("m0", 10) gives "m0." and seven 'x', from which Tag gets "m0" back.
  std::string p = tag + ".";
  p.resize(size, 'x');
  return p;
}
std::string Tag(const std::string& payload) { return payload.substr(0, payload.find('.')); }

// Log lines with the moment each was written, for tests that look at the spacing of events.
class TimedLog : public LogOutput {
 public:
  using Clock = std::chrono::steady_clock;
  // The time is taken inside the lock, so the stored moments never run backwards even when several
  // threads log. The steady clock keeps the differences free of changes to the wall clock.
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(Clock::now(), std::string(line));
    return {};
  }
  // When each line holding `text` was written, in order.
  std::vector<Clock::time_point> Times(std::string_view text) const {
    // Matches a part of the line, so a text that ends in "attempt=" finds the lines of all
    // attempts, whatever their number.
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (const auto& [at, line] : lines_)
      if (line.find(text) != std::string::npos) out.push_back(at);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// What OnSessionRebuilt told, and a user that subscribes again like the listener does.
struct RebuiltNotices {
  std::mutex mu;
  std::vector<bool> connected;
  std::vector<bool> Seen() {
    std::lock_guard lock(mu);
    return connected;
  }
  // Registers a callback that keeps a pointer to this object and a copy of onConnected, so both
  // this object and what onConnected refers to must outlive the notices.
  void Watch(Client& c, std::function<void()> onConnected = {}) {
    c.OnSessionRebuilt([this, onConnected](const Status& st) {
      {
        // The lock ends with this block. onConnected may wait up to 20 s for a subscription, and
        // Seen must stay usable meanwhile.
        std::lock_guard lock(mu);
        connected.push_back(st.has_value());
      }
      // A failed rebuild is recorded as false but triggers no subscription, since there is no
      // session to subscribe on.
      if (st && onConnected) onConnected();
    });
  }
};

// The search moves on by one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The broker's log keeps growing during a test, which is why tests count lines
// rather than just look for one.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class MqttClientTest : public ::testing::Test {
 protected:
  // Trust is set through the process environment, which outlives a single test. Setting it here
  // each time means a test that points SSL_CERT_FILE elsewhere does not affect the next one, and
  // clearing SSL_CERT_DIR leaves the test authority as the one source of trust.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", ca_.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // With the jitter below, the first reconnection wait lies between 1 s and 1.1 s, so drops are
    // repaired within a test's patience.
    fast_.connectRetryInterval = 1s;
    fast_.reconnectJitter = 100ms;
  }

  std::unique_ptr<Client> Make(const std::string& address, std::vector<Option> options = {},
                               const std::string& auid = "A1", const std::string& session = "S1",
                               const std::string& token = "T1") {
    // Reads fast_ as it stands at this call, so a test must change its timings before calling
    // Make. It goes to the front of the list, and the caller's own options follow it.
    options.insert(options.begin(), WithTimings(fast_));
    auto c = Client::NewClient(address, auid, token, session, &log_.log, std::move(options));
    if (!c) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded here and the null pointer tells the caller.
      ADD_FAILURE() << c.error().Text();
      return nullptr;
    }
    return std::move(*c);
  }

  // A second session that listens on `topic`.
  std::unique_ptr<Client> Observer(const std::string& topic, Inbox& inbox,
                                   const std::string& auid = "OBS") {
    // Connects straight to the broker, so cutting or freezing a relay leaves the observer
    // untouched. It also logs elsewhere, which keeps its connection lines out of the counts taken
    // on log_. Two observers at once need different auids: a broker closes the older of two
    // connections with the same client identifier.
    auto c = Client::NewClient(broker_.Address(), auid, "T9", "S9", &observerLog_.log).value();
    EXPECT_TRUE(c->Connect({}).has_value());
    auto tok = c->Subscribe(topic, 2, inbox.Handler());
    EXPECT_TRUE(tok->WaitTimeout(20s));
    EXPECT_TRUE(tok->Error().has_value());
    return c;
  }

  // Publishes each payload as a message of its own, in order, at QoS 1, from another process: while
  // a client of this process holds Paho's receive thread, no other client of the process can
  // publish (Paho serialises all its clients behind one lock).
  void PublishFromOutside(const std::string& topic, const std::vector<std::string>& payloads) {
    // With -l the publisher sends one message per line of its input, so a payload must not contain
    // a newline.
    const auto lines = dir_.Path() / "payloads.txt";
    {
      // The block closes the stream, and so flushes it, before the publisher opens the file.
      std::ofstream out(lines);
      for (const auto& p : payloads) out << p << "\n";
    }
    const auto outDir = dir_.Path() / "publisher";
    std::filesystem::create_directories(outDir);
    // The shell is there for the input redirection. exec then replaces it with the publisher, so
    // the exit status and the error text read below are the publisher's own.
    zel::testing::Process publisher(
        {"/bin/sh", "-c",
         fmt::format("exec mosquitto_pub -h 127.0.0.1 -p {} --cafile '{}' -i outside -q 1 -t '{}' "
                     "-l < '{}'",
                     broker_.Port(), ca_.caFile.string(), topic, lines.string())},
        {}, outDir);
    // The ASSERTs here leave this helper but not the test, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    auto status = publisher.Wait(60s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0) << publisher.Stderr();
  }

  // Publishes a marker through `observer` and waits until it came back: everything the broker
  // sent before it (a will, say) has arrived by then.
  void Settle(Client& observer, Inbox& inbox) {
    const std::string marker = "test/marker";
    auto tok = observer.Subscribe(marker, 1, inbox.Handler());
    ASSERT_TRUE(tok->WaitTimeout(20s));
    // The inbox may hold markers from an earlier call. Comparing with the count before publishing
    // makes each call wait for its own marker.
    size_t before = inbox.On(marker).size();
    ASSERT_TRUE(observer.Publish(marker, 1, false, "m").has_value());
    ASSERT_TRUE(Eventually([&] { return inbox.On(marker).size() > before; }));
  }

  // The order of these members matters: initialisers run from top to bottom, and the authority
  // needs the directory while the broker needs both. Destruction runs the other way, so the broker
  // goes before the directory it uses.
  TempDir dir_{"zel-mqtt"};
  TestCA ca_ = TestCA::Create(dir_.Path() / "ca");
  Mosquitto broker_{ca_, dir_.Path() / "broker"};
  CapturedLogger log_;
  CapturedLogger observerLog_;
  Timings fast_;
};

TEST(TopicMatchesTest, Filters) {
  struct Case {
    std::string filter, topic;
    bool match;
  };
  // The less obvious rows: '+' stands for exactly one level, which may be empty, so "a/+" takes
  // "a/" while "a/+/c" refuses "a/x/y/c". '#' also takes the parent level itself, so "a/#" matches
  // "a". A filter that starts with a wildcard skips topics that start with '$'; one that spells
  // out "$SYS" does not.
  const Case cases[] = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b/d", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/y/c", false},
      {"a/+", "a/", true},
      {"a/#", "a/b/c", true},
      {"a/#", "a", true},
      {"#", "a/b", true},
      {"#", "$SYS/broker", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/broker/uptime", true},
      {"external/agent:A1/svc:plt.config/+", "external/agent:A1/svc:plt.config/config_import",
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
}

TEST(IdentityTest, ClientIdentifierCarriesTheSessionUserNameDoesNot) {
  // Later tests search the broker's log for these exact forms, so a change of format here shows up
  // there as a wait that runs out.
  EXPECT_EQ(ClientIdentifier("A1", "S1"), "agent:A1:S1");
  EXPECT_EQ(UserName("A1"), "agent:A1");
  EXPECT_EQ(ConnectionBreakTopic("A1"), kWill);
}

TEST(NewClientTest, UnusableAddressIsAnError) {
  CapturedLogger log;
  // An unknown scheme, no text at all, and a scheme without a host. A refusal by NewClient is a
  // pass as well, so the body checks just the addresses it lets through.
  for (std::string address : {"bogus://127.0.0.1:1", "", "mqtts://"}) {
    auto c = Client::NewClient(address, "A1", "T1", "S1", &log.log);
    if (c) {
      // Paho may accept the text and fail only at connect; either way nothing crashes.
      EXPECT_FALSE((*c)->Connect({}).has_value()) << address;
    }
  }
}

TEST(ReconnectWaitTest, DoublesFromTheFirstWaitUpToTheCapPlusTheJitter) {
  // Default timings, so the rows that use them also pin the defaults: a first wait of 5 s, a cap
  // of 10 minutes and a jitter bound of 30 s.
  const Timings production;
  Timings shrunk;
  shrunk.connectRetryInterval = 200ms;
  shrunk.maxReconnectInterval = 800ms;
  shrunk.reconnectJitter = 100ms;
  // The cap of 50 ms lies below the first wait of 200 ms. The first wait wins, so even the fourth
  // attempt is expected after 200 ms.
  Timings capBelowFirst = shrunk;
  capBelowFirst.maxReconnectInterval = 50ms;
  Timings noJitter = shrunk;
  noJitter.reconnectJitter = 0s;
  // Doubling zero would stay at zero and make the client retry in a tight loop. The matching row
  // expects a floor of 1 ms instead.
  Timings noFirstWait = shrunk;
  noFirstWait.connectRetryInterval = 0s;
  struct Case {
    std::string name;
    Timings timings;
    // Counted from 0, and a negative number is treated as 0.
    int attempt;
    Duration jitter;
    Duration want;
  };
  // With the defaults the wait is 5 s doubled once per attempt: attempt 6 gives 5 * 64 = 320 s,
  // and attempt 7 would give 640 s, so the cap of 600 s applies. Jitter is first brought into its
  // range and then added on top, even past the cap: 45 s becomes 30 s, so attempt 1 waits 10 + 30
  // = 40 s, and -3 s becomes 0. Attempt 100000 shows that the doubling must stop at the cap rather
  // than overflow.
  const Case cases[] = {
      {"First", production, 0, 0s, 5s},
      {"Second", production, 1, 0s, 10s},
      {"Third", production, 2, 0s, 20s},
      {"Fourth", production, 3, 0s, 40s},
      {"Seventh", production, 6, 0s, 320s},
      {"ReachesTheCap", production, 7, 0s, 10min},
      {"StaysAtTheCap", production, 8, 0s, 10min},
      {"FarBeyondDoesNotOverflow", production, 100000, 0s, 10min},
      {"BeforeTheFirst", production, -3, 0s, 5s},
      {"JitterAdded", production, 0, 17s, 22s},
      {"JitterAtItsBound", production, 7, 30s, 10min + 30s},
      {"JitterBeyondItsBound", production, 1, 45s, 40s},
      {"NegativeJitter", production, 1, -3s, 10s},
      {"ShrunkDoubles", shrunk, 1, 0s, 400ms},
      {"ShrunkCap", shrunk, 2, 0s, 800ms},
      {"ShrunkCapAndJitter", shrunk, 5, 100ms, 900ms},
      {"CapBelowTheFirstWait", capBelowFirst, 3, 0s, 200ms},
      {"NoJitterBound", noJitter, 0, 5s, 200ms},
      {"NoFirstWaitStillWaits", noFirstWait, 0, 0s, 1ms},
  };
  for (const auto& k : cases)
    EXPECT_EQ(ReconnectWait(k.timings, k.attempt, k.jitter), k.want) << k.name;
}

TEST(ReconnectWaitTest, JitterSpreadsOverTheWholeBound) {
  // A zero or negative bound means no jitter, and must not reach a random range whose ends are the
  // wrong way round.
  for (Duration bound : {Duration(0s), Duration(-1s)}) EXPECT_EQ(ReconnectJitter(bound), 0s);
  const Duration bound = 30s;
  // Started at the opposite extremes, so the first draw replaces both.
  Duration least = Duration::max(), most = Duration::min();
  std::set<int64_t> seconds;
  for (int i = 0; i < 3000; ++i) {
    const Duration d = ReconnectJitter(bound);
    ASSERT_GE(d, 0s);
    ASSERT_LE(d, bound);
    least = std::min(least, d);
    most = std::max(most, d);
    seconds.insert(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  // 3000 draws leave no second of the 30 empty unless the draw is broken.
  EXPECT_LT(least, 1s);
  EXPECT_GE(most, 29s);
  // Whole seconds 0 to 29 make 30 values. A draw of exactly 30 s is allowed and adds a 31st, so
  // the check is for at least 30.
  EXPECT_GE(seconds.size(), 30u);
}

TEST_F(MqttClientTest, BrokerSeesIdentityKeepAliveAndPersistentSession) {
  auto c = Make(broker_.Address());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Connect({}).has_value());
  EXPECT_TRUE(c->IsConnected());
  // p2: MQTT 3.1.1; c0: the broker keeps the session; k30: keep-alive.
  ASSERT_TRUE(Eventually([&] {
    return broker_.Log().find("as agent:A1:S1 (p2, c0, k30, u'agent:A1')") != std::string::npos;
  })) << broker_.Log();
  // The client's own log masks the client identifier and the broker address, while the broker's
  // log above shows the identifier in full.
  EXPECT_TRUE(Eventually(
      [&] { return log_.lines->Has("Подключение к MQTT выполнено (clientID=******, broker=******)"); }));
  // Make was called without WithVerified(true), so the connection must not carry a will.
  EXPECT_EQ(broker_.Log().find("Will message specified"), std::string::npos);

  c->Disconnect();
  // An orderly Disconnect ends the connected state at once, unlike a dropped link, which still
  // counts as connected while the client repairs it.
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(log_.lines->Has("Выполнено отключение от MQTT"));
  EXPECT_TRUE(Eventually(
      [&] { return broker_.Log().find("Client agent:A1:S1 disconnected.") != std::string::npos; }));

  // The next window connects the same session object again.
  ASSERT_TRUE(c->Connect({}).has_value());
  // The first connection's line is still in the log, so the new one is recognised by the count
  // reaching two.
  EXPECT_TRUE(Eventually(
      [&] { return Occurrences(broker_.Log(), "as agent:A1:S1 (p2, c0, k30") == 2; }));
}

TEST_F(MqttClientTest, PublishSubscribeRoundTripAndHandlerThatPublishes) {
  auto c = Make(broker_.Address());
  ASSERT_TRUE(c->Connect({}).has_value());
  Inbox replies;
  auto obs = Observer("reply/#", replies);

  // A handler answers on the broker from inside the delivery: it must not wait on itself.
  std::vector<std::string> seen;
  // The handler fills `seen` on a client thread while the test reads it.
  std::mutex seenMu;
  auto tok = c->Subscribe("external/agent:A1/svc:plt.config/+", 1, [&](const Message& m) {
    {
      // Released before the reply is published, because that call waits on the broker and should
      // not hold the test's lock meanwhile.
      std::lock_guard lock(seenMu);
      seen.push_back(m.topic + "=" + m.payload);
    }
    auto st = c->Publish("reply/" + m.payload, 1, false, m.payload);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  });
  ASSERT_TRUE(tok->WaitTimeout(20s));
  ASSERT_TRUE(tok->Error().has_value());

  for (std::string p : {"one", "two", "three"})
    ASSERT_TRUE(obs->Publish("external/agent:A1/svc:plt.config/config_import", 1, false, p)
                    .has_value());
  // Messages are handled one at a time, so the third reply means the first two handler calls have
  // finished.
  ASSERT_TRUE(Eventually([&] { return replies.On("reply/three").size() == 1; }));
  {
    std::lock_guard lock(seenMu);
    const std::vector<std::string> want = {
        "external/agent:A1/svc:plt.config/config_import=one",
        "external/agent:A1/svc:plt.config/config_import=two",
        "external/agent:A1/svc:plt.config/config_import=three"};
    EXPECT_EQ(seen, want);  // one at a time, in arrival order
  }
  EXPECT_EQ(replies.On("reply/one").size(), 1u);

  // The publication that waits outside the client's lock reaches the broker too.
  ASSERT_TRUE(c->PublishUnlocked("reply/unlocked", 2, false, "u", {}).has_value());
  ASSERT_TRUE(Eventually([&] { return replies.On("reply/unlocked").size() == 1; }));

  // Binary payloads pass unchanged.
  Inbox raw;
  ASSERT_TRUE(c->Subscribe("bin", 2, raw.Handler())->WaitTimeout(20s));
  // The explicit length is needed: without it the string would end at the leading zero byte and be
  // empty. The eight bytes are 0x00, 0xff, 0x01, a space and "zero".
  const std::string bytes("\0\xff\x01 zero", 8);
  ASSERT_TRUE(obs->Publish("bin", 2, false, bytes).has_value());
  ASSERT_TRUE(Eventually([&] { return raw.On("bin").size() == 1; }));
  EXPECT_EQ(raw.On("bin")[0].payload, bytes);
  // Delivery uses the lower of the publisher's and the subscriber's QoS. Both are 2 here, so 2
  // must come through.
  EXPECT_EQ(raw.On("bin")[0].qos, 2);

  // Unsubscribed: nothing more arrives.
  auto un = c->Unsubscribe({"bin"});
  ASSERT_TRUE(un->WaitTimeout(20s));
  EXPECT_TRUE(un->Error().has_value());
  ASSERT_TRUE(obs->Publish("bin", 1, false, "late").has_value());
  // The marker's return shows the broker has already dealt with "late". The "sync" message below
  // then travels the path "late" would have taken to this client, so once it is in, the count for
  // "bin" is final.
  Settle(*obs, replies);
  ASSERT_TRUE(c->Subscribe("sync", 1, raw.Handler())->WaitTimeout(20s));
  ASSERT_TRUE(obs->Publish("sync", 1, false, "s").has_value());
  ASSERT_TRUE(Eventually([&] { return raw.On("sync").size() == 1; }));
  EXPECT_EQ(raw.On("bin").size(), 1u);
}

TEST_F(MqttClientTest, DisconnectedSessionRefusesWithoutTheBroker) {
  auto c = Make(broker_.Address());
  EXPECT_FALSE(c->IsConnected());
  // No connection was ever made, so the token comes back already completed: Wait returns, and even
  // a timeout of zero succeeds. Completed does not mean successful, so the error has to be read
  // separately.
  auto un = c->Unsubscribe({"external/agent:A1/svc:plt.config/config_import", "x/y"});
  EXPECT_TRUE(un->Wait());
  EXPECT_TRUE(un->WaitTimeout(0s));
  ASSERT_FALSE(un->Error().has_value());
  EXPECT_EQ(un->Error().error().Text(), "клиент не подключен");
  EXPECT_TRUE(
      log_.lines->Has("Клиент отключен, пропускаем отписку от топиков: [****/config_import ****/y]"));

  auto st = c->Publish("x/y", 1, false, "p");
  EXPECT_FALSE(st.has_value());
  auto sub = c->Subscribe("x/y", 1, [](const Message&) {});
  EXPECT_TRUE(sub->WaitTimeout(20s));
  // WaitTimeout returning true above says just that the token completed. The refusal itself is in
  // Error.
  EXPECT_FALSE(sub->Error().has_value());
}

TEST_F(MqttClientTest, WillPublishedOnUncleanDropNotOnDisconnect) {
  // Cutting the relay closes the sockets without an MQTT DISCONNECT, which is what makes a broker
  // publish a will.
  TcpRelay relay(broker_.Port());
  Inbox wills;
  auto obs = Observer(kWill, wills);
  auto c = Make(relay.Address(), {WithVerified(true)});
  RebuiltNotices notices;
  notices.Watch(*c);
  EXPECT_TRUE(log_.lines->Has("LWT сообщение установлено для топика: ****/connection_break"));
  ASSERT_TRUE(c->Connect({}).has_value());
  ASSERT_TRUE(Eventually([&] {
    return broker_.Log().find("Will message specified (0 bytes) (r0, q2).") != std::string::npos;
  })) << broker_.Log();

  relay.Cut();
  ASSERT_TRUE(Eventually([&] { return wills.On(kWill).size() == 1; }));
  auto will = wills.On(kWill)[0];
  EXPECT_EQ(will.payload, "");
  EXPECT_EQ(will.qos, 2);
  EXPECT_FALSE(will.retained);
  EXPECT_TRUE(Eventually([&] {
    return log_.lines->Has("Связь с MQTT потеряна (clientID=******)");
  }));
  // A dropped link counts as connected while it is being re-established.
  EXPECT_TRUE(c->IsConnected());
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has("Выполняется переподключение к MQTT (clientID=******, attempt=1)");
  }));
  // One such line comes from the first Connect and the second from the automatic reconnection.
  ASSERT_TRUE(Eventually(
      [&] { return log_.lines->Count("Подключение к MQTT выполнено") == 2; }));

  // The attempt count carries on across drops and windows.
  relay.Cut();
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has("Выполняется переподключение к MQTT (clientID=******, attempt=2)");
  }));
  ASSERT_TRUE(Eventually(
      [&] { return log_.lines->Count("Подключение к MQTT выполнено") == 3; }));
  EXPECT_EQ(c->ReconnectAttempts(), 2);
  // The broker kept the session through both drops: its users have nothing to do.
  ASSERT_TRUE(Eventually([&] { return !c->ReconnectPending(); }));
  EXPECT_TRUE(notices.Seen().empty());

  const size_t before = wills.On(kWill).size();
  c->Disconnect();
  ASSERT_TRUE(Eventually(
      [&] { return broker_.Log().find("Client agent:A1:S1 disconnected.") != std::string::npos; }));
  // A will sent because of the Disconnect would have arrived before the marker, so the count below
  // is final.
  Settle(*obs, wills);
  EXPECT_EQ(wills.On(kWill).size(), before);
  EXPECT_FALSE(c->IsConnected());
}

TEST_F(MqttClientTest, BrokerRestartedWithoutSessionsIsReconnectedAndItsUsersSubscribeAgain) {
  // These give waits of 200, 400, 800 and again 800 ms, each with up to 100 ms of jitter. The cap
  // is reached at the third attempt, so four attempts cover both the doubling and the cap.
  fast_.connectRetryInterval = 200ms;
  fast_.maxReconnectInterval = 800ms;
  fast_.reconnectJitter = 100ms;
  auto timed = std::make_shared<TimedLog>();
  Logger log{{Logger::WithLogLevel(LogLevel::kDebug), Logger::WithOutput(timed)}};
  auto c = std::move(
      Client::NewClient(broker_.Address(), "A1", "T1", "S1", &log, {WithTimings(fast_)}).value());
  ASSERT_TRUE(c->Connect({}).has_value());
  Inbox inbox;
  ASSERT_TRUE(c->Subscribe("in/#", 1, inbox.Handler())->WaitTimeout(20s));
  RebuiltNotices notices;
  // The broker has lost the subscription along with the session, so the client's user must make it
  // again from the notice, as the last part of this test checks.
  notices.Watch(*c, [&] { c->Subscribe("in/#", 1, inbox.Handler())->WaitTimeout(20s); });

  // A crash: the broker forgets every session.
  broker_.Stop(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !timed->Times("Связь с MQTT потеряна").empty(); }));
  // Still counted as connected while the client brings the link back.
  EXPECT_TRUE(c->IsConnected());
  EXPECT_TRUE(c->ReconnectPending());
  // The broker stays away until the fourth attempt has begun, so four gaps can be measured below.
  ASSERT_TRUE(Eventually([&] { return c->ReconnectAttempts() >= 4; }));
  broker_.Restart();

  ASSERT_TRUE(Eventually([&] {
    return !timed->Times("Подключение к MQTT выполнено").empty() &&
           timed->Times("Подключение к MQTT выполнено").size() == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return !c->ReconnectPending(); }));
  // One notice, with a successful status: failed attempts along the way are not reported to the
  // session's users.
  EXPECT_EQ(notices.Seen(), std::vector<bool>{true});

  // The attempts against the missing broker kept at least their waits: 200, 400, 800, 800 ms.
  const auto lost = timed->Times("Связь с MQTT потеряна")[0];
  const auto attempts =
      timed->Times("Выполняется переподключение к MQTT (clientID=******, attempt=");
  ASSERT_GE(attempts.size(), 4u);
  // Lower bounds alone are checked, because jitter, the time a failed attempt takes and a busy
  // machine can each lengthen a gap.
  const Duration least[] = {200ms, 400ms, 800ms, 800ms};
  // The first wait is measured from the loss of the link, each later one from the attempt before
  // it.
  auto previous = lost;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(attempts[i] - previous, least[i]) << "attempt " << i + 1;
    previous = attempts[i];
  }
  EXPECT_EQ(c->ReconnectAttempts(), static_cast<int64_t>(attempts.size()));

  // The subscription made again in the notice delivers.
  Inbox other;
  // Created after the restart, so the crash does not concern it. Nothing is published on its topic
  // "unused"; this client is here to publish.
  auto obs = Observer("unused", other);
  ASSERT_TRUE(obs->Publish("in/after", 1, false, "a").has_value());
  ASSERT_TRUE(Eventually([&] { return inbox.On("in/after").size() == 1; }));
}

TEST_F(MqttClientTest, BrokerThatKeptTheSessionIsReconnectedWithoutNotice) {
  TempDir keepingDir("zel-mqtt-keeping");
  // A broker of its own with persistence on, so that sessions are written to disk and survive a
  // restart. The fixture's broker is left alone.
  Mosquitto keeping(ca_, keepingDir.Path() / "broker",
                    {.user = "", .password = "", .extraConfig = "", .persistence = true});
  fast_.connectRetryInterval = 200ms;
  auto c = Make(keeping.Address());
  ASSERT_TRUE(c->Connect({}).has_value());
  Inbox inbox;
  ASSERT_TRUE(c->Subscribe("in/#", 1, inbox.Handler())->WaitTimeout(20s));
  RebuiltNotices notices;
  notices.Watch(*c);

  // An orderly restart: the broker saves the session and reads it back.
  keeping.Restart();
  // The log line alone is not enough: the reconnection must also be over before the absence of a
  // notice means anything.
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Count("Подключение к MQTT выполнено") == 2 && !c->ReconnectPending();
  }));
  EXPECT_TRUE(log_.lines->Has("Связь с MQTT потеряна"));
  EXPECT_TRUE(notices.Seen().empty());

  // The kept subscription still delivers to the handler it had.
  auto obs = std::move(Client::NewClient(keeping.Address(), "OBS", "T9", "S9", &observerLog_.log,
                                         {WithTimings(fast_)})
                           .value());
  // Built by hand because Observer connects to the fixture's broker, not to this one.
  ASSERT_TRUE(obs->Connect({}).has_value());
  ASSERT_TRUE(obs->Publish("in/kept", 1, false, "k").has_value());
  ASSERT_TRUE(Eventually([&] { return inbox.On("in/kept").size() == 1; }));
}

TEST_F(MqttClientTest, StopOrConnectDuringTheReconnectionWaitEndsIt) {
  TcpRelay relay(broker_.Port());
  // The wait would last an hour: only the stop can end it in time.
  fast_.connectRetryInterval = 1h;
  // No jitter, so the wait is exactly the hour set above.
  fast_.reconnectJitter = 0s;
  struct Case {
    std::string name;
    // Ends the wait; false when the client is gone afterwards.
    std::function<bool(std::unique_ptr<Client>&)> end;
  };
  const Case cases[] = {
      {"Disconnect",
       [](std::unique_ptr<Client>& c) {
         c->Disconnect();
         EXPECT_FALSE(c->IsConnected());
         return true;
       }},
      {"ConnectOfTheNextWindow",
       [](std::unique_ptr<Client>& c) {
         // Paho may refuse a connect that follows the drop within moments ("socket error"),
         // while it still holds the dropped socket; the caller's next connect goes through.
         auto st = c->Connect({});
         if (!st) st = c->Connect({});
         EXPECT_TRUE(st.has_value()) << st.error().Text();
         return true;
       }},
      {"NewCredentials",
       [](std::unique_ptr<Client>& c) {
         EXPECT_TRUE(c->UpdateCredentials("T2").has_value());
         return true;
       }},
      {"Destroyed",
       [](std::unique_ptr<Client>& c) {
         // The client moves into the task, which leaves `c` null and runs the destructor on
         // another thread. The test can then report a destructor that takes longer than 20 s
         // instead of simply standing still in it.
         auto gone =
             std::async(std::launch::async, [owned = std::move(c)]() mutable { owned.reset(); });
         EXPECT_EQ(gone.wait_for(20s), std::future_status::ready);
         return false;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CapturedLogger log;
    // Each case uses its own auid, so the broker keeps a separate session for each and none
    // inherits another's.
    auto c = std::move(
        Client::NewClient(relay.Address(), "R" + k.name, "T1", "S1", &log.log, {WithTimings(fast_)})
            .value());
    ASSERT_TRUE(c->Connect({}).has_value());
    relay.Cut();
    // Ensures the client is inside its wait before the case tries to end it.
    ASSERT_TRUE(Eventually([&] { return c->ReconnectPending(); }));
    if (!k.end(c)) continue;
    ASSERT_TRUE(Eventually([&] { return !c->ReconnectPending(); }));
    // The wait must end without turning into an attempt: the count stays at 0 and no attempt is
    // logged, also where the client is connected again.
    EXPECT_EQ(c->ReconnectAttempts(), 0);
    EXPECT_FALSE(log.lines->Has("Выполняется переподключение"));
  }
}

TEST_F(MqttClientTest, StopDuringAReconnectionAttemptEndsIt) {
  TcpRelay relay(broker_.Port());
  // The attempt meets a broker that never answers; only the stop ends it before its hour.
  fast_.connectRetryInterval = 10ms;
  fast_.reconnectJitter = 0s;
  // Both limits are set to an hour so that neither can end the attempt and be mistaken for the
  // stop working.
  fast_.operationWait = 1h;
  fast_.connectTimeout = 1h;
  struct Case {
    std::string name;
    bool destroy;
  };
  for (const Case& k : {Case{"Disconnect", false}, Case{"Destroyed", true}}) {
    SCOPED_TRACE(k.name);
    // The previous case left the relay frozen, and the first Connect needs it to pass data.
    relay.Freeze(false);
    auto c = Make(relay.Address(), {}, "Q" + k.name);
    ASSERT_TRUE(c->Connect({}).has_value());
    // Frozen before the cut, so the reconnection, due after 10 ms, already meets a relay that
    // stays silent.
    relay.Freeze(true);
    relay.Cut();
    ASSERT_TRUE(Eventually([&] { return c->ReconnectAttempts() == 1; }));
    // Runs on another thread because Disconnect or the destructor has to wait for the attempt to
    // let go. This thread looks at `c` again after the task is ready, so the reset does not race
    // with it.
    auto ended = std::async(std::launch::async, [&, destroy = k.destroy] {
      if (destroy)
        c.reset();
      else
        c->Disconnect();
    });
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    if (!c) continue;
    ASSERT_TRUE(Eventually([&] { return !c->ReconnectPending(); }));
    EXPECT_FALSE(c->IsConnected());
  }
  relay.Freeze(false);
}

TEST_F(MqttClientTest, WillArmedLaterReachesTheBrokerWithTheRebuiltSession) {
  TcpRelay relay(broker_.Port());
  Inbox wills;
  auto obs = Observer(kWill, wills);
  auto c = Make(relay.Address(), {WithVerified(false)});
  ASSERT_TRUE(c->Connect({}).has_value());
  relay.Cut();
  ASSERT_TRUE(Eventually([&] { return log_.lines->Has("Связь с MQTT потеряна"); }));
  ASSERT_TRUE(Eventually(
      [&] { return log_.lines->Count("Подключение к MQTT выполнено") == 2; }));
  // The cut connection carried no will. The marker shows that the broker has sent whatever it had
  // to send before the inbox is found empty.
  Settle(*obs, wills);
  EXPECT_TRUE(wills.On(kWill).empty());
  EXPECT_FALSE(log_.lines->Has("LWT сообщение установлено"));

  c->SetConnectionBreakWill("A1");
  // MQTT carries the will in the CONNECT packet, so arming it has no effect on a connection that
  // already exists. New credentials force a fresh connection, which takes the will along.
  ASSERT_TRUE(c->UpdateCredentials("T2").has_value());
  ASSERT_TRUE(Eventually([&] {
    return broker_.Log().find("Will message specified (0 bytes) (r0, q2).") != std::string::npos;
  }));
  // The rebuild closed the old session in an orderly way and so set off no will. The single one
  // expected below comes from this cut.
  relay.Cut();
  ASSERT_TRUE(Eventually([&] { return wills.On(kWill).size() == 1; }));
}

TEST_F(MqttClientTest, UpdateCredentialsRebuildsTheSessionAndTellsItsUsers) {
  auto c = Make(broker_.Address());
  ASSERT_TRUE(c->Connect({}).has_value());
  Inbox inbox;
  Inbox other;
  auto obs = Observer("unused", other);
  ASSERT_TRUE(c->Subscribe("in/#", 1, inbox.Handler())->WaitTimeout(20s));

  // What a listener does with the notice: subscribe again on the new session object.
  std::vector<bool> notices;
  std::mutex noticesMu;
  // The identifier is kept so that the callback can be removed again further down.
  int id = c->OnSessionRebuilt([&](const Status& connected) {
    {
      std::lock_guard lock(noticesMu);
      notices.push_back(connected.has_value());
    }
    // Waits on the broker from inside the notice, so this also shows that UpdateCredentials can be
    // under way while its users subscribe.
    if (connected) c->Subscribe("in/#", 1, inbox.Handler())->WaitTimeout(20s);
  });

  EXPECT_EQ(c->Password(), "T1");
  ASSERT_TRUE(c->UpdateCredentials("T2").has_value());
  EXPECT_EQ(c->Password(), "T2");
  EXPECT_TRUE(c->IsConnected());
  {
    std::lock_guard lock(noticesMu);
    // Read without polling: UpdateCredentials must have given its notices before it returns.
    EXPECT_EQ(notices, std::vector<bool>{true});
  }
  EXPECT_TRUE(log_.lines->Has("Выполнено отключение от MQTT"));
  EXPECT_TRUE(Eventually(
      [&] { return Occurrences(broker_.Log(), "as agent:A1:S1 (p2, c0, k30") == 2; }));

  ASSERT_TRUE(obs->Publish("in/a", 1, false, "after").has_value());
  ASSERT_TRUE(Eventually([&] { return inbox.On("in/a").size() == 1; }));

  // Without the notice the rebuilt session has no handlers: the broker still delivers under the
  // kept session, but nobody receives it until someone subscribes again.
  c->RemoveSessionRebuilt(id);
  ASSERT_TRUE(c->UpdateCredentials("T3").has_value());
  ASSERT_TRUE(obs->Publish("in/a", 1, false, "lost").has_value());
  Settle(*obs, other);
  EXPECT_EQ(inbox.On("in/a").size(), 1u);
  {
    std::lock_guard lock(noticesMu);
    EXPECT_EQ(notices.size(), 1u);
  }
}

TEST_F(MqttClientTest, UpdateCredentialsFailureIsReportedAndNoticed) {
  // Port 0 makes the relay a silent peer: it accepts connections but nothing ever answers the
  // handshake.
  TcpRelay silent(0);
  fast_.operationWait = 300ms;
  auto quick = Make(silent.Address(), {WithTimings(fast_)});
  std::vector<bool> notices;
  // Fills a plain vector without a lock, which relies on the notice being given before
  // UpdateCredentials returns.
  quick->OnSessionRebuilt([&](const Status& st) { notices.push_back(st.has_value()); });
  // Connect was never called here, so this call is also the client's first attempt to connect.
  auto st = quick->UpdateCredentials("T2");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "таймаут подключения к брокеру " + silent.Address());
  EXPECT_EQ(notices, std::vector<bool>{false});
  EXPECT_FALSE(quick->IsConnected());
  // The new password stays even though the connection failed, so a later attempt would use it.
  EXPECT_EQ(quick->Password(), "T2");
}

TEST_F(MqttClientTest, ConnectTimesOutAgainstASilentPeerAndStopsTrying) {
  TcpRelay silent(0);
  // Bounds how long Connect waits. Past it, the error is the timeout text with the broker's
  // address, which differs from the text for a refused connection.
  fast_.operationWait = 300ms;
  auto c = Make(silent.Address());
  auto st = c->Connect({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "таймаут подключения к брокеру " + silent.Address());
  EXPECT_FALSE(c->IsConnected());
  // The abandoned attempt lets go of its socket.
  EXPECT_TRUE(Eventually([&] { return silent.ClosedByClient() == silent.Accepted(); }));

  // Everything else still works on the same client.
  auto un = c->Unsubscribe({"x"});
  EXPECT_FALSE(un->Error().has_value());
  c->Disconnect();
}

TEST_F(MqttClientTest, PublishTimesOutWhenTheBrokerStopsAnswering) {
  TcpRelay relay(broker_.Port());
  fast_.operationWait = 300ms;
  auto c = Make(relay.Address());
  ASSERT_TRUE(c->Connect({}).has_value());
  // The link stays up but nothing passes. QoS 1 needs the broker's acknowledgement, so the
  // publication must run into the 300 ms limit rather than fail as disconnected.
  relay.Freeze(true);
  auto st = c->Publish("x/y", 1, false, "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "таймаут публикации сообщения");
  // Data flows again before Disconnect, so the orderly goodbye can reach the broker.
  relay.Freeze(false);
  c->Disconnect();
}

TEST_F(MqttClientTest, RefusedConnectionsAreConnectErrors) {
  TempDir other("zel-mqtt-other");
  // This broker demands the user "someone", while Make presents "agent:A1" with the token "T1".
  Mosquitto locked(ca_, other.Path() / "broker",
                   {.user = "someone", .password = "pw", .extraConfig = "", .persistence = false});
  const std::string nothing = "mqtts://127.0.0.1:" + std::to_string(zel::testing::FreeLoopbackPort());
  struct Case {
    std::string name, address;
  };
  const Case cases[] = {
      {"NotAuthorised", locked.Address()},
      {"NothingListening", nothing},
  };
  for (const auto& k : cases) {
    auto c = Make(k.address);
    auto st = c->Connect({});
    ASSERT_FALSE(st.has_value()) << k.name;
    // Both cases end in an answer, a refusal by the broker or by the network, so neither may be
    // reported with the timeout text.
    EXPECT_TRUE(st.error().Text().starts_with("ошибка подключения к ")) << k.name << ": "
                                                                        << st.error().Text();
    EXPECT_FALSE(c->IsConnected()) << k.name;
  }
}

TEST_F(MqttClientTest, UntrustedServerCertificateFails) {
  TempDir otherDir("zel-mqtt-ca");
  TestCA stranger = TestCA::Create(otherDir.Path());
  struct Case {
    std::string name;
    // No value means the variable is removed, which leaves the library's default roots. With a
    // value, a valid authority is trusted, but not the one that signed the broker's certificate.
    std::optional<std::string> certFile;
  };
  const Case cases[] = {
      {"SystemRootsOnly", std::nullopt},
      {"AnotherAuthority", stranger.caFile.string()},
  };
  for (const auto& k : cases) {
    if (k.certFile)
      ::setenv("SSL_CERT_FILE", k.certFile->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    // Made after the environment is set, so the client is both created and connected under the
    // trust settings of this case.
    auto c = Make(broker_.Address());
    auto st = c->Connect({});
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_TRUE(st.error().Text().starts_with("ошибка подключения к ")) << k.name;
    EXPECT_FALSE(c->IsConnected()) << k.name;
  }
}

TEST_F(MqttClientTest, CertificateForAnotherHostFails) {
  TempDir otherDir("zel-mqtt-host");
  // The authority itself is trusted in this test, so the host name in the certificate is what has
  // to make the connection fail.
  TestCA elsewhere = TestCA::Create(otherDir.Path(), {"broker.example"});
  Mosquitto wrongName(elsewhere, otherDir.Path() / "broker");
  ::setenv("SSL_CERT_FILE", elsewhere.caFile.c_str(), 1);
  auto c = Make(wrongName.Address());
  auto st = c->Connect({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("ошибка подключения к ")) << st.error().Text();
}

TEST_F(MqttClientTest, ConnectJitterAndStopSignal) {
  TcpRelay relay(broker_.Port());
  {
    std::stop_source stopped;
    stopped.request_stop();
    auto c = Make(relay.Address(), {WithConnectJitter(10s)});
    auto st = c->Connect(stopped.get_token());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrStopped()));
    // The stop was requested before Connect, so it must give up during the jitter without opening
    // a socket. The next block's count of 1 relies on that.
    EXPECT_EQ(relay.Accepted(), 0);
  }
  {
    // Without jitter the stop signal is not consulted.
    std::stop_source stopped;
    stopped.request_stop();
    auto c = Make(relay.Address());
    EXPECT_TRUE(c->Connect(stopped.get_token()).has_value());
    EXPECT_EQ(relay.Accepted(), 1);
  }
  {
    // A stop during (or just before) an hour-long jitter ends the wait.
    std::stop_source stop;
    auto c = Make(relay.Address(), {WithConnectJitter(1h)});
    // Races with Connect on purpose: the stop may come before the wait or during it, and both must
    // give the same error. The thread is joined at the end of the block.
    std::jthread stopper([&] { stop.request_stop(); });
    auto st = c->Connect(stop.get_token());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrStopped()));
  }
}

TEST_F(MqttClientTest, DestroyedWhileAHandlerBlocksLeavesTheBacklog) {
  auto c = Make(broker_.Address());
  ASSERT_TRUE(c->Connect({}).has_value());
  Inbox other;
  auto obs = Observer("unused", other);

  auto gate = std::make_shared<HandlerGate>();
  std::atomic<int> calls{0};
  // Left empty until the handler gets that far, so the test can tell "not reached" from a failed
  // status.
  std::optional<Status> publishedAtStop, rebuiltAtStop;
  // `c` gives up ownership further down while the handler is still running, so the handler needs
  // its own pointer to the client.
  Client* raw = c.get();
  auto tok = c->Subscribe("in/#", 1, [&, gate](const Message&) {
    // The first call alone is held. Any later call would merely be counted, which is what shows
    // whether queued messages were delivered after the stop.
    if (++calls > 1) return;
    gate->Hold();
    // The handler under way at the stop still has its session to answer on, but cannot make a
    // new one.
    publishedAtStop = raw->Publish("out/answer", 1, false, "a");
    rebuiltAtStop = raw->UpdateCredentials("T2");
  });
  ASSERT_TRUE(tok->WaitTimeout(20s));
  ASSERT_TRUE(obs->Publish("in/0", 1, false, "0").has_value());
  // The handler must hold the first message before the others are sent, so that those five pile up
  // in the queue.
  ASSERT_TRUE(Eventually([&] { return gate->held == 1; }));
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(obs->Publish("in/" + std::to_string(i), 1, false, "x").has_value());
  // The message in the handler's hands is no longer counted as queued, so five and not six.
  ASSERT_TRUE(Eventually([&] { return c->QueuedMessages() == 5; }));

  // The destructor waits for the handler held at the gate, so it has to run on another thread
  // while this one opens the gate.
  auto destroyed =
      std::async(std::launch::async, [owned = std::move(c)]() mutable { owned.reset(); });
  // Declared after the future and so destroyed first. A future from std::async blocks in its
  // destructor, and would wait forever on a gate still closed if a check failed.
  OpenOnExit opener{gate};
  EXPECT_TRUE(
      Eventually([&] { return log_.lines->Has("Остановка обработки входящих сообщений MQTT"); }));
  // Opened after the log shows that the stop has begun, so the handler's two calls are certain to
  // run during the shutdown.
  gate->Open();
  ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);

  EXPECT_EQ(calls.load(), 1);  // the five queued messages never reached the handler
  ASSERT_TRUE(publishedAtStop.has_value());
  EXPECT_TRUE(publishedAtStop->has_value()) << publishedAtStop->error().Text();
  ASSERT_TRUE(rebuiltAtStop.has_value());
  ASSERT_FALSE(rebuiltAtStop->has_value());
  EXPECT_TRUE(rebuiltAtStop->error().Is(ErrStopped()));
  EXPECT_TRUE(Eventually(
      [&] { return broker_.Log().find("Client agent:A1:S1 disconnected.") != std::string::npos; }));
  // A single connection in the broker's log confirms that the refused UpdateCredentials did not
  // open a second one.
  EXPECT_EQ(Occurrences(broker_.Log(), "as agent:A1:S1 ("), 1u);
}

// A full queue is not a reason to lose a message: the broker is held back (the message is
// acknowledged only once queued) and everything arrives, in order, once the handler goes on.
TEST_F(MqttClientTest, AFloodBeyondTheQueueHoldsTheBrokerBackAndLosesNothing) {
  Inbox other;
  auto obs = Observer("unused", other);
  const std::string topic = "in/f";
  struct Case {
    std::string name;
    Limits limits;
    size_t payload;
    size_t queued;  // what fits behind the message the handler holds
  };
  const Case cases[] = {
      {.name = "ByCount", .limits = {.maxQueuedMessages = 8}, .payload = 10, .queued = 8},
      // Each message counts its topic and payload: 1004 bytes, four of them fit.
      {.name = "ByBytes",
       .limits = {.maxQueuedMessages = 256, .maxQueuedBytes = 4 * 1004 + 500},
       .payload = 1000,
       .queued = 4},
  };
  // Well above both queue sizes, so most of the flood has to wait at the broker until the gate
  // opens.
  const int kFlood = 30;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CapturedLogger log;
    auto c = std::move(Client::NewClient(broker_.Address(), "F" + k.name, "T1", "S1", &log.log,
                                         {WithTimings(fast_), WithLimits(k.limits)})
                           .value());
    ASSERT_TRUE(c->Connect({}).has_value());
    auto gate = std::make_shared<HandlerGate>();
    // Destroyed before the client declared above it, so a failed check opens the gate before the
    // client's destructor waits for the handler.
    OpenOnExit opener{gate};
    std::mutex seenMu;
    std::vector<std::string> seen;
    auto tok = c->Subscribe("in/#", 1, [&, gate](const Message& m) {
      {
        std::lock_guard lock(seenMu);
        seen.push_back(Tag(m.payload));
      }
      if (Tag(m.payload) == "m0") gate->Hold();
    });
    ASSERT_TRUE(tok->WaitTimeout(20s));
    // Sent by the observer, since the client's handler is not held yet. The flood below has to
    // come from another process.
    ASSERT_TRUE(obs->Publish(topic, 1, false, Payload("m0", k.payload)).has_value());
    ASSERT_TRUE(Eventually([&] { return gate->held == 1; }));

    std::vector<std::string> flood;
    for (int i = 1; i <= kFlood; ++i) flood.push_back(Payload("m" + std::to_string(i), k.payload));
    ASSERT_NO_FATAL_FAILURE(PublishFromOutside(topic, flood));
    ASSERT_TRUE(Eventually([&] { return c->QueuedMessages() == k.queued; }));
    ASSERT_TRUE(Eventually(
        [&] { return log.lines->Has("Очередь входящих сообщений MQTT заполнена"); }));
    EXPECT_EQ(c->QueuedMessages(), k.queued);
    // In the "ByBytes" case four messages take 4 * 1004 = 4016 of the 4516 bytes allowed, and a
    // fifth would bring them to 5020.
    EXPECT_LE(c->QueuedBytes(), k.limits.maxQueuedBytes);

    gate->Open();
    ASSERT_TRUE(obs->Publish(topic, 1, false, Payload("after", k.payload)).has_value());
    // "after" is published last, so once it is the latest entry the flood is through and the whole
    // list can be compared.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(seenMu);
      return !seen.empty() && seen.back() == "after";
    }));
    {
      std::lock_guard lock(seenMu);
      std::vector<std::string> want;
      for (int i = 0; i <= kFlood; ++i) want.push_back("m" + std::to_string(i));
      want.push_back("after");
      // Comparing the full list catches loss, reordering and duplicates alike, the last of which
      // QoS 1 would otherwise permit.
      EXPECT_EQ(seen, want);
    }
    EXPECT_EQ(c->DroppedMessages(), 0);
    EXPECT_EQ(c->QueuedBytes(), 0u);
  }
}

TEST_F(MqttClientTest, OversizedPayloadIsDroppedUnreadAndLaterMessagesArrive) {
  Inbox other;
  auto obs = Observer("unused", other);
  struct Case {
    std::string name;
    Limits limits;
  };
  const Case cases[] = {
      {.name = "Shrunk", .limits = {.maxPayload = 1000}},
      {.name = "Default", .limits = {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CapturedLogger log;
    auto c = std::move(Client::NewClient(broker_.Address(), "B" + k.name, "T1", "S1", &log.log,
                                         {WithTimings(fast_), WithLimits(k.limits)})
                           .value());
    ASSERT_TRUE(c->Connect({}).has_value());
    Inbox inbox;
    ASSERT_TRUE(c->Subscribe("big/#", 1, inbox.Handler())->WaitTimeout(20s));
    // Taken from the limits themselves, so the "Default" case follows whatever the default is. The
    // bound is inclusive: with 1000, a payload of 1000 bytes arrives and one of 1001 is dropped.
    const size_t limit = k.limits.maxPayload;
    ASSERT_TRUE(obs->Publish("big/over", 1, false, Payload("over", limit + 1)).has_value());
    ASSERT_TRUE(obs->Publish("big/at", 1, false, Payload("at", limit)).has_value());
    // Sent last, so its arrival means the two larger messages have already been delivered or
    // dropped.
    ASSERT_TRUE(obs->Publish("big/small", 1, false, "s").has_value());
    ASSERT_TRUE(Eventually([&] { return inbox.On("big/small").size() == 1; }));
    EXPECT_TRUE(inbox.On("big/over").empty());
    ASSERT_EQ(inbox.On("big/at").size(), 1u);
    EXPECT_EQ(inbox.On("big/at")[0].payload.size(), limit);
    EXPECT_EQ(c->DroppedMessages(), 1);
    EXPECT_EQ(log.lines->Count("отброшено"), 1u);
    EXPECT_TRUE(log.lines->Has(
        "Сообщение MQTT на топике ****/over отброшено: " + std::to_string(limit + 1) +
        " байт, допустимо не больше " + std::to_string(limit)));
  }
}

TEST_F(MqttClientTest, CleanStopKeepsTheWill) {
  Inbox wills;
  // The wildcard covers the will topics of all three cases, whose auids differ.
  auto obs = Observer("external/svc:plt.update/#", wills);
  struct Case {
    std::string name;
    std::function<void(Client&)> beforeEnd;
  };
  const Case cases[] = {
      {"DestroyedConnected", [](Client&) {}},
      {"DisconnectedThenDestroyed", [](Client& c) { c.Disconnect(); }},
      // The session object replaced by new credentials is closed cleanly as well.
      {"RebuiltThenDestroyed",
       [](Client& c) { ASSERT_TRUE(c.UpdateCredentials("T2").has_value()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A separate auid gives each case its own client identifier and will topic, so a stray will
    // can be traced to the case that caused it.
    const std::string auid = "W" + k.name;
    // The broker's log spans all the cases, so the will of this connection is recognised by the
    // count rising above what was there before.
    const size_t armed = Occurrences(broker_.Log(), "Will message specified (0 bytes) (r0, q2).");
    auto c = Make(broker_.Address(), {WithVerified(true)}, auid);
    ASSERT_TRUE(c->Connect({}).has_value());
    ASSERT_TRUE(Eventually([&] {
      return Occurrences(broker_.Log(), "Will message specified (0 bytes) (r0, q2).") > armed;
    }));
    k.beforeEnd(*c);
    c.reset();
    ASSERT_TRUE(Eventually([&] {
      return broker_.Log().find("Client agent:" + auid + ":S1 disconnected.") != std::string::npos;
    })) << broker_.Log();
  }
  // One marker after the last case is enough: any will set off by an earlier stop would have come
  // in before it.
  Settle(*obs, wills);
  for (const auto& k : cases) EXPECT_TRUE(wills.On(ConnectionBreakTopic("W" + k.name)).empty());
}

}  // namespace
}  // namespace zel::platform::mqtt
