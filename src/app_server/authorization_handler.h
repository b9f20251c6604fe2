#pragma once

#include <functional>
#include <string>

#include "app_server/handler_env.h"
#include "proto/software_agent.grpc.pb.h"

namespace zel::app_server {

// AuthorizationService: registers a new application with the platform, recognises a known one,
// and has the platform verify it. Every record lives in the store; every platform exchange goes
// through the cloud listener on the bus.
class AuthorizationHandler final {
 public:
  using IdSource = std::function<Result<std::string>()>;

  AuthorizationHandler(const HandlerEnv& env, IdSource newInstanceId);

  grpc::Status Authenticate(grpc::ServerContext* ctx,
                            const software_agent::AuthenticationRequest* request,
                            software_agent::AuthenticationResponse* reply);
  grpc::Status Register(grpc::ServerContext* ctx,
                        const software_agent::RegistrationRequest* request,
                        software_agent::RegistrationResponse* reply);
  grpc::Status Verify(grpc::ServerContext* ctx, const software_agent::VerificationRequest* request,
                      software_agent::VerificationResponse* reply);

 private:
  const HandlerEnv& env_;
  IdSource newInstanceId_;
};

}  // namespace zel::app_server
