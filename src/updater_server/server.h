#pragma once

// The updater server: the gRPC link with the separate updater program on this device. It tells
// the updater who and where the agent is, hands it the platform connection settings for
// over-the-air updates and echoes its keep-alive pings; the rest of the contract answers
// UNIMPLEMENTED.
//
//   auto server = updater_server::NewServer(stop, eb, cnf, log);
//   server->Start();  // returns after the stop signal, once the server has stopped

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "bus/event_bus.h"
#include "config/config.h"
#include "foundation/duration.h"
#include "log/logger.h"
#include "foundation/record.h"
#include "foundation/retry.h"
#include "os/system.h"
#include "foundation/wait_group.h"
#include "local_server/local_server.h"
#include "proto/updater_agent.grpc.pb.h"

namespace zel::updater_server {

using namespace std::chrono_literals;

using local_server::KeepAlive;

// Every wait of the updater server; tests shrink them.
struct Timings {
  Duration call = 3s;  // each parameter read from the store
  // At stop, calls still running may finish within this; then they are cancelled.
  Duration stopGrace = 5s;
  // The wait before listen attempt n while the port is taken.
  std::function<Duration(int)> retryDelay = RetryTimeout;
};

struct ServerOptions {
  // Only programs on this device are served unless the host says otherwise.
  std::string host = "127.0.0.1";
  // The port; the settings' updater port when absent. 0: any free port (tests).
  std::optional<int> port{};
  // Unary calls handled at once; a call beyond them is refused with RESOURCE_EXHAUSTED instead
  // of growing the process without bound. Ping streams hold no thread.
  int maxCalls = 16;
  KeepAlive keepAlive{};
  Timings timings{};
  // Where the agent's executable lies; tests replace it to reach the failure path.
  std::function<Result<std::string>()> executablePath = GetExecutablePath;
};

inline constexpr std::string_view kAgentName = "zel-agent";

class Server final {
 public:
  Server(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf, const Logger& log,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the stop signal. A port another program holds is retried until the stop; any
  // other listen failure is logged at error level and the server stays down.
  void Start();
  // Start with the listen failure returned instead of logged: "Ошибка настройки grpc-сервера: …".
  Status Serve();

  // The port being served; 0 until the server listens.
  int Port() const { return port_.load(); }

  grpc::Status GetAgentInfo(grpc::ServerContext* context, const google::protobuf::Empty* request,
                            updater_agent::SoftwareInfo* reply);
  grpc::Status GetOTAConnectionSettings(grpc::ServerContext* context,
                                        const google::protobuf::Empty* request,
                                        updater_agent::OTAConnectionSettings* reply);

 private:
  // One stored parameter through the state keeper.
  Result<Json> getParamFromStorage(const std::string& name);
  // A stored parameter that must be non-empty text; FAILED_PRECONDITION otherwise.
  std::expected<std::string, grpc::Status> requiredParam(const std::string& name);

  // Every method of the contract, each driven to its handler or refused by name (the generated
  // default would answer with an empty message).
  void serveMethods(local_server::LocalServer& server);

  bus::EventBus& eb_;
  config::IConfig& cnf_;
  const Logger& log_;
  ServerOptions options_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> link_;
  std::atomic<int> port_{0};

  using PingStream =
      local_server::EchoStream<updater_agent::PingMessage, updater_agent::PingMessage>;
  // Ping streams never end by themselves; the stop cancels them so the server can stop.
  local_server::OpenStreams streams_;
  local_server::StreamLines lines_;
  const PingStream::Handling ping_;
  // Runs the calls that wait for the store; declared after what they use, so it is joined first.
  bus::Executor work_;
  updater_agent::UpdateService::AsyncService service_;
};

std::unique_ptr<Server> NewServer(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf,
                                  const Logger& log, ServerOptions options = {});

// The service core's component: the wait-group lines around an updater server on the listening
// host that runs until the stop signal.
void RunUpdaterServer(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf,
                      const Logger& log, WaitGroup& waitGroup);

}  // namespace zel::updater_server
