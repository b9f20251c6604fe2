/*
 * Drives URL parsing, reference resolving, HTTP dates and the HTTP/1.1 exchange over plain
 * loopback TCP. The exchange tests set up a peer with a known behaviour, dial it, hand the
 * connected descriptor to Exchange and check the Reply or the Failure that comes back. A Failure
 * has a text and the flags answered, final and stopped, checked separately because a cut
 * connection, a malformed answer and a stop must stay distinguishable. Table rows put their name
 * or input into the assertion message, so one loop can serve many cases.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/dial.h"
#include "support/capture_log.h"
#include "support/https_server.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;

// A plain TCP peer on loopback that answers one connection with canned bytes: it reads the
// request's head (and a body as long as its Content-Length, unless told not to), keeps it, writes
// the answer and closes.
class CannedServer {
 public:
  explicit CannedServer(std::string answer, bool readBody = true)
      : answer_(std::move(answer)), readBody_(readBody) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // writes the real port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("canned server: no socket");
    port_ = ntohs(addr.sin_port);
    // Started last, in the constructor's body: by now the members are all constructed, including
    // those declared after thread_, and the socket is listening.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes an accept that no client ever came to, so the join can end. The descriptor
  // is closed after the join, because Serve may still be using it until then.
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  // Returns a copy, empty until Serve has stored the request. Serve stores it before it sends the
  // answer, so a caller that has read some of the answer sees the request.
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // Searches everything received so far, since the blank line may be split between two reads.
      headEnd = got.find("\r\n\r\n");
    }
    if (readBody_ && headEnd != std::string::npos) {
      size_t length = 0;
      // The match is case-sensitive and 16 is the length of the searched text, so "Content-Length:
      // 7" gives 7. Without the header the length stays 0 and the loop below does not run.
      if (auto at = got.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(got.substr(at + 16));
      // The 4 is the blank line's CRLF CRLF. Body bytes that came along with the head are already
      // in got and count here.
      while (got.size() < headEnd + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard lock(mu_);
      request_ = got;
    }
    for (size_t at = 0; at < answer_.size();) {
      // A send may take just part of the answer, hence the offset. MSG_NOSIGNAL turns a client
      // that has already gone into an error return instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(c, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(c);
  }

  std::string answer_;
  bool readBody_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards request_ alone. The other fields are set before the thread starts and do not change
  // while it runs.
  std::mutex mu_;
  std::string request_;
};

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Dials the server and runs one exchange on the connection. It uses EXPECT rather than ASSERT
// because ASSERT needs a function that returns void.
std::expected<Reply, Failure> Ask(CannedServer& server, std::string_view method = "GET",
                                  const Headers& headers = {}, std::string_view body = {},
                                  Limits limits = {}) {
  auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/x?y=1");
  EXPECT_TRUE(url);
  auto conn = net::Dial({}, url->host, url->port, 5s, net::SystemResolve, nullptr);
  EXPECT_TRUE(conn) << conn.error().Text();
  return Exchange({}, conn->fd, *url, method, headers, body, limits);
}

TEST(HttpUrl, Parses) {
  struct Case {
    std::string text, scheme, host;
    int port;
    std::string target;
  };
  // The rows fix what is normalised: the scheme is lowered but the host keeps its case, the
  // fragment goes, a missing or empty port becomes the scheme's default, and an empty path becomes
  // "/" even before a query. IPv6 hosts lose their brackets, and "%25" before a zone becomes "%".
  const Case cases[] = {
      {"https://api.example/a/b?c=d#frag", "https", "api.example", 443, "/a/b?c=d"},
      {"HTTP://Host.example", "http", "Host.example", 80, "/"},
      {"http://127.0.0.1:8080?q", "http", "127.0.0.1", 8080, "/?q"},
      {"https://[::1]:9443/x", "https", "::1", 9443, "/x"},
      {"https://[fe80::1%25eth0]/", "https", "fe80::1%eth0", 443, "/"},
      {"https://h.example:/", "https", "h.example", 443, "/"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
  }
  // Ports must lie in 1 to 65535 with nothing after the digits. User info, spaces, line breaks, an
  // empty host and non-ASCII host bytes are refused too.
  for (std::string_view bad :
       {"https://[::1", "https://[not-v6]/", "https://h:0/", "https://h:65536/", "https://h:8x/",
        "https://user:pw@h/", "https://h /", "https://h/\r\nX: 1", "https:///path", "no-scheme",
        "://h/", "https://h\xc3\xa9/"})
    EXPECT_FALSE(ParseUrl(bad)) << bad;
}

TEST(HttpUrl, ResolvesLocations) {
  const std::string base = "https://a.example:8443/x/y/z?q=1#f";
  // A relative path replaces what follows the last slash of the base path: "p" against /x/y/z
  // gives /x/y/p. Surplus ".." steps stop at the root. An empty reference keeps the base's query
  // but not its fragment, and "//b.example/p" takes over the scheme alone, without port 8443.
  const std::pair<std::string, std::string> cases[] = {
      {"/p?n", "https://a.example:8443/p?n"},
      {"p", "https://a.example:8443/x/y/p"},
      {"../p", "https://a.example:8443/x/p"},
      {"../../../../p", "https://a.example:8443/p"},
      {"./", "https://a.example:8443/x/y/"},
      {"?n=2", "https://a.example:8443/x/y/z?n=2"},
      {"//b.example/p", "https://b.example/p"},
      {"http://c.example/p#top", "http://c.example/p"},
      {"", "https://a.example:8443/x/y/z?q=1"},
      {"/a/./b/../c", "https://a.example:8443/a/c"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ResolveReference(base, ref), want) << ref;
}

TEST(HttpDate, ThreeFormsAndNothingElse) {
  // Two-digit years land in different centuries: 94 is 1994 and 15 is 2015. The epoch must give 0,
  // which has to stay distinct from nullopt, the result for bad input. Days are checked against
  // the month, so 31 Feb fails while 29 Feb 2024 passes, and text after GMT is refused.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sat, 31 Feb 2024 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseHttpDate(text), want) << text;
}

TEST(HttpExchange, SendsOneWellFormedRequest) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The caller's Content-Length of 999 is wrong on purpose. The exchange has to drop it and send
  // the body's own size, 7 bytes for {"a":1}.
  auto r = Ask(server, "POST",
               {{"Content-Type", "application/json"}, {"Content-Length", "999"}, {"X-Id", "7"}},
               "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  const std::string req = server.Request();
  EXPECT_TRUE(req.starts_with("POST /api/v1/x?y=1 HTTP/1.1\r\n")) << req;
  // The port is part of Host because it is not the scheme's default.
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find("\r\nConnection: close\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nX-Id: 7\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Length: 7\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("999"), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}")) << req;
}

TEST(HttpExchange, AnswerFraming) {
  struct Case {
    std::string name, answer;
    int status;
    std::string body;
    std::string method = "GET";
    std::pair<std::string, std::string> header = {};
  };
  // The chunked row adds 5 and 6 bytes to "hello world", ignoring the extension and the trailer;
  // sizes are hex, so "A" announces 10 bytes. Chunked framing beats a Content-Length of 3. A HEAD
  // answer announces 100 bytes that never come, and the exchange must not wait for them. X-A from
  // the interim answer must not reach the final Reply, so looking it up gives an empty value.
  const Case cases[] = {
      {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"LengthSaidTwice", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", 200, "hello"},
      {"Chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
       "world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "hello world"},
      {"ChunkedWinsOverLength",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "A\r\n0123456789\r\n0\r\n\r\n",
       200, "0123456789"},
      {"UntilClose", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "to the end"},
      {"InterimAnswersSkipped",
       "HTTP/1.1 100 Continue\r\nX-A: interim\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       201, "", "GET", {"x-a", ""}},
      {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HeadHasNoBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, "", "HEAD"},
      {"FoldedHeader", "HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\nContent-Length: 0\r\n\r\n", 200,
       "", "GET", {"x-a", "one two"}},
      {"LastValueCounts",
       "HTTP/1.1 503 Busy\r\nretry-after: 1\r\nRetry-After:  7 \r\nContent-Length: 0\r\n\r\n",
       503, "", "GET", {"retry-after", "7"}},
      {"StatusWithoutReason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", 200, "x"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    auto r = Ask(server, c.method);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // An empty name means that the row checks no header. Lookups use lower case although the
    // answers spell the names differently, so matching must ignore case.
    if (!c.header.first.empty()) {
      EXPECT_EQ(r->Header(c.header.first), c.header.second) << c.name;
    }
  }
}

TEST(HttpExchange, BrokenAnswers) {
  const std::string big(2048, 'x');
  struct Case {
    std::string name, answer, error;
    // In these rows final is false where the connection ended too early and true where the bytes
    // were malformed or over a limit. answered stays false for no bytes and for "hello", but is
    // true for "HTTP/2 200", which at least begins like a status line.
    bool answered, final;
  };
  // The numbers sit just past their limits or count exactly. BodyCut sends 8 of 100 bytes, leaving
  // 92. Chunk size 801 is hex for 2049, one over the cap of 2048. HugeChunkSize sends no data, so
  // the size line alone must be enough to refuse it. The interim answers are 44 bytes each,
  // 176,000 in total, so the 100 KiB limit has to add up over all of them rather than start again
  // with each; the trailers, 184,000 bytes, count against a limit of that size as well.
  const Case cases[] = {
      {"Nothing", "", "empty reply from server", false, false},
      {"HeadCut", "HTTP/1.1 200 OK\r\nContent-Le", "connection closed in the response's header",
       true, false},
      {"GarbageBeforeStatus", "hello\r\n\r\n", "invalid status line", false, true},
      {"Http2StatusLine", "HTTP/2 200\r\n\r\n", "invalid status line", true, true},
      {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "invalid header line",
       true, true},
      {"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "conflicting Content-Length", true, true},
      {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "invalid Content-Length", true, true},
      {"BodyCut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"auid\":",
       "transfer closed with 92 bytes remaining to read", true, false},
      {"ChunkCut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "transfer closed with outstanding read data remaining", true, false},
      {"ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding", true, true},
      {"ChunkWithoutItsEnd", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n",
       "malformed chunked encoding", true, true},
      {"ChunkOverTheCap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + big + "x\r\n0\r\n\r\n",
       "response body larger than 2048 bytes", true, true},
      {"HugeChunkSize",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       "response body larger than 2048 bytes", true, true},
      {"UntilCloseOverTheCap", "HTTP/1.1 200 OK\r\n\r\n" + big + "x",
       "response body larger than 2048 bytes", true, true},
      {"EndlessHeaders", "HTTP/1.1 200 OK\r\n" + std::string(200 * 1024, 'h'),
       "header section larger than 100 KiB", true, true},
      {"EndlessInterimAnswers", Repeat("HTTP/1.1 100 Continue\r\nX-Pad: 0123456789\r\n\r\n", 4000),
       "header section larger than 100 KiB", true, true},
      {"EndlessTrailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
           Repeat("X-Trailer: 0123456789\r\n", 8000),
       "header section larger than 100 KiB", true, true},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    Limits limits;
    limits.maxBodyBytes = 2048;
    auto r = Ask(server, "GET", {}, {}, limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().answered, c.answered) << c.name;
    EXPECT_EQ(r.error().final, c.final) << c.name;
    EXPECT_FALSE(r.error().stopped) << c.name;
  }
}

TEST(HttpExchange, APeerThatHangsUpOnALargeRequestRaisesNoSignal) {
  // The default disposition ends the process on SIGPIPE: the exchange must not raise it.
  auto* old = ::signal(SIGPIPE, SIG_DFL);
  CannedServer server("", /*readBody=*/false);
  // 16 MiB is meant to be far more than the socket buffers hold, so the client is still writing
  // when the peer, which stops reading after the head, closes. The old signal handler goes back
  // before the assertions, because a failed ASSERT returns at once.
  auto r = Ask(server, "POST", {}, std::string(16 << 20, 'x'));
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().answered);
  EXPECT_FALSE(r.error().final);
}

