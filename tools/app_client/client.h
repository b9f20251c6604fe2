#pragma once

// A reference business application: the calls an application makes to the agent, in the order
// it makes them, and a small state file so that one command after another can carry a session.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "proto/software_agent.grpc.pb.h"

namespace zel::app_client {

namespace sa = software_agent;

// What one command leaves for the next.
struct State {
  std::string address;     // the agent's application server, host:port
  std::string sessionId;   // from connect, until disconnect
  std::string instanceId;  // from register; presented by authenticate in later sessions
};

// An absent file is an empty state.
Result<State> LoadState(const std::filesystem::path& path);
// Written atomically, readable by its owner only: the session id is a credential.
Status SaveState(const std::filesystem::path& path, const State& state);

// How the application answers a task: a status and, for ERROR, its text.
struct Answer {
  sa::Status status = sa::DONE;
  std::string message;
};
// "PROCESSING,DONE" → two answers sent one after the other; `message` goes with ERROR.
Result<std::vector<Answer>> ParseAnswers(std::string_view list, const std::string& message);

// One line of JSON per task: {"task_id":…,"task_type":"CONFIGURATION_IMPORT","configuration":…}.
std::string TaskJson(const sa::TaskRequest& request);

// "<CODE>: <message>" of a failed call.
Error FromStatus(const grpc::Status& status);

// The agent's runtime status file: $ZELA_RUNTIME_DIR/status.json, /run/zel-agent/status.json
// when the variable is unset or empty.
std::filesystem::path StatusFile();

// Why a call that waits for the platform (Register, Verify) ended in DEADLINE_EXCEEDED: the agent
// forwards it only while its connection window is open. When the agent's status file is readable
// and current, whether the window is open and when the next one opens (local time); otherwise a
// pointer to `zel-agent status`. Empty for any other failure. The file may be absent, stale or
// broken; that only makes the explanation plainer.
std::string PlatformTimeoutHint(const Error& error, const std::filesystem::path& statusFile,
                                std::chrono::system_clock::time_point now);

class Client {
 public:
  Client(std::shared_ptr<grpc::Channel> channel, std::string sessionId,
         Duration callTimeout = std::chrono::seconds(30));

  const std::string& SessionId() const { return sessionId_; }

  // Opens a session; later calls of this client carry it.
  Result<std::string> Connect(const std::string& uid, const std::string& version,
                              const std::string& vendor);
  Result<std::string> Register();
  Result<bool> Verify(const std::string& token);
  Result<sa::AuthenticationResponse> Authenticate(const std::string& instanceId);
  Status Pending();
  Status Disconnect();
  Status SendError(uint32_t code, const std::string& message, const std::string& module);
  // Round-trip times of `count` pings on one stream.
  Result<std::vector<Duration>> Ping(int count);

  // Holds the task stream open: hands each task to `onTask` and answers it with `answers` in
  // order. Returns after `count` tasks (0: when the agent ends the stream or `stop` is requested).
  Status Tasks(const std::vector<Answer>& answers, int count,
               const std::function<void(const sa::TaskRequest&)>& onTask, std::stop_token stop);

 private:
  std::unique_ptr<grpc::ClientContext> context(bool withDeadline = true) const;

  std::string sessionId_;
  Duration callTimeout_;
  std::unique_ptr<sa::SessionService::Stub> session_;
  std::unique_ptr<sa::AuthorizationService::Stub> auth_;
  std::unique_ptr<sa::TaskService::Stub> tasks_;
  std::unique_ptr<sa::MonitoringService::Stub> monitor_;
};

}  // namespace zel::app_client
