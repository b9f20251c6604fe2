#pragma once

#include <stop_token>
#include <string>

#include "net/dial.h"
#include "platform/rest/client.h"

namespace zel::platform::rest {

using net::Connection;
using net::JoinHostPort;

// Opens a TCP connection to host:port the transport's way: each address tried with the
// connect time-out of `timings`, all of it within the deadline, every step traced at debug level.
inline Result<Connection> Dial(std::stop_token stop, const std::string& host, int port,
                               const Timings& timings, const Resolver& resolver,
                               const Logger& log,
                               std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  return net::Dial(std::move(stop), host, port, timings.connectTimeout, resolver, &log, deadline);
}

}  // namespace zel::platform::rest
