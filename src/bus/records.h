#pragma once

// The records carried on the bus. Their JSON forms are also what the store keeps for sessions,
// applications and tasks, and TaskStatus and StartResponse go to the platform exactly as encoded
// here, so the keys below are part of the wire format.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/agent_config.h"
#include "foundation/base64.h"
#include "foundation/error.h"
#include "foundation/record.h"

namespace zel::bus {

// Routing data of a platform request.
struct CommonRequest {
  std::string AppID{};
  std::string Service{};
  std::string TaskName{};
  friend bool operator==(const CommonRequest&, const CommonRequest&) = default;
};

// The id looked up: a session, an application, an application uid, a task, or the
// acknowledgement id of a statistics request.
struct IDRequest {
  std::string ID{};
  friend bool operator==(const IDRequest&, const IDRequest&) = default;
};

// A task id waiting for delivery.
struct PendingTask {
  std::string ID{};
  // Instance id of the application that put the task off, so that only that application takes
  // it again; absent from the stored form when empty.
  std::string InstanceID{};
  friend bool operator==(const PendingTask&, const PendingTask&) = default;
};

struct Param {
  std::string Key{};
  Json Value{};
  friend bool operator==(const Param&, const Param&) = default;
};

struct InnerConfig {
  config::AgentConfig Config{};
  friend bool operator==(const InnerConfig&, const InnerConfig&) = default;
};

struct TaskStatusInternal {
  std::string Status{};
  std::string SID{};  // the session that took the task
  std::string ID{};   // the task id
  friend bool operator==(const TaskStatusInternal&, const TaskStatusInternal&) = default;
};

struct Update {
  bus::CommonRequest CommonRequest{};
  std::string OperationID{};
  Bytes Data{};  // the update package
  friend bool operator==(const Update&, const Update&) = default;
};

// Identity of an application in reports.
struct Application {
  std::string AppUID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};
  friend bool operator==(const Application&, const Application&) = default;
};

struct Config {
  bus::CommonRequest CommonRequest{};
  std::string TaskID{};  // the platform task id
  std::string AUID{};    // the agent the task was addressed to
  Bytes Config{};        // the configuration document
  friend bool operator==(const bus::Config&, const bus::Config&) = default;
};

struct ConfigTemplate {
  bus::CommonRequest CommonRequest{};
  std::string TaskID{};
  std::string AUID{};
  Bytes Template{};  // the configuration template document
  friend bool operator==(const ConfigTemplate&, const ConfigTemplate&) = default;
};

struct Session {
  std::string SID{};
  std::string ID{};
  std::string AppName{};
  std::string Version{};
  friend bool operator==(const Session&, const Session&) = default;
};

struct Task {
  std::string ID{};
  std::string Status{};
  std::string SID{};
  int64_t TaskType = 0;
  Bytes Data{};
  // Routing of the platform request a delivered configuration came from, so that progress
  // reports of the task reach the platform task they belong to. Absent from the stored form when
  // empty, which keeps tasks stored without it readable and unchanged.
  std::string AppID{};
  std::string Service{};
  std::string TaskName{};
  // The platform's id of that request: progress reports carry it, since the platform never saw
  // the agent's own task id.
  std::string PlatformTaskID{};
  // Instance id of the application the task was handed to: only that application's sessions may
  // answer it, put it off or take it again. Empty for tasks that belong to no application.
  std::string Owner{};
  // When the task was stored (Unix microseconds): its application is offered its unanswered
  // tasks oldest first.
  int64_t Created = 0;
  friend bool operator==(const Task&, const Task&) = default;
};

