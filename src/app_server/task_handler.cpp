#include "app_server/task_handler.h"

#include <memory>
#include <mutex>
#include <optional>

#include "app_server/session_helpers.h"
#include "app_server/task_helpers.h"
#include "app_server/text_limits.h"
#include "bus/topics.h"
#include "log/fault.h"

namespace zel::app_server {
namespace {

constexpr std::string_view kNothingPending = "отложенные задания отсутствуют";

// What the platform is told of an application's ERROR.
std::string ErrorText(const software_agent::TaskStatus& status) {
  const auto& error = status.error();
  if (!error.message().empty()) return CutText(error.message());
  return fmt::format("приложение сообщило об ошибке без описания (код {})", error.code());
}

}  // namespace

TaskHandler::TaskHandler(const HandlerEnv& env, SessionRegistry& registry)
    : env_(env), registry_(registry) {}

// One task stream. Its reactions run on the server's queue threads, which must never block: the
// session lookup, the tasks offered again and each answer's store calls run on the server's
// workers, one at a time per stream (the next answer is read only once the last one is handled).
// The stream keeps itself alive until gRPC is done with it; a worker still running keeps it a
// little longer, but starts nothing on a call that is finished.
class TaskStream final
    : public local_server::BidiStream<software_agent::TaskResponse, software_agent::TaskRequest>,
      public std::enable_shared_from_this<TaskStream> {
 public:
  explicit TaskStream(TaskHandler& handler) : h_(handler), env_(handler.env_), ctx_(Context()) {}

  // Until gRPC is done with the call (or the server stops before one comes).
  void Keep(std::shared_ptr<TaskStream> self) { self_ = std::move(self); }

  void OnStart() override {
    if (!env_.streams.Enter(ctx_)) {
      finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "сервер приложений останавливается"));
      return;
    }
    entered_ = true;
    auto sid = GetSessionID(*ctx_);
    if (!sid) {
      env_.log.Error().Err(sid.error()).Msg("Отсутствует токен сессии");
      finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, sid.error().Text()));
      return;
    }
    sid_ = std::move(*sid);
    env_.lines.Info("Сессия: {}", fmt::format("Сессия: {}", sid_));
    env_.work.Submit([self = self_] { self->open(); });
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      env_.lines.Info("TaskRequests: клиент {} закрыл поток",
                      fmt::format("TaskRequests: клиент {} закрыл поток", sid_));
      return;
    }
    // Handled even when the call ends meanwhile: an answer read is never dropped.
    env_.work.Submit([self = shared_from_this(), response = std::move(response_)] {
      RunGuarded(self->env_.log, /*fatal=*/false,
                 [&] { self->h_.handleResponse(response, self->sid_, *self->answering()); });
      self->read();
    });
  }

  void OnWriteDone(bool ok) override {
    if (ok)
      env_.log.Info().Msgf("Отправлено задание клиенту {}: {}", sid_,
                           CutText(current_.ShortDebugString()));
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      env_.log.Error().Msgf("Ошибка отправки TaskRequest клиенту {}", sid_);
      h_.park(current_.task_id(), entry_->ID(), sid_);
      finishLocked(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "не удалось отправить задание клиенту"));
    }
    if (finishing_) {
      Finish(std::move(*finishing_));
      finishing_.reset();
      return;
    }
    writeLocked();
  }

  void OnCancel() override {
    env_.lines.Info("TaskRequests завершён по ctx.Done() для {}",
                    fmt::format("TaskRequests завершён по ctx.Done() для {}", sid_));
    finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    if (entered_) env_.streams.Leave(ctx_);
    SessionRegistry::Entry entry;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      entry = std::move(entry_);
    }
    if (entry) release(entry);
    self_.reset();  // may be the last reference: nothing after this line
  }

 private:
  // On a worker: the stored session, the registry entry, then the tasks left unanswered.
  void open() {
    {
      // A call reset or cancelled while it waited for a worker costs no store lookup.
      std::lock_guard lock(mu_);
      if (finished_ || done_) return;
    }
    auto session = GetSessionInfo(env_, sid_);
    if (!session) {
      finish(session.error());
      return;
    }
    auto entry = h_.registry_.Open(sid_, session->ID);
    env_.streams.Changed();
    // Tasks stored from now on find this stream themselves; only older ones are offered again.
    const int64_t openedAt = NowMicros();
    if (!entry) {
      finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "сервер приложений останавливается"));
      return;
    }
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      answering_ = entry;
      if (!done_) entry_ = entry;
      kept = !done_;
    }
    if (!kept) {  // the call ended while the session was looked up
      release(entry);
      return;
    }
    std::weak_ptr<TaskStream> weak = weak_from_this();
    // Closing the entry (a newer stream of the session, Disconnect, the server's stop) cancels
    // the call, which ends both sides of the stream.
    entry->Bind(
        [weak] {
          if (auto self = weak.lock()) self->write();
        },
        [weak] {
          if (auto self = weak.lock()) self->cancel();
        });
    env_.lines.Info("TaskRequests: клиент {} подключился",
                    fmt::format("TaskRequests: клиент {} подключился", sid_));
    write();
    RunGuarded(env_.log, /*fatal=*/false, [&] { h_.offerUnanswered(sid_, *entry, openedAt); });
    read();
  }

  // The entry whose application answers come from; kept after the call ends.
  SessionRegistry::Entry answering() {
    std::lock_guard lock(mu_);
    return answering_;
  }

  void read() {
    std::lock_guard lock(mu_);
    if (!finished_) StartRead(&response_);
  }

  void write() {
    std::lock_guard lock(mu_);
    writeLocked();
  }

  void writeLocked() {
    if (finished_ || writing_ || !entry_) return;
    auto next = entry_->Next();
    if (!next) return;
    current_ = std::move(*next);
    writing_ = true;
    StartWrite(&current_);
  }

  // The context lives until gRPC is done with the call.
  void cancel() {
    std::lock_guard lock(mu_);
    if (!done_) ctx_->TryCancel();
  }

  void finish(grpc::Status status) {
    std::lock_guard lock(mu_);
    finishLocked(std::move(status));
  }

  // A write under way is let finish first (a cancelled call fails it at once).
  void finishLocked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    if (writing_)
      finishing_ = std::move(status);
    else
      Finish(std::move(status));
  }

  // The entry leaves the registry before its done signal is raised; what it never sent goes back
  // to the application's pending list.
  void release(const SessionRegistry::Entry& entry) {
    entry->Unbind();
    h_.registry_.Remove(sid_, entry);
    env_.streams.Changed();
    entry->Close();
    for (const auto& request : entry->Drain()) h_.park(request.task_id(), entry->ID(), sid_);
    env_.lines.Info("TaskRequests: клиент {} отключился",
                    fmt::format("TaskRequests: клиент {} отключился", sid_));
  }

  TaskHandler& h_;
  const HandlerEnv& env_;
  grpc::ServerContext* const ctx_;
  bool entered_ = false;
  std::string sid_;
  std::shared_ptr<TaskStream> self_;  // until gRPC is done with the call

  std::mutex mu_;
  SessionRegistry::Entry entry_;           // until gRPC is done with the call
  SessionRegistry::Entry answering_;       // from the session lookup on
  software_agent::TaskRequest current_;    // the request being written
  software_agent::TaskResponse response_;  // the answer being read
  bool writing_ = false;
  bool finished_ = false;
  bool done_ = false;
  std::optional<grpc::Status> finishing_;
};

