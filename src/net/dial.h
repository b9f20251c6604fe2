#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"

namespace zel::net {

// Turns a host name into addresses, in the order they should be tried. It runs on a thread of
// its own, which a stop or a deadline abandons (a system lookup cannot be cut short): a resolver
// must own whatever it uses, since it may still run after its caller has gone.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
// The system resolver (hosts file and DNS as configured), IPv4 and IPv6, duplicates removed.
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// A connected non-blocking socket (the caller owns it) and the address literal it reached.
struct Connection {
  int fd = -1;
  std::string ip;
};

// Opens a TCP connection to host:port: an IP literal is dialled directly, a name is resolved and
// its addresses tried strictly one after the other, each with its own time-out. With a trace
// logger every step is written at debug level. The stop signal ends the lookup or a pending
// connect at once with ErrStopped; the deadline, when set, bounds the whole of it (lookup and
// every address) with an "i/o timeout". At most kMaxLookups lookups run at a time in the
// process, abandoned ones included; another waits for its turn within its stop and deadline.
Result<Connection> Dial(std::stop_token stop, const std::string& host, int port,
                        Duration connectTimeout, const Resolver& resolver, const Logger* trace,
                        std::optional<std::chrono::steady_clock::time_point> deadline = {});
inline constexpr int kMaxLookups = 4;

// "1.2.3.4:443" or "[::1]:443".
std::string JoinHostPort(const std::string& host, int port);

// An eventfd that becomes readable when the stop signal fires, so that poll() wakes at once.
// Fd() is -1 when no eventfd could be made; the caller then polls in short steps.
class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop);
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;
  int Fd() const { return fd_.fd; }

 private:
  struct OwnedFd {
    int fd;
    ~OwnedFd();
  };
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  OwnedFd fd_;  // outlives the callback: members die in reverse order
  std::stop_callback<Wake> cb_;
};

}  // namespace zel::net