struct TaskStatus {
  bus::CommonRequest CommonRequest{};  // routing only; never sent
  std::string TaskType{};
  std::string TaskID{};
  std::string Status{};
  RawJson Result{};
  std::string Error{};
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

// The states a platform task goes through, as the platform reads them.
enum class TaskState { kAccepted, kExecuting, kDone, kError };

constexpr std::string_view StateText(TaskState state) {
  switch (state) {
    case TaskState::kAccepted: return "accepted";
    case TaskState::kExecuting: return "executing";
    case TaskState::kDone: return "done";
    case TaskState::kError: return "error";
  }
  return "error";
}

// The status update of a platform task: the one way such a record is made.
inline TaskStatus StatusOf(const CommonRequest& route, std::string taskId, TaskState state,
                           std::string error = {}, RawJson result = {}) {
  return TaskStatus{.CommonRequest = route,
                    .TaskType = "status_update",
                    .TaskID = std::move(taskId),
                    .Status = std::string(StateText(state)),
                    .Result = std::move(result),
                    .Error = std::move(error)};
}

// What became of a write to the store: empty when it was committed.
struct WriteResult {
  std::string Error{};
  bool Written() const { return Error.empty(); }
  static WriteResult Of(const Status& st) { return {st ? std::string() : st.error().Text()}; }
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// What a store write that answers with a WriteResult came to: the call's failure, or the store's.
inline Status StoreStatus(const Result<WriteResult>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!answer->Written()) return Fail(answer->Error);
  return {};
}

// A message the agent owes the platform, kept until the broker has acknowledged it.
struct OutboxEntry {
  std::string Key{};  // the order of writing
  std::string Topic{};
  int64_t QoS = 1;
  bool Retained = false;
  std::string Payload{};
  // The platform task the message is about; its latest message answers a repeat of the request.
  std::string TaskID{};
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// Outbox entries to remove, by key.
struct OutboxKeys {
  std::vector<std::string> Keys{};
  friend bool operator==(const OutboxKeys&, const OutboxKeys&) = default;
};

// An inbound message from the platform kept from its arrival until its handlers are done with it.
struct InboxEntry {
  std::string Key{};  // the order of arrival
  std::string Topic{};
  std::string Payload{};
  // On a write: keys of entries handled meanwhile, removed in the same store write. Never stored.
  std::vector<std::string> Done{};
  friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

// Inbox entries to remove, by key.
struct InboxKeys {
  std::vector<std::string> Keys{};
  friend bool operator==(const InboxKeys&, const InboxKeys&) = default;
};

struct BusinessApp {
  std::string SID{};
  std::string ID{};
  std::string AppUID{};
  std::string AppName{};
  bool Verify = false;
  std::string Version{};
  std::string Secret{};  // never encoded
  // On a write to the store: this write decides Verify. Any other write keeps the stored Verify,
  // so binding a session to an application read before a verification cannot undo it. Not part
  // of the description below: never encoded, printed or stored.
  bool SetsVerify = false;
  friend bool operator==(const BusinessApp&, const BusinessApp&) = default;
};

struct StartResponse {
  bus::CommonRequest CommonRequest{};  // routing only; never sent
  std::string AgentVersion{};
  bus::Application Application{};
  std::string Status{};
  std::string Operation{};
  RawJson Result{};
  std::string Error{};
  friend bool operator==(const StartResponse&, const StartResponse&) = default;
};

constexpr auto Describe(std::type_identity<CommonRequest>) {
  using record::F;
  return record::Record<CommonRequest>("CommonRequest", F("AppID", &CommonRequest::AppID),
                                       F("Service", &CommonRequest::Service),
                                       F("TaskName", &CommonRequest::TaskName));
}

constexpr auto Describe(std::type_identity<IDRequest>) {
  return record::Record<IDRequest>("IDRequest", record::F("ID", &IDRequest::ID));
}

constexpr auto Describe(std::type_identity<PendingTask>) {
  using record::F;
  return record::Record<PendingTask>("PendingTask", F("ID", &PendingTask::ID),
                                     F("InstanceID", &PendingTask::InstanceID, {.omitempty = true}));
}

constexpr auto Describe(std::type_identity<Param>) {
  using record::F;
  return record::Record<Param>("Param", F("Key", &Param::Key, {.json = "key"}),
                               F("Value", &Param::Value, {.json = "value"}));
}

constexpr auto Describe(std::type_identity<InnerConfig>) {
  return record::Record<InnerConfig>("InnerConfig", record::F("Config", &InnerConfig::Config));
}

constexpr auto Describe(std::type_identity<TaskStatusInternal>) {
  using record::F;
  return record::Record<TaskStatusInternal>(
      "TaskStatusInternal", F("Status", &TaskStatusInternal::Status),
      F("SID", &TaskStatusInternal::SID), F("ID", &TaskStatusInternal::ID));
}

constexpr auto Describe(std::type_identity<Update>) {
  using record::F;
  return record::Record<Update>("Update",
                                F("CommonRequest", &Update::CommonRequest, {.embedded = true}),
                                F("OperationID", &Update::OperationID), F("Data", &Update::Data));
}

constexpr auto Describe(std::type_identity<Application>) {
  using record::F;
  return record::Record<Application>("Application",
                                     F("AppUID", &Application::AppUID, {.json = "appuid"}),
                                     F("Name", &Application::Name, {.json = "name"}),
                                     F("Vendor", &Application::Vendor, {.json = "vendor"}),
                                     F("Version", &Application::Version, {.json = "version"}));
}

constexpr auto Describe(std::type_identity<Config>) {
  using record::F;
  return record::Record<Config>(
      "Config", F("CommonRequest", &Config::CommonRequest, {.embedded = true}),
      F("TaskID", &Config::TaskID), F("AUID", &Config::AUID), F("Config", &Config::Config));
}

constexpr auto Describe(std::type_identity<ConfigTemplate>) {
  using record::F;
  return record::Record<ConfigTemplate>(
      "ConfigTemplate", F("CommonRequest", &ConfigTemplate::CommonRequest, {.embedded = true}),
      F("TaskID", &ConfigTemplate::TaskID), F("AUID", &ConfigTemplate::AUID),
      F("Template", &ConfigTemplate::Template));
}

constexpr auto Describe(std::type_identity<Session>) {
  using record::F;
  return record::Record<Session>(
      "Session", F("SID", &Session::SID, {.json = "session_id", .omitempty = true}),
      F("ID", &Session::ID, {.json = "id", .omitempty = true}),
      F("AppName", &Session::AppName, {.json = "app_name", .omitempty = true}),
      F("Version", &Session::Version, {.json = "version", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<Task>) {
  using record::F;
  return record::Record<Task>("Task", F("ID", &Task::ID), F("Status", &Task::Status),
                              F("SID", &Task::SID), F("TaskType", &Task::TaskType),
                              F("Data", &Task::Data), F("AppID", &Task::AppID, {.omitempty = true}),
                              F("Service", &Task::Service, {.omitempty = true}),
                              F("TaskName", &Task::TaskName, {.omitempty = true}),
                              F("PlatformTaskID", &Task::PlatformTaskID, {.omitempty = true}),
                              F("Owner", &Task::Owner, {.omitempty = true}),
                              F("Created", &Task::Created, {.omitempty = true}));
}

constexpr auto Describe(std::type_identity<TaskStatus>) {
  using record::F;
  return record::Record<TaskStatus>(
      "TaskStatus",
      F("CommonRequest", &TaskStatus::CommonRequest, {.nojson = true, .embedded = true}),
      F("TaskType", &TaskStatus::TaskType, {.json = "type"}),
      F("TaskID", &TaskStatus::TaskID, {.json = "task"}),
      F("Status", &TaskStatus::Status, {.json = "status"}),
      F("Result", &TaskStatus::Result, {.json = "result", .omitempty = true}),
      F("Error", &TaskStatus::Error, {.json = "error", .omitempty = true}));
}

constexpr auto Describe(std::type_identity<OutboxEntry>) {
  using record::F;
  return record::Record<OutboxEntry>(
      "OutboxEntry", F("Key", &OutboxEntry::Key), F("Topic", &OutboxEntry::Topic),
      F("QoS", &OutboxEntry::QoS), F("Retained", &OutboxEntry::Retained),
      F("Payload", &OutboxEntry::Payload),
      F("TaskID", &OutboxEntry::TaskID, {.omitempty = true}));
}

constexpr auto Describe(std::type_identity<InboxEntry>) {
  using record::F;
  return record::Record<InboxEntry>("InboxEntry", F("Key", &InboxEntry::Key),
                                    F("Topic", &InboxEntry::Topic),
                                    F("Payload", &InboxEntry::Payload),
                                    F("Done", &InboxEntry::Done, {.nojson = true}));
}

constexpr auto Describe(std::type_identity<BusinessApp>) {
  using record::F;
  return record::Record<BusinessApp>(
      "BusinessApp", F("SID", &BusinessApp::SID, {.json = "session_id", .omitempty = true}),
      F("ID", &BusinessApp::ID, {.json = "id", .omitempty = true}),
      F("AppUID", &BusinessApp::AppUID, {.json = "app_uid", .omitempty = true}),
      F("AppName", &BusinessApp::AppName, {.json = "app_name", .omitempty = true}),
      F("Verify", &BusinessApp::Verify, {.json = "verify", .omitempty = true}),
      F("Version", &BusinessApp::Version, {.json = "version", .omitempty = true}),
      F("Secret", &BusinessApp::Secret, {.nojson = true}));
}

constexpr auto Describe(std::type_identity<StartResponse>) {
  using record::F;
  return record::Record<StartResponse>(
      "StartResponse",
      F("CommonRequest", &StartResponse::CommonRequest, {.nojson = true, .embedded = true}),
      F("AgentVersion", &StartResponse::AgentVersion, {.json = "agent_version"}),
      F("Application", &StartResponse::Application, {.json = "application", .embedded = true}),
      F("Status", &StartResponse::Status, {.json = "status"}),
      F("Operation", &StartResponse::Operation, {.json = "operation"}),
      F("Result", &StartResponse::Result, {.json = "result", .omitempty = true}),
      F("Error", &StartResponse::Error, {.json = "error", .omitempty = true}));
}

}  // namespace zel::bus
