/*
 * Drives the REST client against local TLS servers and checks when it sends a request again, how
 * long it waits and when it gives up. A test sets up a peer with a certain behaviour, makes one or
 * more calls, then compares the result with the number of requests that reached the peer and with
 * the captured log. Much of it turns on one rule: a failure before the status line may be tried
 * again, one after it may not, since the server may have acted on the request. Trust comes from
 * the SSL_CERT_FILE variable, which is shared by the whole process, so a test that changes the
 * environment must put it back.
 */
#include "platform/rest/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/retry.h"
#include "platform/rest/dialer.h"
#include "support/capture_log.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace zel::platform::rest {
namespace {

using namespace std::chrono_literals;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;
using zel::testing::HttpsServer;
using zel::testing::TestCA;

// Back-off shrunk to a millisecond where the number of attempts matters, not their spacing.
Timings Fast() {
  // Only the waits shrink; the number of retries and the other limits keep their defaults, so a
  // request that keeps failing is still sent six times.
  Timings t;
  t.retryWaitMin = 1ms;
  t.retryWaitMax = 1ms;
  return t;
}

class RestClientTest : public ::testing::Test {
 protected:
  // Makes two authorities once for the whole suite. Only ca_ is put into SSL_CERT_FILE, so a
  // server with a certificate from other_ is one the client does not trust.
  static void SetUpTestSuite() {
    dir_ = new zel::testing::TempDir("zel-rest");
    ca_ = new TestCA(TestCA::Create(dir_->Path() / "ca"));
    other_ = new TestCA(TestCA::Create(dir_->Path() / "other"));
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
    // The test server writes on connections the client has dropped.
    ::signal(SIGPIPE, SIG_IGN);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    // The directory goes last, as the files of both authorities live in it.
    delete other_;
    delete ca_;
    delete dir_;
  }

  // Request arrival times and client ports, in order.
  struct Seen {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<int> ports;
    std::vector<std::string> lines;  // "METHOD path body"
    void Add(const httplib::Request& req) {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now());
      ports.push_back(req.remote_port);
      lines.push_back(req.method + " " + req.path + " " + req.body);
    }
  };

  CapturedLogger log_;
  static zel::testing::TempDir* dir_;
  static TestCA* ca_;
  static TestCA* other_;
};
zel::testing::TempDir* RestClientTest::dir_ = nullptr;
TestCA* RestClientTest::ca_ = nullptr;
TestCA* RestClientTest::other_ = nullptr;

// Uses the production timings on purpose, so the test really waits at least 700 ms in total.
TEST_F(RestClientTest, ServiceUnavailableThriceThenOkWaitsTheRealTable) {
  Seen seen;
  std::string contentType, traceHeader;
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    contentType = req.get_header_value("Content-Type");
    traceHeader = req.get_header_value("X-Trace-Id");
    // The current request has already been added, so requests one to three get 503 and the fourth
    // succeeds.
    if (seen.at.size() <= 3) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    } else {
      res.set_content("done", "application/json");
    }
  });
  ClientREST client(log_.log);  // production timings
  // The header name is given in lower case and no content type is passed; the checks below expect
  // the trace value to arrive and the client to supply the JSON content type itself.
  auto r = client.Post({}, server.BaseUrl() + "/api", {{"x-trace-id", "t1"}}, R"({"a":1})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  ASSERT_EQ(seen.at.size(), 4u);
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms};
  // Only lower bounds are checked, since a busy machine can stretch a wait but never shorten it.
  // The log counts the retries left before each wait: "100ms ... 5 left", "200ms ... 4 left",
  // "400ms ... 3 left".
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(seen.at[i + 1] - seen.at[i], expected[i]) << "wait " << i;
    EXPECT_TRUE(log_.lines->Has(fmt::format("waiting {}ms before the next attempt, {} left",
                                            expected[i].count(), 5 - i)));
  }
  // Every attempt on a connection of its own.
  EXPECT_EQ(std::set<int>(seen.ports.begin(), seen.ports.end()).size(), 4u);
  EXPECT_EQ(seen.lines.back(), R"(POST /api {"a":1})");
  EXPECT_EQ(contentType, "application/json; charset=utf-8");
  EXPECT_EQ(traceHeader, "t1");
  EXPECT_TRUE(log_.lines->Has("Отправляем запрос " + server.BaseUrl() + "/api"));
}

