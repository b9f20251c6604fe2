#include "local_server/accept_loop.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/duration.h"
#include "log/fault.h"
#include "net/listen.h"

namespace zel::local_server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4;
constexpr uint8_t kEndStream = 0x1;

// Tags of the epoll entries: connection ids start at 1, so 0 and 1 are free for these two.
constexpr uint64_t kListenTag = 0, kWakeTag = 1;
uint64_t TagOf(uint64_t id, bool inner) { return id * 2 + (inner ? 1 : 0); }

// One direction of a relay: where the frame parser stands, and what the destination has not taken.
struct Direction {
  std::array<uint8_t, 9> header{};
  uint8_t headerLen = 0;
  uint32_t skip = 0;  // payload bytes of the current frame still to pass
  std::vector<char> pending;
  size_t pendingAt = 0;
  bool Blocked() const { return pendingAt < pending.size(); }
};

struct Conn {
  uint64_t id = 0;
  Clock::time_point accepted{};
  int client = -1;
  int inner = -1;  // our end of the pair; gRPC holds the other
  size_t magicGot = 0;
  std::array<uint8_t, 9> first{};  // the frame header after the magic: SETTINGS
  size_t firstGot = 0;
  bool everCalled = false;
  uint32_t lastClientStream = 0;
  std::vector<uint32_t> open;  // streams with a call in flight; a handful as a rule
  Clock::time_point resetWindow{};
  int resets = 0;
  uint32_t clientEvents = 0, innerEvents = 0;  // what epoll watches now
  Direction up, down;                          // client to gRPC, gRPC to client

  // The whole preface has come, and the connection is (being) handed to gRPC.
  bool Prefaced() const { return firstGot == first.size(); }
  // Who goes first at the cap, among connections handed to gRPC: lower first.
  int EvictionRank() const {
    if (!everCalled) return 1;
    return open.empty() ? 2 : 3;
  }
  void Ended(uint32_t stream) {
    auto it = std::find(open.begin(), open.end(), stream);
    if (it == open.end()) return;
    *it = open.back();
    open.pop_back();
  }
};

enum class Why { kNone, kClosed, kNoPreface, kFlood };

constexpr int kPairBufferBytes = 64 * 1024;

// Resets a second that a settled connection may make while the server's share is used up.
constexpr int kSparedResets = 3;

int Millis(Duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

}  // namespace

struct AcceptLoop::Loop {
  Loop(AcceptOptions options, const Logger& log, int listenFd,
       std::function<void(int)> handOff)
      : options(std::move(options)), log(log), listenFd(listenFd), handOff(std::move(handOff)) {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    backoff = this->options.backoffMin;
    stats.maxConnections = this->options.maxConnections;
    stats.maxWaiting = this->options.maxWaiting;
  }

  ~Loop() {
    for (auto& [id, c] : conns) closeFds(c);
    if (listenFd >= 0) ::close(listenFd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  bool Ready() const { return epoll >= 0 && wake >= 0; }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void Run() {
    watch(listenFd, kListenTag, EPOLLIN, EPOLL_CTL_ADD);
    watch(wake, kWakeTag, EPOLLIN, EPOLL_CTL_ADD);
    std::array<epoll_event, 128> events;
    while (!stopping.load()) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout());
      if (n < 0 && errno != EINTR) {
        log.Error().Msgf("Сервер {}: epoll_wait: {}", options.name, std::strerror(errno));
        std::this_thread::sleep_for(options.backoffMax);
        continue;
      }
      now = Clock::now();
      for (int i = 0; i < n; ++i) dispatch(events[i]);
      if (stopAccepting.load() && listenFd >= 0) closeListener();
      expirePrefaces();
      if (pausedUntil && now >= *pausedUntil && listenFd >= 0) {
        pausedUntil.reset();
        watch(listenFd, kListenTag, EPOLLIN, EPOLL_CTL_MOD);
      }
    }
  }

  AcceptStats Snapshot() const {
    std::lock_guard lock(statsMu);
    return stats;
  }

  void WaitListenerClosed() {
    std::unique_lock lock(statsMu);
    listenerCv.wait(lock, [&] { return listenerClosed; });
  }

