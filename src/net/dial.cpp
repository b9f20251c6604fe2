/*
 * Opens TCP connections under a stop token, a connect time-out and an optional overall deadline.
 * Dial sends an address literal straight to DialOne; another host first goes through Resolve,
 * which runs the resolver on a detached thread, and the addresses are then tried in order until
 * one connects. Lookups share a process-wide count that limits how many run at once. DialOne
 * connects without blocking and polls the socket beside a StopWaker, whose descriptor turns a stop
 * request into something poll can see.
 */
#include "net/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/mutex.h"
#include "foundation/retry.h"

namespace zel::net {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// AI_NUMERICHOST makes getaddrinfo parse the text only, so this never touches the network and
// cannot block on DNS.
bool IsIpLiteral(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

using Clock = std::chrono::steady_clock;
using Addresses = Result<std::vector<std::string>>;

// Waits on `cv` until `done`, the stop or the deadline: false unless `done`.
template <class Pred>
bool WaitFor(std::condition_variable_any& cv, UniqueLock& lock, std::stop_token stop,
             std::optional<Clock::time_point> deadline, Pred done) {
  // The predicate is what gets returned, so a condition that already holds wins over a stop or a
  // passed deadline.
  if (deadline) return cv.wait_until(lock, stop, *deadline, done);
  return cv.wait(lock, stop, done);
}

// The lookups in flight in the process. Never destroyed: an abandoned lookup may end while the
// process's statics are torn down.
struct LookupSlots {
  Mutex mu;
  std::condition_variable_any cv;
  // Counts lookup threads that have not finished, including those whose caller gave up. Abandoned
  // lookups therefore still use up the limit, which keeps stuck threads from piling up.
  int inFlight ZEL_GUARDED_BY(mu) = 0;
};
LookupSlots& Slots() {
  static auto* slots = new LookupSlots;
  return *slots;
}

// What a lookup's thread and its caller share; the last of the two to let go frees it.
struct PendingLookup {
  // Guards the result between the lookup thread, which writes it once, and the caller, which waits
  // for it.
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<Addresses> result ZEL_GUARDED_BY(mu);
};

// Runs the resolver on a thread of its own and waits for its answer, the stop or the deadline.
// The thread is detached: nothing can end a getaddrinfo early, and a stop must not wait for it.
// It holds its own copies of the resolver and the host and only touches the shared state and
// the never-destroyed slots.
Addresses Resolve(std::stop_token stop, std::optional<Clock::time_point> deadline,
                  const Resolver& resolver, const std::string& host) {
  // Explains a wait that failed. When a stop and the deadline coincide, the stop is the one
  // reported.
  auto ended = [&] {
    return stop.stop_requested() ? Fail(ErrStopped())
                                 : Fail(fmt::format("lookup {}: i/o timeout", host));
  };
  LookupSlots& slots = Slots();
  {
    UniqueLock lock(slots.mu);
    if (!WaitFor(slots.cv, lock, stop, deadline,
                 [&]() ZEL_REQUIRES(slots.mu) { return slots.inFlight < kMaxLookups; }))
      return ended();
    // Taken before the thread exists, under the same lock as the test, so two callers cannot both
    // claim the last slot. From here on each path must give it back exactly once: the thread when
    // it ends, or the catch below if it never started.
    ++slots.inFlight;
  }
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, resolver, host] {
      Addresses r;
      // An exception that leaves a thread's function terminates the process, so a resolver's
      // std::exception becomes an ordinary lookup error.
      try {
        r = resolver(host);
      } catch (const std::exception& e) {
        r = Fail(fmt::format("lookup {}: {}", host, e.what()));
      }
      {
        MutexLock lock(pending->mu);
        pending->result = std::move(r);
      }
      // The thread's own reference keeps the condition variable alive here even if the caller has
      // already left.
      pending->cv.notify_all();
      // The slot is released only after the resolver has returned, whether or not anybody still
      // wants the answer.
      LookupSlots& slots = Slots();
      {
        MutexLock lock(slots.mu);
        --slots.inFlight;
      }
      slots.cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      MutexLock lock(slots.mu);
      --slots.inFlight;
    }
    slots.cv.notify_all();
    return Fail(fmt::format("lookup {}: {}", host, e.what()));
  }
  // Declared after `pending`, so the mutex is unlocked before this function drops its share of the
  // state that contains it.
  UniqueLock lock(pending->mu);
  if (!WaitFor(pending->cv, lock, stop, deadline,
               [&]() ZEL_REQUIRES(pending->mu) { return pending->result.has_value(); }))
    return ended();
  return std::move(*pending->result);
}