TEST_F(RestClientTest, BackoffTable) {
  const Timings t;
  // Doubles from 100 ms and stops at 500 ms, where the fourth step would have been 800 ms.
  const Duration expected[] = {100ms, 200ms, 400ms, 500ms, 500ms, 500ms};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(Backoff(t, n), expected[n]) << n;
  // Doubling a thousand times would overflow any integer, so the cap has to hold without computing
  // the full power.
  EXPECT_EQ(Backoff(t, 1000), 500ms);
}

// One attempt plus five retries. Running out of retries is not an error: the caller gets the last
// answer with its status, and the numbered body proves that it is the sixth.
TEST_F(RestClientTest, AlwaysFailingServerGivesTheLastAnswerAfterSixAttempts) {
  Seen seen;
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.status = 500;
    res.set_content("fail " + std::to_string(seen.at.size()), "text/plain");
  });
  ClientREST client(log_.log, Fast());
  auto r = client.Get({}, server.BaseUrl() + "/x", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "fail 6");
  EXPECT_EQ(server.Requests(), 6);
  // The line ends in a space because a GET has an empty body.
  EXPECT_EQ(seen.lines.front(), "GET /x ");
}

// One row per status. An attempts value of 1 means the answer is handed over at once, 6 that the
// status was retried until nothing was left.
struct StatusCase {
  std::string name;
  int status;
  int attempts;
};

// The split does not follow the hundreds: 429 is retried although it is a 4xx, and 501 is not
// although it is a 5xx. Even the unassigned 599 counts as retryable.
TEST_F(RestClientTest, WhichStatusesAreRetried) {
  const StatusCase cases[] = {
      {"Ok", 200, 1},          {"NotFound", 404, 1},     {"BadRequest", 400, 1},
      {"Unprocessable", 422, 1}, {"NotImplemented", 501, 1}, {"TooMany", 429, 6},
      {"BadGateway", 502, 6},  {"Unavailable", 503, 6},  {"Custom599", 599, 6},
  };
  for (const auto& c : cases) {
    HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content("body", "text/plain");
    });
    ClientREST client(log_.log, Fast());
    auto r = client.Post({}, server.BaseUrl(), {}, "{}");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, "body") << c.name;
    EXPECT_EQ(server.Requests(), c.attempts) << c.name;
  }
}

// A 503 would normally be sent six times; after SkipRetry the first answer is returned as it is.
TEST_F(RestClientTest, SkipRetryMakesOneAttempt) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  ClientREST client(log_.log, Fast());
  client.SkipRetry();
  auto r = client.Get({}, server.BaseUrl(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(RestClientTest, RetryAfterSecondsReplacesTheBackoff) {
  Seen seen;
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    if (seen.at.size() == 1) {
      res.status = 429;
      res.set_header("Retry-After", "1");
    }
  });
  // Production timings: the computed wait would be 100 ms, so a gap of a full second can only come
  // from the header.
  ClientREST client(log_.log);
  auto r = client.Get({}, server.BaseUrl(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(seen.at.size(), 2u);
  EXPECT_GE(seen.at[1] - seen.at[0], 1s);
  EXPECT_TRUE(log_.lines->Has("waiting 1s before the next attempt, 5 left"));
}

// If the header counted for a 500 too, this test would sit in a wait of an hour; instead the six
// attempts follow with the short back-off.
TEST_F(RestClientTest, RetryAfterCountsOnlyFor429And503) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_header("Retry-After", "3600");
  });
  ClientREST client(log_.log, Fast());
  auto r = client.Get({}, server.BaseUrl(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(server.Requests(), 6);
  EXPECT_FALSE(log_.lines->Has("waiting 1h"));
}

TEST(RetryAfter, SecondsAndHttpDates) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  const auto at = std::chrono::system_clock::from_time_t(1445412480);
  // The clock is passed in, fixed two seconds before the date, so each of the three HTTP date
  // formats must give exactly 2 seconds.
  const auto now = at - 2s;
  EXPECT_EQ(ParseRetryAfter("2", now), Duration(2s));
  EXPECT_EQ(ParseRetryAfter("0", now), Duration(0s));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT", now), Duration(2s));
  EXPECT_EQ(ParseRetryAfter("Wednesday, 21-Oct-15 07:28:00 GMT", now), Duration(2s));
  EXPECT_EQ(ParseRetryAfter("Wed Oct 21 07:28:00 2015", now), Duration(2s));
  // A date already past means no wait at all, which differs from nullopt, where the header is
  // ignored.
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:27:00 GMT", now), Duration(0s));  // past
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-5", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  // Beyond a year a wait means "not for a long time"; beyond 64 bits it is no number at all and
  // the computed back-off applies.
  constexpr Duration kYear = 365 * 24h;
  // Ten thousand million seconds would be 10^19 nanoseconds, more than a signed 64-bit count
  // holds, so the limit must be applied before converting. The next value is the largest signed
  // 64-bit number, the one after it no longer fits.
  EXPECT_EQ(ParseRetryAfter("10000000000", now), kYear);
  EXPECT_EQ(ParseRetryAfter("9223372036854775807", now), kYear);
  EXPECT_EQ(ParseRetryAfter("99999999999999999999999", now), std::nullopt);
  // A date past the nanosecond clock's range neither wraps round nor goes negative.
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), kYear);
  // One second after the last whole second that a signed 64-bit count of nanoseconds since 1970
  // can hold.
  EXPECT_EQ(ParseRetryAfter("Fri, 11 Apr 2262 23:47:17 GMT", now), kYear);
}