local_server::BidiStream<software_agent::TaskResponse, software_agent::TaskRequest>*
TaskHandler::NewTaskStream() {
  auto stream = std::make_shared<TaskStream>(*this);
  stream->Keep(stream);
  return stream.get();
}

// What the application was handed before and never answered (it ended, or the agent did) is
// offered again, oldest first, with the same task ids; a task it put off waits for its own
// request.
void TaskHandler::offerUnanswered(const std::string& sid, ClientSession& entry, int64_t before) {
  if (entry.ID().empty()) return;
  auto owned = env_.Call(bus::kAppAppOwnedTasksRequest, bus::kAppAppOwnedTasksResponse,
                         bus::IDRequest{entry.ID()});
  if (!owned) {
    env_.log.Error().Err(owned.error()).Msg("Не удалось получить ответ из хранилища");
    return;
  }
  for (const auto& task : *owned) {
    if (task.Created >= before) continue;
    if (task.Status == software_agent::Status_Name(software_agent::PENDING)) continue;
    if (entry.Push(MapTaskRequestFromTask(task), env_.timings.push) != ClientSession::Offer::kTaken)
      return;
    env_.log.Info().Msgf("Задание {} без ответа снова предложено сессии {}", task.ID, sid);
  }
}

void TaskHandler::handleResponse(const software_agent::TaskResponse& response,
                                 const std::string& sid, const ClientSession& entry) {
  env_.log.Debug().Msgf("Получен TaskResponse от {}: {}", sid,
                        CutText(response.ShortDebugString()));
  if (!response.has_task_id()) {
    env_.log.Error().Msgf("Ответ в сессии {} не содержит TaskID", sid);
    return;
  }
  const std::string& taskId = response.task_id();
  if (taskId.empty() || !CheckId(taskId)) {
    env_.log.Error().Msgf("Ответ в сессии {} содержит некорректный TaskID", sid);
    return;
  }
  const auto status =
      response.has_task_status() ? response.task_status().status() : software_agent::RECEIVED;
  if (!software_agent::Status_IsValid(status)) {
    env_.log.Warn().Msgf("Неизвестный статус {} задания {} в сессии {}", static_cast<int>(status),
                         taskId, sid);
    return;
  }

  auto found = env_.Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
                         bus::IDRequest{taskId});
  if (!found) {
    env_.log.Error().Err(found.error()).Msg("Не удалось получить ответ из хранилища");
    return;
  }
  if (!*found) {
    env_.log.Warn().Msgf("Задание {} не найдено", taskId);
    return;
  }
  const bus::Task& task = **found;
  // A task handed to an application is answered by that application's sessions only (a new
  // session of it after a crash included); an older task without one, by the session that took it.
  if (!task.Owner.empty() ? task.Owner != entry.ID() : !task.SID.empty() && task.SID != sid) {
    env_.log.Warn().Msgf("Ответ на задание {} из сессии {} другого приложения проигнорирован",
                         taskId, sid);
    return;
  }

  bus::Publish(env_.eb, bus::kAppAppTaskStatusWrite,
               bus::TaskStatusInternal{software_agent::Status_Name(status), sid, task.ID});
  if (status == software_agent::PENDING) {
    bus::Publish(env_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{task.ID, entry.ID()});
    return;
  }

  const bool failed = status == software_agent::ERROR;
  auto report = bus::StatusOf(bus::CommonRequest{task.AppID, task.Service, task.TaskName},
                              task.PlatformTaskID.empty() ? task.ID : task.PlatformTaskID,
                              failed ? bus::TaskState::kError : bus::TaskState::kExecuting,
                              failed ? ErrorText(response.task_status()) : std::string());
  bus::Publish(env_.eb, bus::kAppCloudTaskResponse, std::move(report));
  // A final answer ends the task: it is not offered again.
  if (status == software_agent::DONE || status == software_agent::ERROR)
    bus::Publish(env_.eb, bus::kAppAppTaskDel, bus::IDRequest{task.ID});
}