// One connection attempt to an address literal within `timeout`.
Result<Connection> DialOne(std::stop_token stop, const std::string& ip, int port, Duration timeout,
                    const Logger* trace) {
  const std::string addr = JoinHostPort(ip, port);
  if (trace) trace->Debug().Msgf("Dial start: {} {}", "tcp", addr);
  // Every return goes through here, so that a traced start is matched by a traced end.
  auto done = [&](Result<Connection> r) {
    if (trace)
      trace->Debug().Msgf("Dial done: {} {} err={}", "tcp", addr,
                          r ? std::string() : r.error().Text());
    return r;
  };
  // Lower-cases the first letter of the system's text so that it reads on within the message, as
  // in "connect: connection refused".
  auto fail = [&](std::string_view op, int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return done(Fail(fmt::format("dial tcp {}: {}: {}", addr, op, text)));
  };

  addrinfo hints{};
  // Both host and port must be numeric, so this call does no lookup and cannot outlast the
  // time-out.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(ip.c_str(), service.c_str(), &hints, &raw); rc != 0)
    return done(Fail(fmt::format("dial tcp {}: {}", addr, ::gai_strerror(rc))));
  std::unique_ptr<addrinfo, AddrInfoFree> res(raw);

  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  // For failures once the socket is open. The error number arrives as an argument, read before
  // close can overwrite errno.
  auto closeFail = [&](std::string_view op, int err) {
    ::close(fd);
    return fail(op, err);
  };
  // Keep-alive probes find a peer that vanished without a word (a dropped route, a rebooted
  // router) on a connection that is otherwise only waiting for the answer.
  const int on = 1, idle = 60, interval = 60;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
    return closeFail("setsockopt", errno);
  // On a non-blocking socket EINPROGRESS means the handshake has begun; its outcome is read from
  // SO_ERROR below.
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS)
    return closeFail("connect", errno);

  StopWaker waker(stop);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked at the top of each turn, so a wake from the StopWaker, which leaves the socket's
    // revents empty, comes round to here.
    if (stop.stop_requested()) {
      ::close(fd);
      return done(Fail(ErrStopped()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A zero time-out, as Dial passes once its deadline is gone, ends here before the first poll.
    if (left.count() <= 0) {
      ::close(fd);
      return done(Fail(fmt::format("dial tcp {}: i/o timeout", addr)));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {waker.Fd(), POLLIN, 0}};
    // One millisecond is added because the cast rounds down, and a poll that woke just short of
    // the deadline would go round again. The wait is capped at a second: 250 ms left polls for
    // 251, 3000 for 1000. If the eventfd could not be made, only the socket is polled and the cap
    // bounds how late a stop is noticed.
    const int n = ::poll(fds, waker.Fd() >= 0 ? 2 : 1,
                         static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (n < 0 && errno != EINTR) return closeFail("poll", errno);
    // Any event counts, errors included, so a refused connection leaves the loop as well.
    if (n > 0 && fds[0].revents) break;
  }
  // Writability shows only that the attempt has ended; SO_ERROR tells whether it succeeded.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return closeFail("connect", errno);
  if (soErr != 0) return closeFail("connect", soErr);
  // The descriptor is left open and passes to the caller with the address that answered.
  return done(Connection{fd, ip});
}

}  // namespace

// Wake copies the descriptor's number, so fd_ must be initialised before cb_. A token that is
// already stopped fires the callback during construction.
StopWaker::StopWaker(std::stop_token stop)
    : fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, cb_(std::move(stop), Wake{fd_.fd}) {}

StopWaker::OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

// An eventfd takes writes of eight bytes and stays readable until it is read, so a stop that comes
// before poll starts is not lost. A callback has nowhere to report a failed write, so the result
// is dropped.
void StopWaker::Wake::operator()() const noexcept {
  const uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

std::string JoinHostPort(const std::string& host, int port) {
  // A colon in the host marks an IPv6 literal; brackets keep its colons apart from the one before
  // the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids an entry per type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw); rc != 0)
    return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, AddrInfoFree> res(raw);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (addrinfo* a = res.get(); a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // An entry that cannot be written as text is skipped, so the list can come back empty; Dial
    // turns that into an error.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    // Drops repeats but keeps the system's order, which is the order Dial tries.
    if (seen.insert(text).second) out.emplace_back(text);
  }
  return out;
}

Result<Connection> Dial(std::stop_token stop, const std::string& host, int port,
                        Duration connectTimeout, const Resolver& resolver, const Logger* trace,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Each address gets the connect time-out, or what is left of the deadline when that is less.
  auto timeout = [&] {
    if (!deadline) return connectTimeout;
    // With a 3 s connect time-out and 2 s left, the attempt gets 2 s; past the deadline it gets
    // zero, not a negative time. The connect time-out must not be negative, as clamp needs its
    // bounds in order.
    return std::clamp<Duration>(*deadline - Clock::now(), Duration::zero(), connectTimeout);
  };
  if (IsIpLiteral(host)) return DialOne(stop, host, port, timeout(), trace);

  if (trace) trace->Debug().Msgf("DNS start: {}", host);
  // The connect time-out does not apply to the lookup: without a deadline it lasts until the
  // resolver answers or a stop comes.
  auto addrs = Resolve(stop, deadline, resolver, host);
  if (trace)
    trace->Debug().Msgf("DNS done: addrs=[{}] err={}", addrs ? fmt::format("{}", fmt::join(*addrs, " ")) : "",
                   addrs ? std::string() : addrs.error().Text());
  if (!addrs) return Fail(addrs.error());
  if (addrs->empty()) return Fail(fmt::format("lookup {}: no addresses", host));

  std::optional<Error> last;
  for (const auto& ip : *addrs) {
    // The first address is tried even when the deadline has passed, so `last` is set whenever the
    // loop ends without a connection.
    if (last && deadline && Clock::now() >= *deadline) break;
    auto fd = DialOne(stop, ip, port, timeout(), trace);
    if (fd) return fd;
    // A stop ends the whole dial instead of moving on to the next address. A connection made just
    // before it is still returned above.
    if (stop.stop_requested()) return Fail(ErrStopped());
    last = fd.error();
  }
  return Fail(*last);
}

}  // namespace zel::net
