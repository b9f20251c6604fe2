#pragma once

// Where the agent's local servers listen, and their listen loop that waits out a port another
// program holds.
//
//   auto listening = ListenWithRetry(stop, log, host, port, [&] { return tryToListen(); },
//                                    RetryTimeout);
//   if (!listening) ...  // a failure other than a taken port
//   if (!*listening) ... // the stop signal came first

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"

namespace zel {

// The listening host: "ZELA_LISTEN_HOST", or 127.0.0.1 when it is unset or empty.
std::string ListenHost();

// "host:port", an IPv6 host in brackets.
std::string ListenAddress(std::string_view host, int port);

// A TCP socket bound to host:port (the host may be given in brackets; port 0 takes a free one),
// with the address-reuse setting gRPC uses: a port can be taken again at once after a restart,
// never shared. `flags` go to socket() beside SOCK_CLOEXEC (SOCK_NONBLOCK, say). The error keeps
// the failing call's errno in `bindErrno` when bind() itself failed.
struct BoundSocket {
  int fd = -1;
  int bindErrno = 0;
};
Result<BoundSocket> BindSocket(std::string host, int port, int flags = 0);

// Whether another socket holds the port on the host (which may be given in brackets). Asked with
// a plain socket and the address-reuse setting gRPC uses, because gRPC's builder only says that
// listening failed, not why.
Result<bool> PortTaken(std::string host, int port);

// Calls `listen` (one attempt; true when listening) until it succeeds. While another socket holds
// the port, warns "Порт <address> занят. Попытка <n> через <delay>..." and waits retryDelay(n) for
// n = 1, 2, ... or until the stop signal. True once listening, false when the stop came first;
// any other failure is returned as the error.
Result<bool> ListenWithRetry(std::stop_token stop, const Logger& log, std::string_view host,
                             int port, const std::function<bool()>& listen,
                             const std::function<Duration(int)>& retryDelay);

}  // namespace zel
