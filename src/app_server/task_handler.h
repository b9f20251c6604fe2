#pragma once

#include <string>

#include "app_server/handler_env.h"
#include "app_server/session_registry.h"
#include "proto/software_agent.grpc.pb.h"

namespace zel::app_server {

// TaskService: the task stream through which the agent pushes work to an application and the
// application reports its progress, and the re-sending of tasks an application put off.
class TaskHandler final : public software_agent::TaskService::Service {
 public:
  using Stream =
      grpc::ServerReaderWriter<software_agent::TaskRequest, software_agent::TaskResponse>;

  TaskHandler(const HandlerEnv& env, SessionRegistry& registry);

  grpc::Status TaskRequests(grpc::ServerContext* ctx, Stream* stream) override;
  grpc::Status PendingTaskRequest(grpc::ServerContext* ctx, const google::protobuf::Empty* request,
                                  google::protobuf::Empty* reply) override;

 private:
  grpc::Status sendLoop(grpc::ServerContext& ctx, Stream& stream, const std::string& sid,
                        ClientSession& entry);
  void offerUnanswered(const std::string& sid, ClientSession& entry, int64_t before);
  void receive(Stream& stream, const std::string& sid, const ClientSession& entry);
  void handleResponse(const software_agent::TaskResponse& response, const std::string& sid,
                      const ClientSession& entry);
  // Puts a task back on its application's pending list.
  void park(const std::string& taskId, const std::string& instanceId, const std::string& sid);

  const HandlerEnv& env_;
  SessionRegistry& registry_;
};

}  // namespace zel::app_server