TEST_F(RestClientTest, FarFutureRetryAfterDateWaitsAYearUntilTheStop) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT");
  });
  ClientREST client(log_.log);
  std::stop_source stop;
  // Stops the call only once the log shows the wait has begun. 8760 hours are 365 days, so without
  // the stop the call would not return.
  std::jthread canceller([&] {
    if (Eventually([&] { return log_.lines->Has("waiting 8760h0m0s before the next attempt"); }))
      stop.request_stop();
  });
  auto r = client.Post(stop.get_token(), server.BaseUrl(), {}, "{}");
  ASSERT_FALSE(r);
  // The caller gets the stop as the error, not the 503 that led to the wait.
  EXPECT_TRUE(r.error().Is(ErrStopped())) << r.error().Text();
  EXPECT_EQ(server.Requests(), 1);
}

// Trying again cannot change who signed a certificate, so there is one dial and no second attempt.
// The handshake fails before any request is sent, which is why the server counts none.
TEST_F(RestClientTest, UnknownAuthorityIsNotRetried) {
  HttpsServer server(*other_, [&](const httplib::Request&, httplib::Response&) {});
  ClientREST client(log_.log, Fast());
  auto r = client.Get({}, server.BaseUrl(), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  EXPECT_EQ(log_.lines->Count("Dial start"), 1u);
  EXPECT_FALSE(log_.lines->Has(": attempt 2"));
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(RestClientTest, HostNameMismatchIsNotRetried) {
  const auto dir = dir_->Path() / "elsewhere";
  // The authority is made trusted for this call, so the only thing wrong with the certificate is
  // that it names other.example while the client dials 127.0.0.1.
  auto elsewhere = TestCA::Create(dir, {"other.example"});
  ::setenv("SSL_CERT_FILE", elsewhere.caFile.c_str(), 1);
  HttpsServer server(elsewhere, [&](const httplib::Request&, httplib::Response&) {});
  ClientREST client(log_.log, Fast());
  auto r = client.Get({}, server.BaseUrl(), {});
  ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  // Checked only after the variable has been restored, because a failing ASSERT leaves the test
  // and would hand the wrong authority to the tests that follow.
  ASSERT_FALSE(r);
  EXPECT_FALSE(log_.lines->Has(": attempt 2"));
}

// Each certificate has one defect, and the reason must reach the error text. The two numbers are
// offsets from the present: -7200 to -3600 lies wholly in the past, 3600 to 7200 wholly in the
// future.
TEST_F(RestClientTest, CertificatesThatDoNotFitAreNotRetried) {
  struct Case {
    std::string name, sans;
    long notBefore, notAfter;
    std::string error;
  };
  const Case cases[] = {
      {"OtherIpAddress", "IP:127.0.0.2,DNS:localhost", -3600, 3600, "IP address mismatch"},
      // An IP address written as a DNS name is no IP entry: it must not match an IP literal.
      {"IpAsDnsName", "DNS:127.0.0.1", -3600, 3600, "IP address mismatch"},
      {"Expired", "IP:127.0.0.1", -7200, -3600, "certificate has expired"},
      {"NotYetValid", "IP:127.0.0.1", 3600, 7200, "certificate is not yet valid"},
  };
  for (const auto& c : cases) {
    const auto ca = ca_->WithServer(c.name, c.sans, c.notBefore, c.notAfter);
    HttpsServer server(ca, [&](const httplib::Request&, httplib::Response&) {});
    // A log of its own for each case, so a second attempt in one case is not blamed on another.
    CapturedLogger log;
    ClientREST client(log.log, Fast());
    auto r = client.Post({}, server.BaseUrl() + "/api/v1/registration", {}, "{}");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find("SSL certificate problem: " + c.error), std::string::npos)
        << c.name << ": " << r.error().Text();
    EXPECT_FALSE(log.lines->Has(": attempt 2")) << c.name;
    EXPECT_EQ(server.Requests(), 0) << c.name;
  }
}

// Servers that say something once the request is in and then misbehave: none of these POSTs
// may be sent twice, whatever the server did with the first.
TEST_F(RestClientTest, AnsweredButBrokenIsSentOnce) {
  // goodbye says whether the peer ends the TLS session with close_notify before it drops the
  // connection.
  struct Case {
    std::string name, answer;
    bool goodbye;
    std::string error;
  };
  // The second answer has no Content-Length, so its body lasts until the connection ends. Only a
  // close_notify tells a finished body from a cut one, and without it the half JSON must be
  // refused.
  const Case cases[] = {
      {"BareLfStatusLine", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", true, "bare LF"},
      {"BodyCutWithoutGoodbye", "HTTP/1.1 200 OK\r\n\r\n{\"auid\":", false, "close_notify"},
      {"OtherCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b", true,
       "unsupported Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    zel::testing::TlsPeer peer(*ca_, [&](zel::testing::TlsPeer::Conn& conn) {
      conn.Send(c.answer);
      if (c.goodbye) conn.CloseNotify();
    });
    CapturedLogger log;
    ClientREST client(log.log, Fast());
    auto r = client.Post({}, peer.BaseUrl() + "/api/v1/registration", {}, "{}");
    EXPECT_FALSE(r) << c.name;
    // Not an ASSERT, so that the number of requests below is checked even if the call wrongly
    // succeeds.
    if (!r) {
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": "
                                                                   << r.error().Text();
    }
    EXPECT_EQ(peer.Requests(), 1) << c.name;
  }
}

TEST_F(RestClientTest, EachAttemptEndsAtItsDeadline) {
  // Quick enough for any stall watch, and without end: only a deadline lets go.
  zel::testing::TlsPeer peer(*ca_, [](zel::testing::TlsPeer::Conn& c) {
    // The loop ends when a send fails, that is, once the client has closed the connection.
    if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
    while (c.Send("X-Pad: 0123456789\r\n") && c.Pause(20ms)) {
    }
  });
  Timings t = Fast();
  // One retry is enough to tell the two outcomes apart: a retryable failure would show as a second
  // request.
  t.retries = 1;
  // A header line every 20 ms keeps data flowing, so the one-second limit on the whole attempt is
  // what has to end it.
  t.attemptTimeout = 1s;
  ClientREST client(log_.log, t);
  auto r = client.Post({}, peer.BaseUrl() + "/api/v1/registration", {}, "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(": timed out"), std::string::npos) << r.error().Text();
  // The status line had come: not sent again.
  EXPECT_EQ(peer.Requests(), 1);
}

// The listener takes the connection but says nothing, so the time-out falls before any status line
// and the request may be sent again: one attempt and one retry make two connections.
TEST_F(RestClientTest, ADeadlineBeforeTheAnswerIsWorthAnotherAttempt) {
  Timings t = Fast();
  t.retries = 1;
  t.attemptTimeout = 300ms;
  zel::testing::SilentListener silent;
  ClientREST client(log_.log, t);
  auto r = client.Get({}, "https://127.0.0.1:" + std::to_string(silent.Port()) + "/", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos) << r.error().Text();
  EXPECT_EQ(silent.Accepted(), 2);
}

TEST_F(RestClientTest, StopDuringTheWaitEndsTheCallAtOnce) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "3600");
  });
  ClientREST client(log_.log);
  std::stop_source stop;
  // Waits until the log shows the hour-long wait, so the stop lands inside the wait and not inside
  // the request.
  std::jthread canceller([&] {
    if (Eventually([&] { return log_.lines->Has("waiting 1h0m0s"); })) stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Get(stop.get_token(), server.BaseUrl(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStopped())) << r.error().Text();
  // Far above the time a stop needs and far below the hour, so a slow machine does not fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(RestClientTest, StopDuringASlowAnswerEndsTheCallAtOnce) {
  std::atomic<bool> arrived{false};
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response&) {
    arrived = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the handler answers nothing until the server itself is shut
    // down. Waiting on the server's token keeps its destructor from hanging on this thread.
    cv.wait(lock, server.Stopping(), [] { return false; });
  });
  ClientREST client(log_.log);
  std::stop_source stop;
  std::jthread canceller([&] {
    // The stop comes only after the request has arrived, so the client is then waiting for the
    // answer.
    if (Eventually([&] { return arrived.load(); })) stop.request_stop();
  });
  auto r = client.Post(stop.get_token(), server.BaseUrl(), {}, "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStopped())) << r.error().Text();
  EXPECT_EQ(server.Requests(), 1);
}

