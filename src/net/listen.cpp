/*
 * Binds TCP sockets to learn whether a port is free, and builds a waiting listen loop on that
 * answer. ListenWithRetry first asks PortTaken, which binds a throwaway socket through BindSocket
 * and closes it again, and only then calls the caller's listen function. No state is kept between
 * calls, so each attempt looks up the host and probes the port afresh.
 */
#include "net/listen.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/retry.h"

namespace zel {

std::string ListenHost() {
  const char* host = std::getenv("ZELA_LISTEN_HOST");
  return host && *host ? std::string(host) : std::string("127.0.0.1");
}

std::string ListenAddress(std::string_view host, int port) {
  // A colon in the host marks an IPv6 literal: "::1" with port 80 gives "[::1]:80", while "[::1]"
  // already has its brackets and takes the plain form below.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<BoundSocket> BindSocket(std::string host, int port, int flags) {
  // getaddrinfo takes an IPv6 literal without brackets, so "[::1]" is looked up as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // With AI_PASSIVE a null host yields the wildcard address, so an empty host binds on every
  // interface.
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0)
    return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  // Made only after the lookup succeeded, so the guard holds a real list; it frees it on each
  // return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | flags, found->ai_protocol);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // best effort, as gRPC's
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A refused bind is a value and not an error, which lets PortTaken tell EADDRINUSE from the
    // rest.
    return BoundSocket{.fd = -1, .bindErrno = err};
  }
  return BoundSocket{.fd = fd};
}

Result<bool> PortTaken(std::string host, int port) {
  auto bound = BindSocket(std::move(host), port);
  if (!bound) return std::unexpected(bound.error());
  if (bound->fd >= 0) {
    ::close(bound->fd);
    return false;
  }
  if (bound->bindErrno == EADDRINUSE) return true;
  return Fail(fmt::format("bind: {}", std::strerror(bound->bindErrno)));
}

Result<bool> ListenWithRetry(std::stop_token stop, const Logger& log, std::string_view host,
                             int port, const std::function<bool()>& listen,
                             const std::function<Duration(int)>& retryDelay) {
  const std::string address = ListenAddress(host, port);
  for (int attempt = 1;; ++attempt) {
    const Duration delay = retryDelay(attempt);
    auto taken = PortTaken(std::string(host), port);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) {
      // The probe's socket is closed by now, so it can't stand in the way of the real listen.
      if (listen()) return true;
      // Someone may have taken the port between the probe and the real listen.
      auto again = PortTaken(std::string(host), port);
      // The port is free and yet listening failed, so the cause lies elsewhere and waiting would
      // not cure it. If the port is taken now, control falls through to the warning and the wait.
      if (!again || !*again) return Fail(fmt::format("не удалось открыть порт {}", address));
    }
    log.Warn().Msgf("Порт {} занят. Попытка {} через {}...", address, attempt, delay);
    if (!SleepFor(stop, delay)) return false;
  }
}

}  // namespace zel
