#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "bus/event_bus.h"
#include "bus/executor.h"
#include "foundation/duration.h"
#include "log/logger.h"
#include "foundation/retry.h"
#include "local_server/local_server.h"

namespace zel::app_server {

using namespace std::chrono_literals;

// Every wait of the application server; tests shrink them.
struct Timings {
  Duration call = 3s;  // each bus call: the store, the platform
  Duration push = 5s;  // a task request waiting for room in a stream's queue
  // At stop, running calls may finish within this; then they are cancelled.
  Duration stopGrace = 5s;
  // The wait before listen attempt n while the port is taken.
  std::function<Duration(int)> retryDelay = RetryTimeout;
};

template <class T>
using GrpcResult = std::expected<T, grpc::Status>;

// What the four handlers share: the bus, the logger, the stop signal, the timings, the workers
// that do the streams' waiting (a stream's own reactions must never block), the open streams the
// stop ends, and the limit on the lines every stream logs.
struct HandlerEnv {
  bus::EventBus& eb;
  const Logger& log;
  std::stop_token stop;
  Timings timings;
  bus::Executor& work;
  local_server::OpenStreams& streams;
  local_server::StreamLines& lines;

  // A request/answer call on the bus with the common time-out; a stop ends it at once.
  template <class Req, class Resp>
  Result<Resp> Call(const bus::Topic<Req>& request, const bus::Topic<Resp>& response,
                    Req value) const {
    return bus::CallWithResponse(
        eb, request, response, [&](std::string) { return value; }, timings.call, stop);
  }
};

}  // namespace zel::app_server
