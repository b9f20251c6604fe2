#pragma once

#include <functional>
#include <string>

#include "app_server/handler_env.h"
#include "app_server/session_registry.h"
#include "proto/software_agent.grpc.pb.h"

namespace zel::app_server {

// SessionService: opens and closes an application's session; echoes its pings.
class SessionHandler final {
 public:
  using TokenSource = std::function<Result<std::string>()>;

  SessionHandler(const HandlerEnv& env, SessionRegistry& registry, TokenSource newSessionToken);

  grpc::Status Connect(grpc::ServerContext* ctx, const software_agent::SoftwareInfo* request,
                       software_agent::SessionInfo* reply);
  grpc::Status Disconnect(grpc::ServerContext* ctx, const google::protobuf::Empty* request,
                          google::protobuf::Empty* reply);
  // The keep-alive stream for the next Ping call; it holds no thread while it waits.
  using PingStream = local_server::EchoStream<google::protobuf::Empty, google::protobuf::Empty>;
  PingStream* NewPing();

 private:
  const HandlerEnv& env_;
  SessionRegistry& registry_;
  TokenSource newSessionToken_;
  const PingStream::Handling ping_;
};

}  // namespace zel::app_server
