#pragma once

#include "app_server/handler_env.h"
#include "proto/software_agent.grpc.pb.h"

namespace zel::app_server {

// MonitoringService: what an application reports is only logged, cut to a bounded length.
class MonitoringHandler final {
 public:
  explicit MonitoringHandler(const HandlerEnv& env) : env_(env) {}

  grpc::Status SendError(grpc::ServerContext* ctx, const software_agent::Error* request,
                         google::protobuf::Empty* reply);
  grpc::Status ConfigurationManualChangedNotification(grpc::ServerContext* ctx,
                                                      const software_agent::Configuration* request,
                                                      google::protobuf::Empty* reply);

 private:
  const HandlerEnv& env_;
};

}  // namespace zel::app_server
