#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/event_bus.h"
#include "bus/records.h"
#include "bus/topics.h"
#include "config/config.h"
#include "log/logger.h"
#include "storage/storage.h"

namespace zel::core {

// The only component that touches the store: sessions, applications, parameters, tasks, pending
// tasks, updates and the agent's own configuration, all served over the bus.
struct StateKeeperTimings {
  Duration sessionTtl = std::chrono::seconds(1800);
  Duration taskTtl = std::chrono::seconds(87000);
  // The pause between a status and the data or status that follows it.
  Duration step = std::chrono::seconds(1);
  // How long a platform task's latest message is kept to answer a repeat of its request.
  Duration repeatWindow = std::chrono::hours(48);
  // How long a pushed update is kept: nothing reads it back, and a local program may push many.
  Duration updateTtl = std::chrono::hours(24 * 7);
};

// Bounds on what local programs can make the keeper store.
struct StateKeeperLimits {
  // Live sessions; past it the oldest session not bound to an application goes first.
  size_t sessions = 1024;
  // Registered applications the platform has not verified; past it the oldest goes.
  size_t unverifiedApps = 256;
  // Entries read per store transaction when a whole bucket is walked.
  size_t page = 128;
};

class StateKeeper {
 public:
  using Timings = StateKeeperTimings;
  using Limits = StateKeeperLimits;
  // Re-applies the logging settings after a configuration import.
  using ApplyLogging = std::function<void(const config::AgentConfig&)>;

  StateKeeper(bus::EventBus& eb, storage::IStorage& st, config::IConfig& cnf, const Logger& log,
              std::stop_token stop, ApplyLogging applyLogging, Timings timings = {},
              Limits limits = {});
  ~StateKeeper();

  // Registers the handlers, in their fixed order.
  void subscribe();

  Result<bus::BusinessApp> GetApp(const std::string& id);
  Result<std::vector<bus::BusinessApp>> GetConnectedVerifiedApps();
  Status WriteTask(const bus::Task& task);
  Result<bus::Task> GetTask(const std::string& id);
  // Parks a task; a task already parked stays parked once.
  Status WritePendingTask(const std::string& taskId, const std::string& instanceId = "");
  // Takes the oldest pending task off the queue in one transaction (with `instanceId`, the oldest
  // one that application put off); nullopt when there is none. Without `take` it is only looked
  // at and stays parked.
  Result<std::optional<bus::PendingTask>> TakePendingTask(
      const std::optional<std::string>& instanceId = std::nullopt, bool take = true);

  void handleConfigRequest(const bus::Config& req);
  void handleConfigReportRequest(const bus::StartResponse& req);
  void handleTemplateRequest(const bus::ConfigTemplate& req);
  void handleConfigWrite(const bus::Config& req);
  void handleGetSession(const bus::IDRequest& req, const bus::Meta& meta);
  void handleAddSession(const bus::Session& s, const bus::Meta& meta);
  void handleDeleteSession(const bus::IDRequest& req);
  void handleGetApp(const bus::IDRequest& req, const bus::Meta& meta);
  void handleGetAppByAppID(const bus::IDRequest& req, const bus::Meta& meta);
  void handleGetConnectedVerifiedApps(const bus::CommonRequest& req, const bus::Meta& meta);
  void handleAddApp(const bus::BusinessApp& app, const bus::Meta& meta);
  void handleParamWrite(const bus::Param& p, const bus::Meta& meta);
  void handleParamRequest(const bus::Param& p, const bus::Meta& meta);
  void handleInnerConfigRequest(const bus::InnerConfig& req, const bus::Meta& meta);
  void handleTaskWrite(const bus::Task& task, const bus::Meta& meta);
  // The unanswered tasks handed to one application, oldest first.
  bus::Tasks OwnedTasks(const std::string& instanceId);
  void handleOwnedTasks(const bus::IDRequest& req, const bus::Meta& meta);
  void handleUnfinishedTasks(const bus::Meta& meta);
  void handleOutboxWrite(const bus::OutboxEntry& entry, const bus::Meta& meta);
  void handleOutboxDelete(const bus::OutboxKeys& keys, const bus::Meta& meta);
  void handleOutboxRequest(const bus::Meta& meta);
  void handleOutboxLatest(const bus::IDRequest& req, const bus::Meta& meta);
  void handleInboxWrite(const bus::InboxEntry& entry, const bus::Meta& meta);
  void handleInboxDelete(const bus::InboxKeys& keys, const bus::Meta& meta);
  void handleInboxRequest(const bus::Meta& meta);
  void handleTaskStatusWrite(const bus::TaskStatusInternal& s);
  void handleTaskRequest(const bus::IDRequest& req, const bus::Meta& meta);
  void handleDeleteTask(const bus::IDRequest& req);
  void handlePendingTaskWrite(const bus::PendingTask& p);
  void handlePendingTaskRequest(const std::any& req, const bus::Meta& meta);
  void handleAppPendingTaskRequest(const bus::IDRequest& req, const bus::Meta& meta, bool take);
  void handleUpdateWrite(const bus::Update& u);

 private:
  // The write order of sessions and applications, for the caps; built from the store at the
  // first write that needs it.
  struct Indexes;
  void buildIndexes();
  // Every record of a bucket that decodes, in key order, read a page at a time.
  template <class T>
  std::vector<std::pair<std::string, T>> records(std::string_view bucket, std::string_view what);
  // Logs a bucket read that failed; a bucket never written is not a failure.
  void logUnread(std::string_view what, const Status& read);
  // A read from a bucket never written (a fresh store) is normal and logged at debug level.
  LogEvent readFailure(const Error& err, EventLevel usual) const;
  void publishIdentity();
  bool storeSession(const bus::Session& s);
  void publishStatus(const bus::CommonRequest& route, const std::string& taskId,
                     bus::TaskState state, const std::string& error = "");
  void pause();
  template <class Answer>
  void answerExport(const Answer& req, Result<std::string> doc, std::string_view what,
                    const bus::Topic<Answer>& topic, Bytes Answer::*field);

  bus::EventBus& eb_;
  storage::IStorage& st_;
  config::IConfig& cnf_;
  const Logger& log_;
  std::stop_token stop_;
  ApplyLogging applyLogging_;
  Timings timings_;
  Limits limits_;
  std::unique_ptr<Indexes> idx_;
  // Declared last: dropped first, so no handler runs on a keeper being destroyed.
  std::vector<bus::Subscription> subs_;
};

}  // namespace zel::core
