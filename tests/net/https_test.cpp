// The exchange against TLS servers that lie, dribble, cut answers short or never finish.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "net/dial.h"
#include "net/http.h"
#include "foundation/retry.h"
#include "support/capture_log.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::TestCA;
using zel::testing::TlsPeer;

// Shares one certificate authority among the tests of the suite, with SSL_CERT_FILE pointing at it
// so that the client accepts the peers' certificates. A test that changes the variable has to put
// it back.
class HttpsExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the authority's files are created inside it; the teardown
    // deletes the two in reverse order.
    dir_ = new zel::testing::TempDir("zel-https");
    ca_ = new TestCA(TestCA::Create(dir_->Path() / "ca"));
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete ca_;
    delete dir_;
  }

  // One POST to the peer; a guard ends an exchange that would otherwise never end.
  static std::expected<Reply, Failure> Ask(const TlsPeer& peer, Limits limits = {},
                                           const Headers& headers = {}) {
    auto url = ParseUrl(peer.BaseUrl() + "/api/v1/registration");
    EXPECT_TRUE(url);
    auto conn = net::Dial({}, url->host, url->port, 5s, net::SystemResolve, nullptr);
    EXPECT_TRUE(conn) << conn.error().Text();
    std::stop_source giveUp;
    // Declared after giveUp, so the thread is joined before the stop source it refers to goes
    // away.
    std::jthread guard([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends after 60 s or when the guard's destructor
      // asks it to, and request_stop runs in both cases. In the second case that has no effect on
      // the result, because Exchange has already returned by the time the guard is destroyed.
      if (!cv.wait_for(lock, done, 60s, [] { return false; })) giveUp.request_stop();
    });
    return Exchange(giveUp.get_token(), conn->fd, *url, "POST", headers, "{}", limits);
  }

  static zel::testing::TempDir* dir_;
  static TestCA* ca_;
};
zel::testing::TempDir* HttpsExchangeTest::dir_ = nullptr;
TestCA* HttpsExchangeTest::ca_ = nullptr;