// A token stopped beforehand is noticed before anything is sent, so the server sees no request.
TEST_F(RestClientTest, AlreadyStoppedMakesNoAttempt) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response&) {});
  ClientREST client(log_.log);
  std::stop_source stop;
  stop.request_stop();
  auto r = client.Get(stop.get_token(), server.BaseUrl(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStopped()));
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(RestClientTest, HandshakeLimitEndsAPeerThatNeverSpeaks) {
  zel::testing::SilentListener silent;
  Timings t = Fast();
  // Much shorter than the defaults left in place, so the handshake limit is the one that ends each
  // attempt. TCP connects, but the peer never answers the TLS greeting.
  t.handshakeTimeout = 200ms;
  t.retries = 1;
  ClientREST client(log_.log, t);
  auto r = client.Get({}, "https://127.0.0.1:" + std::to_string(silent.Port()) + "/", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(silent.Accepted(), 2);  // a time-out is worth another attempt
}

struct DialCase {
  std::string name;
  std::vector<std::string> addrs;  // what the resolver gives, {port} is the server's
  std::vector<std::string> dials;  // "Dial start" lines expected, in order
};

TEST_F(RestClientTest, DialsTheResolvedAddressesInOrderUntilOneAccepts) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  const std::string port = std::to_string(server.Port());
  const DialCase cases[] = {
      {"Ipv6RefusesFirst", {"::1", "127.0.0.1"},
       {"Dial start: tcp [::1]:" + port, "Dial start: tcp 127.0.0.1:" + port}},
      {"Ipv4RefusesFirst", {"127.0.0.2", "127.0.0.1"},
       {"Dial start: tcp 127.0.0.2:" + port, "Dial start: tcp 127.0.0.1:" + port}},
      {"FirstAccepts", {"127.0.0.1", "127.0.0.2"}, {"Dial start: tcp 127.0.0.1:" + port}},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    std::vector<std::string> asked;
    // Stands in for the system resolver: it notes the host it was asked for and returns the
    // addresses of the row.
    ClientREST client(log.log, Fast(), [&](const std::string& host) {
      asked.push_back(host);
      return Result<std::vector<std::string>>(c.addrs);
    });
    auto r = client.Get({}, "https://localhost:" + port + "/", {});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->body, "hello") << c.name;
    EXPECT_EQ(asked, std::vector<std::string>{"localhost"}) << c.name;
    // Cuts each dial out of its log line, from "Dial start: " up to the next quotation mark, so
    // the order of dials can be compared as a whole.
    std::vector<std::string> dials;
    for (const auto& line : log.lines->Lines())
      if (line.find("Dial start: ") != std::string::npos)
        dials.push_back(line.substr(line.find("Dial start: "), line.find('"', line.find("Dial start: ")) - line.find("Dial start: ")));
    EXPECT_EQ(dials, c.dials) << c.name;
    EXPECT_TRUE(log.lines->Has("DNS start: localhost")) << c.name;
    EXPECT_TRUE(log.lines->Has(fmt::format("DNS done: addrs=[{}] err=\"", fmt::join(c.addrs, " "))))
        << c.name;
    // A quotation mark straight after "err=" means the error is empty, so the dial succeeded.
    EXPECT_TRUE(log.lines->Has("Dial done: tcp 127.0.0.1:" + port + " err=\"")) << c.name;
    if (c.dials.size() > 1) {
      // substr(12) drops "Dial start: ", which is 12 characters long, and leaves the network and
      // address. Here the error must not be empty.
      EXPECT_TRUE(log.lines->Has("Dial done: " + c.dials[0].substr(12) + " err=dial tcp")) << c.name;
    }
  }
}

