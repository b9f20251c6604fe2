// The accept loop on its own, with this test in gRPC's place: it receives the handed-over ends and
// speaks raw HTTP/2 frames, so each bound of the loop is seen at the byte where it applies.

#include "local_server/accept_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "app_server/raw_http2.h"
#include "foundation/duration.h"
#include "support/capture_log.h"

namespace zel::local_server {
namespace {

namespace h2 = zel::testing::http2;
using zel::testing::Eventually;

// Whether the peer of `fd` has closed it (EOF or reset) within `within`.
bool ClosedByPeer(int fd, std::chrono::milliseconds within = std::chrono::milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Reads exactly `n` bytes, waiting at most 10 s.
std::string ReadN(int fd, size_t n) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

class AcceptLoopTest : public ::testing::Test {
 protected:
  void Start(AcceptOptions options) {
    loop_ = std::make_unique<AcceptLoop>(std::move(options), logger_.log);
    ASSERT_TRUE(loop_->Listen("127.0.0.1", 0));
    ASSERT_GT(loop_->Port(), 0);
    ASSERT_TRUE(loop_->Start([this](int fd) {
      // Blocking, as this test uses it; gRPC sets the flags it wants itself.
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::lock_guard lock(mu_);
      handed_.push_back(fd);
    }));
  }
  void TearDown() override {
    if (loop_) loop_->Stop();
    for (int fd : handed_) ::close(fd);
    for (int fd : clients_) ::close(fd);
  }
  int Client() {
    const int fd = h2::Dial(loop_->Port());
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    return fd;
  }
  size_t Handed() {
    std::lock_guard lock(mu_);
    return handed_.size();
  }
  int HandedAt(size_t i) {
    std::lock_guard lock(mu_);
    return handed_.at(i);
  }
  AcceptStats Stats() const { return loop_->Stats(); }

  zel::testing::CapturedLogger logger_;
  std::unique_ptr<AcceptLoop> loop_;
  std::mutex mu_;
  std::vector<int> handed_;
  std::vector<int> clients_;
};

TEST_F(AcceptLoopTest, RelaysBothWaysOnceThePrefaceHasCome) {
  Start({.name = "test"});
  const int c = Client();
  // Part of the magic, then the rest and part of the SETTINGS header: nothing is handed over yet.
  const std::string opening = h2::Opening();
  ASSERT_TRUE(h2::SendAll(c, opening.substr(0, 10)));
  ASSERT_TRUE(Eventually([&] { return Stats().accepted == 1; }));
  ASSERT_TRUE(h2::SendAll(c, opening.substr(10, 20)));
  EXPECT_FALSE(Eventually([&] { return Handed() > 0; }, std::chrono::seconds(1)));
  ASSERT_TRUE(h2::SendAll(c, opening.substr(30)));
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  EXPECT_EQ(ReadN(HandedAt(0), opening.size()), opening);
  // Larger than one read of the loop, both ways.
  const std::string big = h2::Frame(0x0, 0, 1, std::string(200 * 1024, 'x'));
  std::thread writer([&] { EXPECT_TRUE(h2::SendAll(c, big)); });
  EXPECT_TRUE(ReadN(HandedAt(0), big.size()) == big);  // (not printed: 200 KiB)
  writer.join();
  std::thread back([&] { EXPECT_TRUE(h2::SendAll(HandedAt(0), big)); });
  EXPECT_TRUE(ReadN(c, big.size()) == big);
  back.join();
  // gRPC letting go ends the client's connection.
  ::close(HandedAt(0));
  EXPECT_TRUE(ClosedByPeer(c));
  EXPECT_TRUE(Eventually([&] { return Stats().open == 0; }));
}

// Each row: what a client sends; whether the loop closes it; which count says why.
struct Bound {
  const char* name;
  std::function<std::string()> sends;
  bool closed;
  uint64_t AcceptStats::*counted;
};

class AcceptLoopBounds : public AcceptLoopTest, public ::testing::WithParamInterface<Bound> {};

TEST_P(AcceptLoopBounds, ClosesWhatCrossesABound) {
  Start({.name = "test", .prefaceTimeout = std::chrono::milliseconds(300),
         .maxResetsPerSecond = 10, .maxOpenStreams = 8});
  const int c = Client();
  ASSERT_TRUE(h2::SendAll(c, GetParam().sends()));
  EXPECT_EQ(ClosedByPeer(c, std::chrono::milliseconds(GetParam().closed ? 10000 : 1000)),
            GetParam().closed);
  if (GetParam().counted) {
    EXPECT_TRUE(Eventually([&] { return Stats().*GetParam().counted == 1u; }));
  }
}

std::string Streams(int n, bool reset) {
  std::string out = h2::Opening();
  for (int i = 0; i < n; ++i) {
    const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
    out += h2::Headers(id, "/svc/M");
    if (reset) out += h2::Reset(id);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AcceptLoopBounds,
    ::testing::Values(
        Bound{"silent", [] { return std::string(); }, true, &AcceptStats::noPreface},
        Bound{"half_a_preface", [] { return std::string(h2::kPreface.substr(0, 20)); }, true,
              &AcceptStats::noPreface},
        Bound{"not_http2", [] { return std::string("GET / HTTP/1.1\r\n\r\n"); }, true,
              &AcceptStats::noPreface},
        Bound{"magic_only", [] { return std::string(h2::kPreface); }, true,
              &AcceptStats::noPreface},
        Bound{"magic_then_no_settings",
              [] { return std::string(h2::kPreface) + h2::Frame(0x0, 0, 1, "x"); }, true,
              &AcceptStats::noPreface},
        Bound{"opening_only", [] { return h2::Opening(); }, false, nullptr},
        Bound{"resets_within_bound", [] { return Streams(10, true); }, false, nullptr},
        Bound{"resets_beyond_bound", [] { return Streams(11, true); }, true,
              &AcceptStats::resetFlood},
        Bound{"open_streams_within_bound", [] { return Streams(8, false); }, false, nullptr},
        Bound{"open_streams_beyond_bound", [] { return Streams(9, false); }, true,
              &AcceptStats::resetFlood}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcceptLoopTest, ResetsSpreadOverConnectionsAreBoundedTogether) {
  Start({.name = "test", .maxResetsPerSecond = 10, .maxServerResetsPerSecond = 120,
         .settled = std::chrono::hours(1)});
  const int first = Client();
  ASSERT_TRUE(h2::SendAll(first, Streams(8, true)));
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  const int second = Client();
  ASSERT_TRUE(h2::SendAll(second, Streams(8, true)));
  EXPECT_TRUE(ClosedByPeer(second));
  EXPECT_TRUE(Eventually([&] { return Stats().resetFlood == 1; }));
  EXPECT_FALSE(ClosedByPeer(first, std::chrono::milliseconds(300)));
}

TEST_F(AcceptLoopTest, SilentConnectionsGiveWayOldestFirstAmongThemselves) {
  Start({.name = "test", .maxConnections = 1, .maxWaiting = 2});
  const int talking = Client();
  ASSERT_TRUE(h2::SendAll(talking, h2::Opening()));
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  const int first = Client();
  const int second = Client();
  ASSERT_TRUE(Eventually([&] { return Stats().waiting == 2; }));
  Client();
  EXPECT_TRUE(ClosedByPeer(first));
  EXPECT_FALSE(ClosedByPeer(second, std::chrono::milliseconds(200)));
  EXPECT_FALSE(ClosedByPeer(talking, std::chrono::milliseconds(200)));
  EXPECT_EQ(Stats().evicted, 1u);
  EXPECT_EQ(Stats().open, 3u);
}

TEST_F(AcceptLoopTest, PastTheServersShareASettledConnectionMayStillResetNowAndThen) {
  Start({.name = "test", .maxResetsPerSecond = 100, .maxServerResetsPerSecond = 10,
         .settled = std::chrono::milliseconds(0)});
  const int settled = Client();
  ASSERT_TRUE(h2::SendAll(settled, h2::Opening()));
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  const int flood = Client();
  ASSERT_TRUE(h2::SendAll(flood, Streams(20, true)));
  EXPECT_TRUE(ClosedByPeer(flood));
  // The share is used up for this tenth of a second; one reset more of the settled one is spared.
  ASSERT_TRUE(h2::SendAll(settled, h2::Headers(1, "/svc/M") + h2::Reset(1)));
  EXPECT_FALSE(ClosedByPeer(settled, std::chrono::milliseconds(300)));
  EXPECT_EQ(Stats().resetFlood, 1u);
}

TEST_F(AcceptLoopTest, AtTheCapTheOldestWithoutACallGoesAndWithCallsEverywhereTheNewIsRefused) {
  Start({.name = "test", .maxConnections = 3});
  // A call in flight on the first; the second idle after its call ended; the third never called.
  const int busy = Client();
  ASSERT_TRUE(h2::SendAll(busy, h2::Opening() + h2::Headers(1, "/svc/M")));
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  const int done = Client();
  ASSERT_TRUE(h2::SendAll(done, h2::Opening() + h2::Headers(1, "/svc/M")));
  ASSERT_TRUE(Eventually([&] { return Handed() == 2; }));
  ASSERT_TRUE(h2::SendAll(HandedAt(1), h2::Frame(0x1, 0x5, 1, "")));  // trailers: the call ended
  ASSERT_EQ(ReadN(done, 9).size(), 9u);
  const int quiet = Client();
  ASSERT_TRUE(h2::SendAll(quiet, h2::Opening()));
  ASSERT_TRUE(Eventually([&] { return Handed() == 3; }));

  // A newcomer waiting for its preface takes nobody's place.
  const int newcomer = Client();
  ASSERT_TRUE(Eventually([&] { return Stats().waiting == 1; }));
  EXPECT_EQ(Stats().evicted, 0u);
  // Its preface: the one that never called goes first, though the others are older.
  ASSERT_TRUE(h2::SendAll(newcomer, h2::Opening() + h2::Headers(1, "/svc/M")));
  EXPECT_TRUE(ClosedByPeer(quiet));
  ASSERT_TRUE(Eventually([&] { return Handed() == 4; }));
  // Then the one whose call has ended.
  ASSERT_TRUE(h2::SendAll(Client(), h2::Opening() + h2::Headers(1, "/svc/M")));
  EXPECT_TRUE(ClosedByPeer(done));
  ASSERT_TRUE(Eventually([&] { return Handed() == 5; }));
  EXPECT_EQ(Stats().evicted, 2u);

  // Every connection has a call in flight: the newcomer is refused and the others stay.
  const int late = Client();
  ASSERT_TRUE(h2::SendAll(late, h2::Opening()));
  EXPECT_TRUE(ClosedByPeer(late));
  EXPECT_EQ(Stats().refused, 1u);
  EXPECT_EQ(Stats().open, 3u);
  EXPECT_EQ(Handed(), 5u);
  EXPECT_FALSE(ClosedByPeer(busy, std::chrono::milliseconds(300)));
}

TEST_F(AcceptLoopTest, OutOfDescriptorsItPausesAndAcceptsAgainOnceSomeAreFree) {
  Start({.name = "test", .backoffMin = std::chrono::milliseconds(10),
         .backoffMax = std::chrono::milliseconds(100)});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made first; it connects once no descriptor is left, so its connection
  // waits in the backlog, its preface sent.
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  clients_.push_back(c);
  // The loop's warn line formatted once while descriptors are left: the undefined-behaviour
  // sanitizer reads the process's mappings at its first check of a type, and cannot without one.
  logger_.log.Warn().Msgf("{}", FormatDuration(std::chrono::milliseconds(10)));
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, h2::OpenDescriptors() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(loop_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(h2::SendAll(c, h2::Opening()));

  const bool paused = Eventually([&] { return Stats().acceptFailures >= 2; });
  const uint64_t acceptedWhileFull = Stats().accepted;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(paused) << "accept never failed";
  EXPECT_EQ(acceptedWhileFull, 0u);
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; })) << "never accepted again";
  EXPECT_EQ(ReadN(HandedAt(0), h2::kPreface.size()), h2::kPreface);
  // And it goes on accepting.
  const int next = Client();
  ASSERT_TRUE(h2::SendAll(next, h2::Opening()));
  EXPECT_TRUE(Eventually([&] { return Handed() == 2; }));
  EXPECT_TRUE(logger_.lines->Has("не удалось принять соединение"));
}

TEST_F(AcceptLoopTest, ASmallDescriptorLimitLowersTheBoundsAtTheStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 512) GTEST_SKIP() << "the soft limit is already below 512";
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start({.name = "test"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(Stats().maxConnections, 32u);
  EXPECT_EQ(Stats().maxWaiting, 64u);
  EXPECT_TRUE(logger_.lines->Has("лимит дескрипторов 512"));
}

TEST_F(AcceptLoopTest, StopAcceptingRefusesNewcomersAndKeepsTheOpenOnes) {
  Start({.name = "test"});
  const int c = Client();
  ASSERT_TRUE(h2::SendAll(c, h2::Opening()));
  ASSERT_TRUE(Eventually([&] { return Handed() == 1; }));
  const int port = loop_->Port();
  loop_->StopAccepting();
  EXPECT_LT(h2::Dial(port), 0);
  ASSERT_TRUE(h2::SendAll(c, "abc"));
  EXPECT_EQ(ReadN(HandedAt(0), h2::Opening().size() + 3), h2::Opening() + "abc");
}

}  // namespace
}  // namespace zel::local_server