// Whether a text could act on a terminal or forge a log line.
bool HasControlBytes(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for a control character.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

TEST_F(HttpsExchangeTest, AnswersThatEndWithTheGoodbyeAreRead) {
  // The first answer has neither a length nor chunks, so close_notify alone marks its end. The
  // second shows that the coding's name is matched without regard to case.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"auid\":\"a\"}", "{\"auid\":\"a\"}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& [answer, body] : cases) {
    TlsPeer peer(*ca_, [&](TlsPeer::Conn& c) {
      c.Send(answer);
      c.CloseNotify();
    });
    auto r = Ask(peer);
    ASSERT_TRUE(r) << answer << ": " << r.error().text;
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(HttpsExchangeTest, ABodyEndedByTheCloseWithoutTheGoodbyeIsCutShort) {
  // An attacker on the path can end the TCP stream whenever it likes; only close_notify says
  // that the server meant the body to end here.
  TlsPeer peer(*ca_, [](TlsPeer::Conn& c) { c.Send("HTTP/1.1 200 OK\r\n\r\n{\"auid\":"); });
  auto r = Ask(peer);
  // Over TLS the partial body must come back as a failure. The plain TCP exchange, which has no
  // such goodbye, takes the close as the end of the body.
  ASSERT_FALSE(r) << r->body;
  EXPECT_NE(r.error().text.find("close_notify"), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().answered);
  EXPECT_FALSE(r.error().final);
  EXPECT_FALSE(r.error().stopped);
}

TEST_F(HttpsExchangeTest, HostileAnswers) {
  // 90,000 digits still fit under the 100 KiB header limit, so it is the value that gets refused,
  // and the message has to shorten it.
  const std::string wide(90'000, '9');
  struct Case {
    std::string name, answer, error;
    // Most rows are malformed answers, so the defaults say answered and final. The last two rows
    // override both the flags and the size cap.
    bool answered = true, final = true;
    size_t maxBody = size_t{1} << 20;
  };
  // Transfer-Encoding lines are joined with ", " before they are judged, and the result must be
  // chunked exactly once and nothing else. The last two rows lift the cap to SIZE_MAX to reach the
  // arithmetic behind it: with 64-bit sizes, fffffffffffffffe plus the 2 bytes of a CRLF wraps to
  // 0. The huge chunk must still count as unfinished when the data ends, which makes the failure
  // not final.
  const Case cases[] = {
      {"OtherCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00",
       "unsupported Transfer-Encoding \"gzip\""},
      {"CodingsOnTwoLines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding \"gzip, chunked\""},
      {"ChunkedTwice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding \"chunked, chunked\""},
      {"ChunkedThenIdentity",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\nok",
       "unsupported Transfer-Encoding \"chunked, identity\""},
      {"EmptyCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\nok",
       "unsupported Transfer-Encoding \"\""},
      {"WideContentLength", "HTTP/1.1 200 OK\r\nContent-Length: x" + wide + "\r\n\r\n",
       "invalid Content-Length \"x999"},
      {"EscapeInTheStatusLine", "HTTP/1.1 2\x1b]52;c;cm0gLXJmIH4K\x07\r\n\r\n",
       "invalid status line \"HTTP/1.1 2\\x1b]52;c;cm0gLXJmIH4K\\x07\""},
      {"EscapeInAHeaderLine", "HTTP/1.1 200 OK\r\n\x1b[2J\x1b[Hforged\r\n\r\n",
       "invalid header line \"\\x1b[2J\\x1b[Hforged\""},
      {"BareCrInAHeader", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n",
       "invalid header line \"X-A: a\\rb\""},
      {"BareLfStatusLine", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       "invalid status line \"HTTP/1.1 200 OK\": it ends in a bare LF"},
      {"BareLfInTheHeaders", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok",
       "invalid header line \"Content-Length: 2\": it ends in a bare LF"},
      {"LongChunkSizeLineInOneRead",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e') +
           "\r\nx\r\n0\r\n\r\n",
       "malformed chunked encoding"},
      {"LongTrailerLineInOneRead",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(5000, 't') + "\r\n\r\n",
       "malformed chunked encoding"},
      {"ChunkSizeThatWrapsTheCap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab",
       "transfer closed with outstanding read data remaining", true, false, SIZE_MAX},
      {"ChunkSizeOneBelowTheWrap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\n",
       "transfer closed with outstanding read data remaining", true, false, SIZE_MAX},
  };
  for (const auto& c : cases) {
    TlsPeer peer(*ca_, [&](TlsPeer::Conn& conn) {
      conn.Send(c.answer);
      conn.CloseNotify();
    });
    Limits limits;
    limits.maxBodyBytes = c.maxBody;
    // Starts out as a default Reply, so an exchange that throws leaves a value here and is also
    // reported by the branch below.
    std::expected<Reply, Failure> r;
    EXPECT_NO_THROW(r = Ask(peer, limits)) << c.name;
    if (r) {
      ADD_FAILURE() << c.name << ": taken as a " << r->status << " with body " << r->body.size()
                    << " bytes";
      continue;
    }
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().answered, c.answered) << c.name;
    EXPECT_EQ(r.error().final, c.final) << c.name;
    // Bytes quoted from the peer must arrive escaped: ESC becomes the four visible characters
    // \x1b.
    EXPECT_FALSE(HasControlBytes(r.error().text)) << c.name;
    EXPECT_LT(r.error().text.size(), 200u) << c.name;
  }
}

TEST_F(HttpsExchangeTest, StallCountsWhatTheServerSaysNotTheRecordsItTakes) {
  // One byte of the answer per TLS record every 2 s: some 23 bytes on the wire each time, a
  // byte every other second of what the client can use.
  std::atomic<int> sent{0};
  TlsPeer peer(*ca_, [&](TlsPeer::Conn& c) {
    // Two bytes in the 4 s window are half a byte per second, below the limit. Counting the
    // roughly 23 bytes per record would give over 11 per second and the stall would never be
    // noticed.
    for (char ch : std::string("HTTP/1.1 200 OK\r\nX-Pad: ") + std::string(1000, 'p')) {
      if (!c.Send(std::string(1, ch))) return;
      ++sent;
      if (!c.Pause(2s)) return;
    }
  });
  Limits limits;
  limits.stallTime = 4s;
  auto r = Ask(peer, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "transfer stalled: less than 1 byte/s for 4s");
  // Without the stall check the 60 s guard in Ask would end the exchange, and this flag would then
  // be true.
  EXPECT_FALSE(r.error().stopped);
  // The tenth byte would leave after about 18 s, so the exchange has to give up well before that.
  EXPECT_LT(sent.load(), 10);
}

TEST_F(HttpsExchangeTest, ADeadlineEndsAServerThatKeepsTalking) {
  // Fast enough for any stall watch, and without end.
  TlsPeer peer(*ca_, [&](TlsPeer::Conn& c) {
    c.Send("HTTP/1.1 200 OK\r\n");
    // 19 bytes every 20 ms come to about 950 in the one second allowed, far below the 100 KiB
    // header limit, so the deadline is what ends this. Send or Pause returning false ends the loop
    // once the client has gone.
    while (c.Send("X-Pad: 0123456789\r\n") && c.Pause(20ms)) {
    }
  });
  Limits limits;
  limits.deadline = std::chrono::steady_clock::now() + 1s;
  limits.stallTime = 2s;
  auto r = Ask(peer, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out");
  EXPECT_TRUE(r.error().answered);
}

TEST_F(HttpsExchangeTest, RequestHeadersAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    Headers headers;
    std::string error;
  };
  // CR, LF and NUL are refused in values; a space, a colon and an empty string are refused in
  // names. The NUL row gives its length explicitly, since a string built from the bare literal
  // would stop at the NUL.
  const Case cases[] = {
      {"ValueWithCrLf", {{"X-Sentry-Auth", "k\r\nX-Injected: 1"}},
       "invalid header field value for \"X-Sentry-Auth\""},
      {"ValueWithLf", {{"X-A", "k\nX-Injected: 1"}}, "invalid header field value for \"X-A\""},
      {"ValueWithNul", {{"X-A", std::string("k\0x", 3)}}, "invalid header field value for \"X-A\""},
      {"NameWithSpace", {{"X Injected", "1"}}, "invalid header field name \"X Injected\""},
      {"NameWithColon", {{"X-Injected: 1\r\nX-B", "1"}},
       "invalid header field name \"X-Injected: 1\\r\\nX-B\""},
      {"EmptyName", {{"", "1"}}, "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    TlsPeer peer(*ca_, [](TlsPeer::Conn& conn) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      conn.CloseNotify();
    });
    auto r = Ask(peer, {}, c.headers);
    if (r) {
      ADD_FAILURE() << c.name << ": sent";
      continue;
    }
    // The whole text is compared, so the message names the field but does not repeat the refused
    // value. A refused name is quoted with its line breaks escaped.
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_TRUE(r.error().final) << c.name;
    EXPECT_FALSE(r.error().answered) << c.name;
    // The peer would have answered 200, so a count of 0 shows that the check comes before the
    // request goes out.
    EXPECT_EQ(peer.Requests(), 0) << c.name;
  }
}

// A resolver that answers only when the test lets it, or after a long time. What it touches is
// its own: a lookup the stop abandons may still be running when the test has ended.
struct HeldResolver {
  // The flags are guarded by mu, because the lookup may run on another thread than the test that
  // polls them.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, returned = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  net::Resolver Resolver() const {
    // Captures a copy of the shared pointer instead of this, so the state lives as long as the
    // last lookup that uses it.
    return [s = state](const std::string&) -> Result<std::vector<std::string>> {
      std::unique_lock lock(s->mu);
      s->entered = true;
      s->cv.notify_all();
      // Gives up the lock while waiting, so the accessors below can take it. If Release came
      // first, the predicate is already true and there is no wait; without Release the lookup
      // still returns after 20 s.
      s->cv.wait_for(lock, 20s, [&] { return s->released; });
      s->returned = true;
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  bool Entered() const {
    std::lock_guard lock(state->mu);
    return state->entered;
  }
  bool Returned() const {
    std::lock_guard lock(state->mu);
    return state->returned;
  }
  void Release() const {
    std::lock_guard lock(state->mu);
    state->released = true;
    state->cv.notify_all();
  }
};

TEST(DialResolution, AStopEndsALookupAtOnce) {
  HeldResolver held;
  std::stop_source stop;
  std::jthread stopper([&] {
    // Stops once the resolver has been entered, so that the stop meets a lookup in progress and
    // not one yet to start.
    if (Eventually([&] { return held.Entered(); })) stop.request_stop();
  });
  auto conn = net::Dial(stop.get_token(), "slow.test", 443, 5s, held.Resolver(), nullptr);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrStopped())) << conn.error().Text();
  // The call did not wait for the resolver.
  EXPECT_FALSE(held.Returned());
  // Lets the abandoned lookup finish before the test ends, since one that has not returned keeps a
  // lookup slot occupied.
  held.Release();
  EXPECT_TRUE(Eventually([&] { return held.Returned(); }));
}