TEST_F(RestClientTest, AnIpLiteralIsDialledWithoutResolution) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response&) {});
  bool asked = false;
  // The resolver returns no addresses, so the request could not succeed if it were used.
  ClientREST client(log_.log, Fast(), [&](const std::string&) {
    asked = true;
    return Result<std::vector<std::string>>(std::vector<std::string>{});
  });
  ASSERT_TRUE(client.Get({}, server.BaseUrl(), {}));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(log_.lines->Has("DNS start"));
  EXPECT_EQ(log_.lines->Count("Dial start: tcp 127.0.0.1:"), 1u);
}

TEST_F(RestClientTest, ResolutionAndDialFailuresAreTransportErrorsAndRetried) {
  // A port where connections are refused, so the third case fails at once instead of running into
  // a time-out.
  const std::string refusing = std::to_string(zel::testing::RefusingPort());
  struct Case {
    std::string name;
    Result<std::vector<std::string>> answer;
    std::string error;
  };
  // In the last case both addresses refuse, and the error names the one tried last.
  const Case cases[] = {
      {"NoAddresses", std::vector<std::string>{}, "lookup nowhere.test: no addresses"},
      {"ResolverError", Fail("lookup nowhere.test: no such host"), "no such host"},
      {"AllRefuse", std::vector<std::string>{"127.0.0.2", "127.0.0.3"},
       "dial tcp 127.0.0.3:" + refusing + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    int calls = 0;
    ClientREST client(log.log, Fast(), [&](const std::string&) {
      ++calls;
      return c.answer;
    });
    auto r = client.Get({}, "https://nowhere.test:" + refusing + "/", {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
    // The name is resolved afresh for each of the six attempts, so a lookup that recovers in
    // between can still save the call.
    EXPECT_EQ(calls, 6) << c.name;
  }
}

TEST_F(RestClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  // The proxy points to a port that refuses connections, so a client that obeyed the environment
  // would fail.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(zel::testing::RefusingPort());
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  ClientREST client(log_.log, Fast());
  auto r = client.Get({}, server.BaseUrl(), {});
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  // Checked after the variables are removed, so a failure here does not leave the proxy set for
  // later tests.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
}

// These requests are wrong in themselves, and a retry would only repeat the mistake. The last row
// has a line break in a header value, which would otherwise add a header of its own to the
// request.
TEST_F(RestClientTest, RequestsThatCannotBeSentAreNotRetried) {
  struct Case {
    std::string name, url;
    Headers headers;
  };
  const Case cases[] = {
      {"Malformed", "https://[::1", {}},
      {"Scheme", "ftp://127.0.0.1:21/file", {}},
      {"HeaderName", "https://127.0.0.1:1/", {{"bad name", "v"}}},
      {"HeaderValue", "https://127.0.0.1:1/", {{"X-A", "line\r\nInjected: 1"}}},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    ClientREST client(log.log, Fast());
    auto r = client.Post({}, c.url, c.headers, "{}");
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(log.lines->Has(": attempt 2")) << c.name;
  }
}

TEST_F(RestClientTest, RedirectsAreFollowedUpToTen) {
  Seen seen;
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    if (req.path.starts_with("/hop/")) {
      // substr(5) drops "/hop/" and leaves the number of redirects still to come: /hop/10 leads
      // through ten of them to /hop/0, /hop/11 would need one more than allowed.
      const int n = std::stoi(req.path.substr(5));
      if (n > 0) return res.set_redirect("/hop/" + std::to_string(n - 1), 307);
      res.set_content("arrived " + req.method + " " + req.body, "text/plain");
    } else if (req.path == "/see-other") {
      res.set_redirect("/hop/0", 303);
    }
  });
  ClientREST client(log_.log, Fast());
  auto ten = client.Post({}, server.BaseUrl() + "/hop/10", {}, "payload");
  ASSERT_TRUE(ten) << ten.error().Text();
  // A 307 keeps the method and the body, so after ten hops the POST still carries its payload.
  EXPECT_EQ(ten->body, "arrived POST payload");

  auto eleven = client.Post({}, server.BaseUrl() + "/hop/11", {}, "payload");
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_FALSE(log_.lines->Has(": attempt 2"));

  auto other = client.Post({}, server.BaseUrl() + "/see-other", {}, "payload");
  ASSERT_TRUE(other);
  // A 303 turns the POST into a GET without a body, hence nothing after the space.
  EXPECT_EQ(other->body, "arrived GET ");
}

// Servers that misbehave once the request has arrived. A failure after the status line is never
// retried (the server may have acted on the request); one before it is.
TEST_F(RestClientTest, BoundedAnswers) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kGiveUp = 64 * kMiB;  // an endless body ends here if the client never stops
  // Atomic because the server thread adds to it while the test reads it. It is set back to zero
  // for each case.
  std::atomic<size_t> written{0};
  // Parks a handler until the server shuts down: the predicate is never true, so only the stop
  // token ends the wait.
  auto waitForTheEnd = [](std::stop_token stopping) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stopping, [] { return false; });
  };
  struct Case {
    std::string name;
    std::function<void(const httplib::Request&, httplib::Response&, std::stop_token)> handler;
    std::string error;  // empty: a 200 with a body of `bodySize` bytes
    int requests;
    size_t bodySize = 0;
  };
  const Case cases[] = {
      {"EndlessBody",
       [&](const httplib::Request&, httplib::Response& res, std::stop_token) {
         res.set_chunked_content_provider("application/json",
                                          [&](size_t, httplib::DataSink& sink) {
                                            static const std::string chunk(64 * 1024, 'x');
                                            // Ends the body normally, so that a client without a
                                            // limit fails the test instead of reading for ever.
                                            if (written >= kGiveUp) {
                                              sink.done();
                                              return true;
                                            }
                                            written += chunk.size();
                                            return sink.write(chunk.data(), chunk.size());
                                          });
       },
       "response body larger than 1048576 bytes", 1},
      {"AnnouncedBodyOverTheCap",
       [&](const httplib::Request&, httplib::Response& res, std::stop_token) {
         // One byte over the limit. The length is announced in the headers, so this covers a body
         // whose size is known beforehand, unlike the chunked one above.
         res.set_content(std::string(kMiB + 1, 'x'), "application/json");
       },
       "response body larger than 1048576 bytes", 1},
      {"BodyAtTheCap",
       [&](const httplib::Request&, httplib::Response& res, std::stop_token) {
         // Exactly 1048576 bytes must still pass: the limit itself is allowed.
         res.set_content(std::string(kMiB, 'x'), "application/json");
       },
       "", 1, kMiB},
      {"StallAfterHeaders",
       [&](const httplib::Request&, httplib::Response& res, std::stop_token stopping) {
         // The headers go out before the provider is asked for data, so the client already has a
         // status line when the stall begins and must not send again.
         res.set_chunked_content_provider("application/json",
                                          [&, stopping](size_t, httplib::DataSink&) {
                                            waitForTheEnd(stopping);
                                            return false;
                                          });
       },
       "transfer stalled: less than 1 byte/s for 500ms", 1},
      {"StallBeforeTheStatusLine",
       [&](const httplib::Request&, httplib::Response&, std::stop_token stopping) {
         // Nothing has been sent when this stalls, so the failure is retryable and the server sees
         // two requests.
         waitForTheEnd(stopping);
       },
       "transfer stalled: less than 1 byte/s for 500ms", 2},
      {"BodyCutAfterHeaders",
       [&](const httplib::Request&, httplib::Response& res, std::stop_token) {
         // Announces 100 bytes and delivers the 8 of {"auid":, so 92 are missing when the
         // connection closes.
         res.set_content_provider(100, "application/json",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write("{\"auid\":", 8);
                                    return false;  // the connection closes mid-body
                                  });
       },
       "transfer closed with 92 bytes remaining", 1},
  };
  for (const auto& c : cases) {
    written = 0;
    CapturedLogger log;
    // An optional, so that the handler can refer to the server it belongs to; the server is in
    // place before the first request is made.
    std::optional<HttpsServer> server;
    server.emplace(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
      c.handler(req, res, server->Stopping());
    });
    Timings t = Fast();
    t.retries = 1;  // a retryable failure shows as a second request
    t.stallTime = 500ms;
    ClientREST client(log.log, t);
    // A client without limits would wait here for ever; fail the case instead.
    std::stop_source giveUp;
    // Stops the call after 60 seconds. The wait returns false on its own stop as well, so giveUp
    // is then requested too, but by that time Post has returned and it changes nothing.
    std::jthread guard([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, done, 60s, [] { return false; })) giveUp.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Post(giveUp.get_token(), server->BaseUrl() + "/api/v1/registration", {}, "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    guard.request_stop();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body.size(), c.bodySize) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": "
                                                                     << r.error().Text();
      }
    }
    EXPECT_EQ(server->Requests(), c.requests) << c.name;
    // Well inside the production stall time of a minute.
    EXPECT_LT(took, 30s) << c.name;
    if (c.name == "EndlessBody") {
      // Staying below the point where the body ends by itself shows that the client broke off the
      // transfer.
      EXPECT_LT(written.load(), kGiveUp) << c.name;
    }
  }
}

