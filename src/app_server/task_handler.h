#pragma once

#include <cstdint>
#include <string>

#include "app_server/handler_env.h"
#include "app_server/session_registry.h"
#include "proto/software_agent.grpc.pb.h"

namespace zel::app_server {

class TaskStream;

// TaskService: the task stream through which the agent pushes work to an application and the
// application reports its progress, and the re-sending of tasks an application put off. An open
// stream holds no thread, and whatever it must wait for (the store, a full queue) runs on the
// server's workers.
class TaskHandler final {
 public:
  TaskHandler(const HandlerEnv& env, SessionRegistry& registry);

  // The stream for the next TaskRequests call.
  local_server::BidiStream<software_agent::TaskResponse, software_agent::TaskRequest>*
  NewTaskStream();
  grpc::Status PendingTaskRequest(grpc::ServerContext* ctx, const google::protobuf::Empty* request,
                                  google::protobuf::Empty* reply);

 private:
  friend class TaskStream;

  void offerUnanswered(const std::string& sid, ClientSession& entry, int64_t before);
  void handleResponse(const software_agent::TaskResponse& response, const std::string& sid,
                      const ClientSession& entry);
  // Puts a task back on its application's pending list.
  void park(const std::string& taskId, const std::string& instanceId, const std::string& sid);

  const HandlerEnv& env_;
  SessionRegistry& registry_;
};

}  // namespace zel::app_server