TEST(HttpExchange, LimitsEndASilentPeer) {
  struct Case {
    std::string name;
    Limits limits;
    std::string error;
  };
  // stallTime is a length of time, while deadline is a point on the steady clock, fixed here
  // before the loop starts.
  Limits stall, deadline;
  stall.stallTime = 300ms;
  deadline.deadline = std::chrono::steady_clock::now() + 300ms;
  const Case cases[] = {{"Stall", stall, "transfer stalled: less than 1 byte/s for 300ms"},
                        {"Deadline", deadline, "timed out"}};
  for (const auto& c : cases) {
    zel::testing::SilentListener silent;
    auto url = ParseUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/");
    auto conn = net::Dial({}, url->host, url->port, 5s, net::SystemResolve, nullptr);
    ASSERT_TRUE(conn) << c.name;
    auto r = Exchange({}, conn->fd, *url, "GET", {}, {}, c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    // The peer sent nothing, so a time limit alone must not set answered.
    EXPECT_FALSE(r.error().answered) << c.name;
  }
}

TEST(HttpExchange, StopEndsTheWaitAtOnce) {
  zel::testing::SilentListener silent;
  auto url = ParseUrl("http://127.0.0.1:" + std::to_string(silent.Port()) + "/");
  auto conn = net::Dial({}, url->host, url->port, 5s, net::SystemResolve, nullptr);
  ASSERT_TRUE(conn);
  std::stop_source stop;
  // Declared after the stop source, the connection and the listener, so its destructor joins the
  // thread while the objects it refers to still exist.
  std::jthread stopper([&] {
    // Until the peer has the request, then stop.
    zel::testing::Eventually([&] { return silent.Accepted() > 0; });
    stop.request_stop();
  });
  auto r = Exchange(stop.get_token(), conn->fd, *url, "GET", {}, {}, Limits{});
  ASSERT_FALSE(r);
  // This flag tells a stop by the caller from a stall or a deadline, which leave it false.
  EXPECT_TRUE(r.error().stopped);
}

}  // namespace
}  // namespace zel::http