  // The thread's last act, however it ends: nobody waits for a listener that stays open.
  void Finish() {
    if (listenFd >= 0) closeListener();
  }

  const AcceptOptions options;
  const Logger& log;
  int listenFd;
  std::function<void(int)> handOff;
  int epoll = -1, wake = -1;
  std::atomic<bool> stopping{false}, stopAccepting{false};

 private:
  int timeout() const {
    std::optional<Clock::time_point> next = pausedUntil;
    if (!prefaceDue.empty() && (!next || prefaceDue.front().first < *next))
      next = prefaceDue.front().first;
    if (!next) return -1;
    return Millis(*next - Clock::now());
  }

  void watch(int fd, uint64_t tag, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    (void)::epoll_ctl(epoll, op, fd, &ev);
  }

  template <class F>
  void count(F&& f) {
    std::lock_guard lock(statsMu);
    f(stats);
    stats.open = conns.size();
    stats.waiting = waiting;
  }

  // At most one line per kind in ten seconds, with what happened since the last one.
  void warnAtMostEvery(Clock::time_point& last, uint64_t& since, const std::string& what) {
    ++since;
    if (last != Clock::time_point{} && now - last < std::chrono::seconds(10)) return;
    log.Warn().Msgf("Сервер {}: {} (за последний период: {})", options.name, what, since);
    last = now;
    since = 0;
  }

  void closeListener() {
    ::close(listenFd);  // leaves the epoll set with it
    listenFd = -1;
    pausedUntil.reset();
    std::lock_guard lock(statsMu);
    listenerClosed = true;
    listenerCv.notify_all();
  }