TEST_F(RestClientTest, ARedirectNeverLeavesHttps) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(zel::testing::RefusingPort());
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    // A 307 would send the body again, this time unencrypted, so the client must refuse before it
    // connects. The address is on a different port, which lets the log show that it was never
    // dialled.
    if (req.path == "/down") return res.set_redirect(plain + "/x", 307);
    // A Location without scheme or host stays on the same https server and is followed as usual.
    if (req.path == "/across") return res.set_redirect("/arrived", 308);
    res.set_content("arrived", "text/plain");
  });
  ClientREST client(log_.log, Fast());
  auto down = client.Post({}, server.BaseUrl() + "/down", {}, R"({"secret":"s"})");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Text().find("leaves https"), std::string::npos) << down.error().Text();
  EXPECT_FALSE(log_.lines->Has(": attempt 2"));
  EXPECT_FALSE(log_.lines->Has("Dial start: tcp 127.0.0.1:" + plain.substr(plain.rfind(':') + 1)));

  auto across = client.Post({}, server.BaseUrl() + "/across", {}, "{}");
  ASSERT_TRUE(across) << across.error().Text();
  EXPECT_EQ(across->body, "arrived");
}

TEST_F(RestClientTest, ConnectionsProbeAVanishedPeer) {
  zel::testing::SilentListener listener;
  // Calls Dial directly, because the socket option can only be read from the descriptor, which the
  // client keeps to itself. The test then has to close that descriptor.
  auto conn = Dial({}, "127.0.0.1", listener.Port(), Timings{}, SystemResolve, log_.log);
  ASSERT_TRUE(conn) << conn.error().Text();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(conn->fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  ::close(conn->fd);
  // Keep-alive lets the system notice a peer that vanished without closing the connection.
  EXPECT_EQ(on, 1);
}

// Capitalises the first letter of each part between hyphens and lowers the rest. A name with a
// space is not a valid header name and comes back unchanged, as does an empty one.
TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-TRACE-ID"), "X-Trace-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

}  // namespace
}  // namespace zel::platform::rest
