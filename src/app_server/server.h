#pragma once

// The application server: the four gRPC services for the business applications on this device on
// one port, and the delivery of platform configurations down the applications' task streams.
//
//   app_server::Server server(eb, log, {.host = app_server::ListenHost(), .port = 5050});
//   server.Start(stop);  // returns after the stop signal, once the server has stopped

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/authorization_handler.h"
#include "app_server/handler_env.h"
#include "app_server/monitoring_handler.h"
#include "app_server/session_handler.h"
#include "app_server/session_helpers.h"
#include "app_server/session_registry.h"
#include "app_server/task_handler.h"
#include "bus/event_bus.h"
#include "bus/records.h"
#include "net/listen.h"
#include "log/logger.h"
#include "foundation/tokens.h"
#include "foundation/wait_group.h"
#include "local_server/local_server.h"

namespace zel::app_server {

struct ServerOptions {
  // Only programs on this device are served unless the host says otherwise.
  std::string host = "127.0.0.1";
  int port = 5050;  // 0: any free port (tests)
  // Unary calls handled at once, each on a worker of its own while it waits (the store, the
  // platform); a call beyond them is refused with RESOURCE_EXHAUSTED instead of growing the
  // process without bound. Streams hold no thread.
  int maxCalls = 64;
  // Workers for what streams wait on (the store, a full queue), at most this many at once; apart
  // from those of the calls, so that a flood of calls never holds up the streams' work.
  size_t streamWorkers = 16;
  // Threads that take calls and stream events from gRPC and hand them on.
  int queueThreads = 2;
  local_server::KeepAlive keepAlive{};
  Timings timings{};
  // Sources of new ids; tests replace them to reach the failure paths.
  std::function<Result<std::string>()> newSessionToken = GenerateSessionToken;
  std::function<Result<std::string>()> newInstanceId = GenerateBase36Token;
};

// The listening host and address, shared with the updater server.
using zel::ListenAddress;
using zel::ListenHost;

class Server {
 public:
  Server(bus::EventBus& eb, const Logger& log, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the stop signal; a listen failure other than a taken port ends the process.
  void Start(std::stop_token stop);
  // Start with the fatal failure returned instead: "Ошибка настройки grpc-сервера: …". Returns
  // after the stop signal, once every call and stream has ended.
  Status Serve(std::stop_token stop);

  // The port being served; 0 until the server listens.
  int Port() const { return port_.load(); }
  SessionRegistry& Registry() { return registry_; }

  // Delivers a platform configuration to the open task streams of its application.
  void handleConfigSend(const bus::Config& config);

 private:
  void serveMethods(local_server::LocalServer& server);
  void subscribe();
  void reportDelivery(const bus::Config& config, bus::TaskState state, std::string_view error = {});

  bus::EventBus& eb_;
  const Logger& log_;
  ServerOptions options_;
  std::stop_source stop_;
  local_server::OpenStreams streams_;
  local_server::StreamLines lines_;
  // A stream's last work may still be queued when the server has stopped: the destructor lets the
  // executor run it and join its threads before anything the work uses goes.
  std::unique_ptr<bus::Executor> work_;
  // The unary calls' handlers, at most `maxCalls` at once.
  std::unique_ptr<bus::Executor> calls_;
  HandlerEnv env_;
  SessionRegistry registry_;
  AuthorizationHandler authHandler_;
  TaskHandler taskHandler_;
  SessionHandler sessionHandler_;
  MonitoringHandler monitorHandler_;
  software_agent::AuthorizationService::AsyncService authService_;
  software_agent::TaskService::AsyncService taskService_;
  software_agent::SessionService::AsyncService sessionService_;
  software_agent::MonitoringService::AsyncService monitorService_;
  std::atomic<int> port_{0};
  // Declared last: dropped first, so no delivery runs on a server being destroyed.
  std::vector<bus::Subscription> subs_;
};

// The service core's component: the wait-group lines around a server on `port` that runs until
// the stop signal.
void RunAppServer(std::stop_token stop, bus::EventBus& eb, const Logger& log, WaitGroup& waitGroup,
                  int port);

}  // namespace zel::app_server
