#pragma once

#include <stop_token>
#include <string>

#include "foundation/error.h"
#include "foundation/logger.h"
#include "platform/rest/client.h"

namespace zel::platform::rest {

// A connected socket (the caller owns it) and the address literal it reached.
struct Connection {
  int fd = -1;
  std::string ip;
};

// Opens a TCP connection to host:port the agent's own way: an IP literal is dialled directly, a
// name is resolved and its addresses tried strictly one after the other, each with its own
// time-out; every step is traced at debug level.
// The stop signal ends a resolution's aftermath or a pending connect at once with ErrStopped.
Result<Connection> Dial(std::stop_token stop, const std::string& host, int port, const Timings& timings,
                 const Resolver& resolver, const Logger& log);

// "1.2.3.4:443" or "[::1]:443".
std::string JoinHostPort(const std::string& host, int port);

}  // namespace zel::platform::rest