  void dispatch(const epoll_event& ev) {
    const uint64_t tag = ev.data.u64;
    if (tag == kWakeTag) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
      return;
    }
    if (tag == kListenTag) {
      if (listenFd >= 0 && !stopAccepting.load()) acceptSome();
      return;
    }
    auto it = conns.find(tag / 2);
    if (it == conns.end()) return;  // closed earlier in this round
    Conn& c = it->second;
    const bool inner = tag % 2;
    Why why = Why::kNone;
    if (ev.events & EPOLLOUT) why = flush(c, inner ? c.up : c.down, inner ? c.inner : c.client);
    if (why == Why::kNone && (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
      why = inner ? fromServer(c) : fromClient(c);
    if (why != Why::kNone) {
      close(it, why);
      return;
    }
    arm(c);
  }

  void acceptSome() {
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
        // Out of descriptors or kernel memory: the pending connections wait in the backlog while
        // the loop pauses, so that it neither spins nor gives up.
        count([](AcceptStats& s) { ++s.acceptFailures; });
        warnAtMostEvery(lastAcceptWarn, acceptWarnSince,
                        fmt::format("не удалось принять соединение: {}; пауза {}",
                                    std::strerror(err), FormatDuration(backoff)));
        pausedUntil = now + backoff;
        backoff = std::min<Duration>(backoff * 2, options.backoffMax);
        watch(listenFd, kListenTag, 0, EPOLL_CTL_MOD);
        return;
      }
      backoff = options.backoffMin;
      admit(fd);
    }
  }

  void admit(int fd) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails on non-TCP only
    if (waiting >= options.maxWaiting) {
      // Oldest first: the newcomer has had the least time to speak.
      auto victim = std::find_if(conns.begin(), conns.end(),
                                 [](const auto& e) { return !e.second.Prefaced(); });
      if (victim != conns.end()) {
        count([](AcceptStats& s) { ++s.evicted; });
        close(victim, Why::kClosed);
      }
    }
    const uint64_t id = nextId++;
    Conn& c = conns[id];
    c.id = id;
    c.accepted = now;
    c.client = fd;
    c.clientEvents = EPOLLIN;
    ++waiting;
    watch(fd, TagOf(id, false), EPOLLIN, EPOLL_CTL_ADD);
    prefaceDue.emplace_back(now + options.prefaceTimeout, id);
    count([](AcceptStats& s) { ++s.accepted; });
  }

  // Makes room among the connections handed to gRPC for `c`, whose preface has just come: the
  // oldest that never started a call goes first, then the oldest with no call in flight. False
  // when every other one has a call in flight.
  bool roomFor(const Conn& c) {
    if (conns.size() - waiting <= options.maxConnections) return true;
    auto victim = conns.end();
    int rank = 3;
    for (auto it = conns.begin(); it != conns.end(); ++it) {  // oldest first
      if (&it->second == &c || !it->second.Prefaced()) continue;
      if (const int r = it->second.EvictionRank(); r < rank) {
        rank = r;
        victim = it;
        if (r == 1) break;
      }
    }
    if (victim == conns.end()) {
      count([](AcceptStats& s) { ++s.refused; });
      warnAtMostEvery(lastCapWarn, capWarnSince,
                      fmt::format("все {} соединений заняты вызовами, новое отклонено",
                                  options.maxConnections));
      return false;
    }
    count([](AcceptStats& s) { ++s.evicted; });
    close(victim, Why::kClosed);
    return true;
  }

  void expirePrefaces() {
    while (!prefaceDue.empty() && prefaceDue.front().first <= now) {
      const uint64_t id = prefaceDue.front().second;
      prefaceDue.pop_front();
      if (auto it = conns.find(id); it != conns.end() && !it->second.Prefaced())
        close(it, Why::kNoPreface);
    }
  }

  Why fromClient(Conn& c) {
    const ssize_t n = ::read(c.client, scratch.data(), scratch.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Why::kNone : Why::kClosed;
    if (n == 0) return Why::kClosed;
    Why why = Why::kNone;
    auto frame = [&](uint8_t type, uint8_t, uint32_t stream) {
      if (type == kHeaders && stream > c.lastClientStream) {
        c.lastClientStream = stream;
        c.everCalled = true;
        c.open.push_back(stream);
        if (c.open.size() > options.maxOpenStreams) why = Why::kFlood;
      } else if (type == kRstStream) {
        c.Ended(stream);
        if (now - c.resetWindow >= std::chrono::seconds(1)) {
          c.resetWindow = now;
          c.resets = 0;
        }
        if (++c.resets > options.maxResetsPerSecond) why = Why::kFlood;
        // Counted in tenths of a second, so that a burst at the start of a second cannot take the
        // whole second's share at once.
        if (now - resetWindow >= std::chrono::milliseconds(100)) {
          resetWindow = now;
          resets = 0;
        }
        // Past it, a connection of some standing that resets now and then (an application
        // giving up on a call) is spared; a young one, or one resetting in earnest, is not.
        if (++resets > std::max(1, options.maxServerResetsPerSecond / 10) &&
            (now - c.accepted < options.settled || c.resets > kSparedResets))
          why = Why::kFlood;
      }
    };
    size_t at = 0;
    if (!c.Prefaced()) {
      // The client's preface: the magic, then its SETTINGS, whose frame header is kept until the
      // connection is handed over.
      const size_t magic = std::min(kPreface.size() - c.magicGot, static_cast<size_t>(n));
      if (std::string_view(scratch.data(), magic) != kPreface.substr(c.magicGot, magic))
        return Why::kNoPreface;
      c.magicGot += magic;
      at = magic;
      const size_t header = std::min(c.first.size() - c.firstGot, static_cast<size_t>(n) - at);
      std::memcpy(c.first.data() + c.firstGot, scratch.data() + at, header);
      c.firstGot += header;
      at += header;
      if (!c.Prefaced()) return Why::kNone;
      if (c.first[3] != kSettings) return Why::kNoPreface;
      --waiting;
      if (!roomFor(c) || !connectServer(c)) return Why::kClosed;
      parse(c.up, c.first.data(), c.first.size(), frame);
      if (Why w = forward(c, c.up, c.inner, kPreface.data(), kPreface.size()); w != Why::kNone)
        return w;
      if (Why w = forward(c, c.up, c.inner, reinterpret_cast<const char*>(c.first.data()),
                          c.first.size());
          w != Why::kNone)
        return w;
    }
    parse(c.up, reinterpret_cast<const uint8_t*>(scratch.data()) + at, n - at, frame);
    // Cut off before gRPC sees the frames that crossed the bound.
    if (why != Why::kNone) return why;
    return forward(c, c.up, c.inner, scratch.data() + at, n - at);
  }

  Why fromServer(Conn& c) {
    const ssize_t n = ::read(c.inner, scratch.data(), scratch.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Why::kNone : Why::kClosed;
    if (n == 0) return Why::kClosed;  // gRPC has let the connection go
    parse(c.down, reinterpret_cast<const uint8_t*>(scratch.data()), n,
          [&](uint8_t type, uint8_t flags, uint32_t stream) {
            if (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream)))
              c.Ended(stream);
          });
    return forward(c, c.down, c.client, scratch.data(), n);
  }

  bool connectServer(Conn& c) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      warnAtMostEvery(lastAcceptWarn, acceptWarnSince,
                      fmt::format("не удалось принять соединение: {}", std::strerror(errno)));
      return false;
    }
    // The pair's buffers count towards the agent's memory like its own: kept small, so a client
    // that never reads its answers holds little of it.
    const int bufferBytes = kPairBufferBytes;
    for (int fd : pair)
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    c.inner = pair[0];
    c.innerEvents = EPOLLIN;
    watch(c.inner, TagOf(c.id, true), EPOLLIN, EPOLL_CTL_ADD);
    handOff(pair[1]);
    count([](AcceptStats& s) { ++s.handedOver; });
    return true;
  }

  // Reads the frame headers in `n` bytes of one direction; `frame(type, flags, stream)` for each.
  template <class F>
  static void parse(Direction& d, const uint8_t* p, size_t n, F&& frame) {
    while (n > 0) {
      if (d.skip > 0) {
        const size_t k = std::min<size_t>(d.skip, n);
        d.skip -= static_cast<uint32_t>(k);
        p += k;
        n -= k;
        continue;
      }
      const size_t k = std::min<size_t>(d.header.size() - d.headerLen, n);
      std::memcpy(d.header.data() + d.headerLen, p, k);
      d.headerLen += static_cast<uint8_t>(k);
      p += k;
      n -= k;
      if (d.headerLen < d.header.size()) break;
      const auto& h = d.header;
      d.skip = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
      const uint32_t stream =
          ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      d.headerLen = 0;
      frame(h[3], h[4], stream);
    }
  }

  // Writes what the destination takes now; the rest waits, and its source is not read meanwhile.
  Why forward(Conn&, Direction& d, int to, const char* data, size_t n) {
    size_t done = 0;
    if (!d.Blocked()) {
      while (done < n) {
        const ssize_t w = ::send(to, data + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
          done += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return Why::kClosed;
      }
    }
    if (done < n) {
      if (!d.Blocked()) {
        d.pending.clear();
        d.pendingAt = 0;
      }
      d.pending.insert(d.pending.end(), data + done, data + n);
    }
    return Why::kNone;
  }

  Why flush(Conn&, Direction& d, int to) {
    while (d.Blocked()) {
      const ssize_t w = ::send(to, d.pending.data() + d.pendingAt, d.pending.size() - d.pendingAt,
                               MSG_NOSIGNAL);
      if (w > 0) {
        d.pendingAt += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Why::kNone;
      return Why::kClosed;
    }
    // Drained: the buffer goes, so an idle connection holds none.
    std::vector<char>().swap(d.pending);
    d.pendingAt = 0;
    return Why::kNone;
  }

  void arm(Conn& c) {
    const uint32_t clientWant =
        (c.up.Blocked() ? 0u : uint32_t{EPOLLIN}) | (c.down.Blocked() ? uint32_t{EPOLLOUT} : 0u);
    if (clientWant != c.clientEvents) {
      c.clientEvents = clientWant;
      watch(c.client, TagOf(c.id, false), clientWant, EPOLL_CTL_MOD);
    }
    if (c.inner < 0) return;
    const uint32_t innerWant =
        (c.down.Blocked() ? 0u : uint32_t{EPOLLIN}) | (c.up.Blocked() ? uint32_t{EPOLLOUT} : 0u);
    if (innerWant != c.innerEvents) {
      c.innerEvents = innerWant;
      watch(c.inner, TagOf(c.id, true), innerWant, EPOLL_CTL_MOD);
    }
  }

  static void closeFds(Conn& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.inner >= 0) ::close(c.inner);  // gRPC reads the end and drops the connection's calls
    c.client = c.inner = -1;
  }

  void close(std::map<uint64_t, Conn>::iterator it, Why why) {
    Conn gone = std::move(it->second);
    conns.erase(it);
    if (!gone.Prefaced()) --waiting;
    // Counted before the peer can see the close.
    count([&](AcceptStats& s) {
      if (why == Why::kNoPreface) ++s.noPreface;
      if (why == Why::kFlood) ++s.resetFlood;
    });
    closeFds(gone);
    if (why == Why::kFlood)
      warnAtMostEvery(lastFloodWarn, floodWarnSince,
                      "соединение закрыто: потоки сбрасываются или открываются слишком часто");
  }

  std::map<uint64_t, Conn> conns;  // in the order they were accepted
  size_t waiting = 0;              // of them, those whose preface has not come
  std::deque<std::pair<Clock::time_point, uint64_t>> prefaceDue;
  uint64_t nextId = 1;
  Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> pausedUntil;
  Duration backoff;
  Clock::time_point resetWindow{};  // all connections' resets in the current second
  int resets = 0;
  Clock::time_point lastAcceptWarn{}, lastCapWarn{}, lastFloodWarn{};
  uint64_t acceptWarnSince = 0, capWarnSince = 0, floodWarnSince = 0;
  // One read's worth: at most this much waits per direction of a connection whose destination is
  // not taking it.
  std::array<char, 32 * 1024> scratch{};

  mutable std::mutex statsMu;
  AcceptStats stats;
  std::condition_variable listenerCv;
  bool listenerClosed = false;
};