TEST(DialResolution, TheDeadlineCoversTheLookup) {
  HeldResolver held;
  // The deadline of 200 ms is much shorter than both the 5 s argument and the 20 s the resolver
  // may hold, so it has to be what ends the call.
  auto conn = net::Dial({}, "slow.test", 443, 5s, held.Resolver(), nullptr,
                        std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "lookup slow.test: i/o timeout");
  EXPECT_FALSE(held.Returned());
  held.Release();
  EXPECT_TRUE(Eventually([&] { return held.Returned(); }));
}

TEST(DialResolution, AbandonedLookupsAreBoundedInNumber) {
  // One held resolver for each slot. The loop below abandons them one at a time, and none is
  // released until the check on the extra lookup is done.
  std::vector<HeldResolver> held(net::kMaxLookups);
  for (auto& h : held) {
    std::stop_source stop;
    std::jthread stopper([&] {
      if (Eventually([&] { return h.Entered(); })) stop.request_stop();
    });
    auto conn = net::Dial(stop.get_token(), "slow.test", 443, 5s, h.Resolver(), nullptr);
    ASSERT_FALSE(conn);
  }
  // Every slot is held by a lookup that has not returned: the next one waits its turn and is
  // never started.
  HeldResolver extra;
  auto conn = net::Dial({}, "slow.test", 443, 5s, extra.Resolver(), nullptr,
                        std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "lookup slow.test: i/o timeout");
  // Running out of time in the queue gives the same text as a slow lookup; this flag is what shows
  // that the resolver was never called.
  EXPECT_FALSE(extra.Entered());
  for (auto& h : held) h.Release();
  extra.Release();
  // Once they return the slots are free again.
  HeldResolver after;
  after.Release();
  // A port that refuses connections ends the call right after the lookup, so "connection refused"
  // shows that the resolved address was used. The 20 s deadline leaves time for the released
  // lookups to give back their slots.
  auto again = net::Dial({}, "slow.test", zel::testing::RefusingPort(), 5s, after.Resolver(),
                         nullptr, std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(after.Returned());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("connection refused"), std::string::npos)
      << again.error().Text();
}

