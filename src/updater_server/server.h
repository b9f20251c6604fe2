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
#include "foundation/logger.h"
#include "foundation/record.h"
#include "foundation/retry.h"
#include "foundation/system.h"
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
  // Threads gRPC may run for unary calls; a call beyond them is refused with RESOURCE_EXHAUSTED
  // instead of growing the process without bound. Ping streams hold no thread.
  int maxThreads = 16;
  KeepAlive keepAlive{};
  Timings timings{};
  // Where the agent's executable lies; tests replace it to reach the failure path.
  std::function<Result<std::string>()> executablePath = GetExecutablePath;
};

inline constexpr std::string_view kAgentName = "zel-agent";

class Server final
    : public updater_agent::UpdateService::WithCallbackMethod_Ping<
          updater_agent::UpdateService::Service> {
 public:
  Server(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf, const Logger& log,
         ServerOptions options = {});
  ~Server() override;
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
                            updater_agent::SoftwareInfo* reply) override;
  grpc::Status GetOTAConnectionSettings(grpc::ServerContext* context,
                                        const google::protobuf::Empty* request,
                                        updater_agent::OTAConnectionSettings* reply) override;
  grpc::ServerBidiReactor<updater_agent::PingMessage, updater_agent::PingMessage>* Ping(
      grpc::CallbackServerContext* context) override;

  // The rest of the contract is not served; each says so by name (the generated default
  // answers with an empty message).
  grpc::Status SendUpdaterInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<google::protobuf::Empty, updater_agent::SoftwareInfo>* stream)
      override;
  grpc::Status SubscribeToDownloadUpdateRequests(
      grpc::ServerContext* context, const google::protobuf::Empty* request,
      grpc::ServerWriter<updater_agent::DownloadUpdateRequest>* writer) override;
  grpc::Status SubscribeToStartUpdateRequests(
      grpc::ServerContext* context, const google::protobuf::Empty* request,
      grpc::ServerWriter<updater_agent::StartUpdateRequest>* writer) override;
  grpc::Status SubscribeToUpdateStatusRequests(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<updater_agent::StatusUpdateRequest, updater_agent::UpdateStatus>*
          stream) override;
  grpc::Status SubscribeToDeleteUpdateRequests(
      grpc::ServerContext* context, const google::protobuf::Empty* request,
      grpc::ServerWriter<updater_agent::DeleteUpdateRequest>* writer) override;
  grpc::Status SubscribeToSettingsImportRequests(
      grpc::ServerContext* context, const google::protobuf::Empty* request,
      grpc::ServerWriter<updater_agent::UpdaterSettings>* writer) override;
  grpc::Status SubscribeToSettingsExportRequests(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<google::protobuf::Empty, updater_agent::UpdaterSettings>* stream)
      override;
  grpc::Status SendUpdateProgress(grpc::ServerContext* context,
                                  grpc::ServerReader<updater_agent::StdMessage>* reader,
                                  google::protobuf::Empty* reply) override;
  grpc::Status SendUpdateErrors(grpc::ServerContext* context,
                                grpc::ServerReader<updater_agent::StdMessage>* reader,
                                google::protobuf::Empty* reply) override;
  grpc::Status SendError(grpc::ServerContext* context, const updater_agent::Error* request,
                         google::protobuf::Empty* reply) override;
  grpc::Status StopRequest(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           updater_agent::Error* reply) override;

 private:
  // One stored parameter through the state keeper.
  Result<Json> getParamFromStorage(const std::string& name);
  // A stored parameter that must be non-empty text; FAILED_PRECONDITION otherwise.
  std::expected<std::string, grpc::Status> requiredParam(const std::string& name);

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
  const PingStream::Handling ping_;
};

std::unique_ptr<Server> NewServer(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf,
                                  const Logger& log, ServerOptions options = {});

// The service core's component: the wait-group lines around an updater server on the listening
// host that runs until the stop signal.
void RunUpdaterServer(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf,
                      const Logger& log, WaitGroup& waitGroup);

}  // namespace zel::updater_server