namespace {

// The bounds within the process's descriptor limit: a sixteenth of it for connections handed to
// gRPC (three descriptors each), an eighth for those waiting for their preface (one each), so both
// servers together take at most five eighths of it and the rest of the agent keeps room.
AcceptOptions WithinDescriptorLimit(AcceptOptions options, const Logger& log) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return options;
  const size_t limit = static_cast<size_t>(lim.rlim_cur);
  const size_t connections = std::min(options.maxConnections, std::max<size_t>(4, limit / 16));
  const size_t waiting = std::min(options.maxWaiting, std::max<size_t>(8, limit / 8));
  if (connections < options.maxConnections || waiting < options.maxWaiting)
    log.Warn().Msgf(
        "Сервер {}: лимит дескрипторов {}: соединений не более {}, ожидающих начала не более {}",
        options.name, limit, connections, waiting);
  options.maxConnections = connections;
  options.maxWaiting = waiting;
  return options;
}

}  // namespace

AcceptLoop::AcceptLoop(AcceptOptions options, const Logger& log)
    : options_(std::move(options)), log_(log) {}

AcceptLoop::~AcceptLoop() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool AcceptLoop::Listen(std::string_view host, int port) {
  auto socket = BindSocket(std::string(host), port, SOCK_NONBLOCK);
  if (!socket || socket->fd < 0) return false;
  const int fd = socket->fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::listen(fd, options_.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return false;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = fd;
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

bool AcceptLoop::Start(std::function<void(int fd)> handOff) {
  if (loop_ || listenFd_ < 0) return false;
  loop_ = std::make_unique<Loop>(WithinDescriptorLimit(options_, log_), log_, listenFd_,
                                 std::move(handOff));
  listenFd_ = -1;  // the loop's now
  if (!loop_->Ready()) {
    loop_.reset();
    return false;
  }
  thread_ = std::thread([this] {
    // A port that silently stopped accepting is what this loop is for: a fault here ends the
    // agent, and the service manager starts it again.
    RunGuarded(log_, /*fatal=*/true, [this] { loop_->Run(); });
    loop_->Finish();
  });
  return true;
}

void AcceptLoop::StopAccepting() {
  if (!loop_) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  loop_->stopAccepting = true;
  loop_->Wake();
  if (thread_.joinable()) loop_->WaitListenerClosed();
}

void AcceptLoop::Stop() {
  if (!loop_) return;
  loop_->stopping = true;
  loop_->Wake();
  if (thread_.joinable()) thread_.join();
  loop_.reset();
}

AcceptStats AcceptLoop::Stats() const { return loop_ ? loop_->Snapshot() : AcceptStats{}; }

}  // namespace zel::local_server