grpc::Status TaskHandler::PendingTaskRequest(grpc::ServerContext* ctx,
                                             const google::protobuf::Empty*,
                                             google::protobuf::Empty*) {
  env_.log.Info().Msg("PendingTasksRequest called");
  auto sid = GetSessionID(*ctx);
  if (!sid) {
    env_.log.Error().Err(sid.error()).Msg("Отсутствует токен сессии");
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, sid.error().Text());
  }
  env_.log.Info().Msgf("Сессия: {}", *sid);

  // Without an open stream there is nowhere to send a task: it stays on the pending list, and the
  // caller learns whether there is one.
  auto entry = registry_.Find(*sid);
  if (!entry) {
    env_.log.Info().Msgf("Поток заданий сессии {} не открыт, отложенные задания не выданы", *sid);
    auto session = GetSessionInfo(env_, *sid);
    if (!session) return session.error();
    if (session->ID.empty())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNothingPending));
    auto parked = env_.Call(bus::kAppAppAppPendingTaskPeek, bus::kAppAppPendingTaskResponse,
                            bus::IDRequest{session->ID});
    if (!parked) {
      env_.log.Error().Err(parked.error()).Msg("Не удалось получить ответ из хранилища");
      return grpc::Status(grpc::StatusCode::INTERNAL, parked.error().Text());
    }
    if (!*parked) return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNothingPending));
    return grpc::Status::OK;
  }
  // Only the caller's own application's tasks; a stream not bound to one has none.
  if (entry->ID().empty())
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNothingPending));
  auto pending = env_.Call(bus::kAppAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse,
                           bus::IDRequest{entry->ID()});
  if (!pending) {
    env_.log.Error().Err(pending.error()).Msg("Не удалось получить ответ из хранилища");
    return grpc::Status(grpc::StatusCode::INTERNAL, pending.error().Text());
  }
  if (!*pending) return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNothingPending));
  const std::string taskId = (*pending)->ID;

  auto found = env_.Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
                         bus::IDRequest{taskId});
  if (!found) {
    env_.log.Error().Err(found.error()).Msg("Не удалось получить ответ из хранилища");
    park(taskId, entry->ID(), *sid);
    return grpc::Status::OK;
  }
  if (!*found) {
    env_.log.Warn().Msgf("Задание {} не найдено", taskId);
    return grpc::Status::OK;
  }
  const bus::Task& task = **found;
  if (!task.Owner.empty() && task.Owner != entry->ID()) {
    env_.log.Warn().Msgf("Задание {} принадлежит другому приложению", taskId);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNothingPending));
  }
  // The task now belongs to the session that takes it again, or its answers would be dropped as
  // another session's.
  if (!task.SID.empty() && task.SID != *sid)
    bus::Publish(env_.eb, bus::kAppAppTaskStatusWrite,
                 bus::TaskStatusInternal{task.Status, *sid, task.ID});
  if (entry->Push(MapTaskRequestFromTask(task), env_.timings.push) != ClientSession::Offer::kTaken)
    park(taskId, entry->ID(), *sid);
  return grpc::Status::OK;
}

void TaskHandler::park(const std::string& taskId, const std::string& instanceId,
                       const std::string& sid) {
  if (taskId.empty()) return;
  env_.log.Warn().Msgf("Задание {} не доставлено в сессию {} и снова отложено", taskId, sid);
  bus::Publish(env_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{taskId, instanceId});
}

}  // namespace zel::app_server
