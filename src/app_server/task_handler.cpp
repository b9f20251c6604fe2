#include "app_server/task_handler.h"

#include <thread>

#include "app_server/session_helpers.h"
#include "app_server/task_helpers.h"
#include "app_server/text_limits.h"
#include "bus/topics.h"
#include "foundation/fault_reporter.h"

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

grpc::Status TaskHandler::TaskRequests(grpc::ServerContext* ctx, Stream* stream) {
  auto sid = GetSessionID(*ctx);
  if (!sid) {
    env_.log.Error().Err(sid.error()).Msg("Отсутствует токен сессии");
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, sid.error().Text());
  }
  env_.log.Info().Msgf("Сессия: {}", *sid);
  auto session = GetSessionInfo(env_, *sid);
  if (!session) return session.error();

  auto entry = registry_.Open(*sid, session->ID);
  // Tasks stored from now on find this stream themselves; only older ones are offered again.
  const int64_t openedAt = NowMicros();
  if (!entry)
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "сервер приложений останавливается");
  // Closing the entry (a newer stream of the session, Disconnect, the server's stop) cancels the
  // call, which also ends the reading side.
  entry->Attach([ctx] { ctx->TryCancel(); });
  env_.log.Info().Msgf("TaskRequests: клиент {} подключился", *sid);

  std::thread reader([&] {
    RunGuarded(env_.log, /*fatal=*/false, [&] {
      offerUnanswered(*sid, *entry, openedAt);
      receive(*stream, *sid, *entry);
    });
    entry->Wake();
  });
  grpc::Status result = sendLoop(*ctx, *stream, *sid, *entry);

  // The entry leaves the registry before its done signal is raised.
  registry_.Remove(*sid, entry);
  entry->Close();
  reader.join();
  entry->Detach();
  for (const auto& request : entry->Drain()) park(request.task_id(), entry->ID(), *sid);
  env_.log.Info().Msgf("TaskRequests: клиент {} отключился", *sid);
  return result;
}

grpc::Status TaskHandler::sendLoop(grpc::ServerContext& ctx, Stream& stream, const std::string& sid,
                                   ClientSession& entry) {
  software_agent::TaskRequest request;
  for (;;) {
    if (ctx.IsCancelled()) {
      env_.log.Info().Msgf("TaskRequests завершён по ctx.Done() для {}", sid);
      return grpc::Status::CANCELLED;
    }
    switch (entry.Pop(env_.timings.streamPoll, request)) {
      case ClientSession::Next::kIdle:
        continue;
      case ClientSession::Next::kClosed:
        env_.log.Info().Msgf("TaskRequests завершён по ctx.Done() для {}", sid);
        return grpc::Status::CANCELLED;
      case ClientSession::Next::kRequest:
        break;
    }
    if (!stream.Write(request)) {
      env_.log.Error().Msgf("Ошибка отправки TaskRequest клиенту {}", sid);
      park(request.task_id(), entry.ID(), sid);
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "не удалось отправить задание клиенту");
    }
    env_.log.Info().Msgf("Отправлено задание клиенту {}: {}", sid,
                         CutText(request.ShortDebugString()));
  }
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

void TaskHandler::receive(Stream& stream, const std::string& sid, const ClientSession& entry) {
  software_agent::TaskResponse response;
  while (stream.Read(&response)) handleResponse(response, sid, entry);
  env_.log.Info().Msgf("TaskRequests: клиент {} закрыл поток", sid);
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

  // Without an open stream there is nowhere to send a task: it stays on the pending list.
  auto entry = registry_.Find(*sid);
  if (!entry) {
    env_.log.Info().Msgf("Поток заданий сессии {} не открыт, отложенные задания не выданы", *sid);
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