TEST_F(HttpsExchangeTest, OneTlsContextPerTrustSetting) {
  TlsPeer peer(*ca_, [](TlsPeer::Conn& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.CloseNotify();
  });
  ASSERT_TRUE(Ask(peer));
  // Taken after a first exchange, so a context for this setting exists. The checks compare with
  // this number and not with a fixed one, as earlier tests may have built contexts too.
  const size_t built = TlsContextBuilds();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ask(peer));
  EXPECT_EQ(TlsContextBuilds(), built);

  // Another bundle is another trust: the peer's authority is unknown to it.
  const auto other = TestCA::Create(dir_->Path() / "other");
  ::setenv("SSL_CERT_FILE", other.caFile.c_str(), 1);
  // The variable goes back right after the call, ahead of the assertions: a failed ASSERT would
  // return and leave the wrong bundle to the tests that follow.
  auto r = Ask(peer);
  ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("SSL certificate problem"), std::string::npos) << r.error().text;
  EXPECT_EQ(TlsContextBuilds(), built + 1);
  ASSERT_TRUE(Ask(peer));
  // Going back to the first bundle builds nothing, so its context must have been kept alongside
  // the newer one and not replaced by it.
  EXPECT_EQ(TlsContextBuilds(), built + 1);

  // A bundle that cannot be read is said with the certificate error.
  ::setenv("SSL_CERT_FILE", (dir_->Path() / "missing.pem").c_str(), 1);
  r = Ask(peer);
  ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  // The exchange must fail even though the peer and its authority are unchanged; it may not fall
  // back on the context built for the earlier bundle.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("SSL_CERT_FILE \"" + (dir_->Path() / "missing.pem").string() +
                                "\": no such file or directory"),
            std::string::npos)
      << r.error().text;
}

}  // namespace
}  // namespace zel::http
