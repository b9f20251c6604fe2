// Platform requests arriving over MQTT: configuration export, import and template export, and
// update pushes. Each is acknowledged ("accepted") before it is handed on, so the acceptance is
// the first message about the task that reaches the platform.
#include "foundation/base64.h"
#include "log/fault.h"
#include "foundation/retry.h"
#include "platform/listener/listener.h"
#include "platform/listener/listener_internal.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/topics.h"

namespace zel::platform::listener {

namespace {

// Task types of the stored task.
constexpr int64_t kConfigTaskType = 1;
constexpr int64_t kTemplateTaskType = 2;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

void Listener::handlerTopicGetConfig(const mqtt::Message& msg) {
  handleTaskRequest(msg, TaskKind::kExport);
}

void Listener::handlerTopicSetConfig(const mqtt::Message& msg) {
  handleTaskRequest(msg, TaskKind::kImport);
}

void Listener::handlerTopicGetConfigTemplate(const mqtt::Message& msg) {
  handleTaskRequest(msg, TaskKind::kTemplate);
}

void Listener::handleTaskRequest(const mqtt::Message& msg, TaskKind kind) {
  holdInbound(msg);
  const bool tpl = kind == TaskKind::kTemplate;
  auto req = mqtt::DecodePayload<mqtt::TaskRequest>(msg.payload);
  // A task without an id could be neither stored nor answered.
  if (req && req->TaskID.empty()) req = Fail("пустой идентификатор задания");
  if (!req) {
    if (tpl)
      log_.Error().Msgf("Ошибка десериализации для {}: {}", MaskTopic(msg.topic),
                        req.error().Text());
    else
      log_.Error().Msgf("Ошибка десериализации: {}", req.error().Text());
    return;
  }
  if (tpl)
    log_.Debug().Msgf("Обработано сообщение для {}: {}", MaskTopic(msg.topic), Masked(*req));
  else
    log_.Debug().Msgf("Обработано сообщение: {}", Masked(*req));

  auto parts = mqtt::extractComponents(msg.topic);
  if (!parts) {
    if (tpl)
      log_.Error().Msgf("Ошибка разбора топика для {}: {}", MaskTopic(msg.topic),
                        parts.error().Text());
    else
      log_.Error().Msgf("Ошибка разбора: {}", parts.error().Text());
    return;
  }

  if (repeated(req->TaskID)) return;
  run(*req, msg.payload, kind,
      bus::CommonRequest{.AppID = req->AppUID, .Service = parts->service, .TaskName = parts->taskName},
      parts->agentID);
}

void Listener::run(const mqtt::TaskRequest& req, std::string_view payload, TaskKind kind,
                   const bus::CommonRequest& common, const std::string& agentID) {
  log_.Debug().Msgf("Сохранение задания в хранилище {}", req.TaskID);
  // The request and its routing are kept with the task: a task the agent did not finish (it was
  // killed) is run again at its next start.
  bus::Publish(eb_, bus::kAppAppTaskWrite,
               bus::Task{.ID = req.TaskID,
                         .Status = std::string(bus::StateText(bus::TaskState::kAccepted)),
                         .SID = "",
                         .TaskType = kind == TaskKind::kTemplate ? kTemplateTaskType : kConfigTaskType,
                         .Data = ToBytes(payload),
                         .AppID = common.AppID,
                         .Service = common.Service,
                         .TaskName = common.TaskName});

  bus::Publish(eb_, bus::kAppCloudTaskResponse,
               bus::StatusOf(common, req.TaskID, bus::TaskState::kAccepted));

  // Export and template requests always concern the agent's own configuration; only an import
  // can be for one of its applications.
  switch (kind) {
    case TaskKind::kExport:
      bus::Publish(eb_, bus::kCloudAgentConfigRequest,
                   bus::Config{.CommonRequest = common,
                               .TaskID = req.TaskID,
                               .AUID = agentID,
                               .Config = {}});
      break;
    case TaskKind::kTemplate:
      bus::Publish(eb_, bus::kCloudAgentTemplateRequest,
                   bus::ConfigTemplate{.CommonRequest = common,
                                       .TaskID = req.TaskID,
                                       .AUID = agentID,
                                       .Template = {}});
      break;
    case TaskKind::kImport: {
      // The configuration goes on exactly as it arrived: decoding and encoding it again would
      // change its numbers (12345678901234567890123 is no double).
      const auto raw = mqtt::RawMemberText(payload, "params");
      bus::Config cfg{.CommonRequest = common,
                      .TaskID = req.TaskID,
                      .AUID = agentID,
                      .Config = ToBytes(raw && *raw != "null" ? *raw : req.Params.text)};
      if (req.AppUID == tm_.AppUID())
        bus::Publish(eb_, bus::kCloudAgentConfigWrite, std::move(cfg));
      else
        bus::Publish(eb_, bus::kCloudAppConfigWrite, std::move(cfg));
      break;
    }
  }
}

// The agent's own tasks that a kill cut short (no final status was made for them) run again, once
// per start. Imports for applications are not among them: those are the application server's,
// which keeps them until their application answers.
void Listener::resumeUnfinished(std::stop_token stop) {
  auto tasks = bus::CallWithResponse(
      eb_, bus::kAppAppUnfinishedTasksRequest, bus::kAppAppUnfinishedTasksResponse,
      [](std::string) { return bus::IDRequest{}; }, timings_.paramTimeout, stop);
  if (!tasks) {
    log_.Error().Err(tasks.error()).Msg("Не удалось получить незавершённые задания");
    return;
  }
  for (const auto& task : *tasks) {
    const std::string_view payload(reinterpret_cast<const char*>(task.Data.data()), task.Data.size());
    auto req = mqtt::DecodePayload<mqtt::TaskRequest>(payload);
    if (!req || req->TaskID != task.ID) continue;
    TaskKind kind = TaskKind::kTemplate;
    if (task.TaskType == kConfigTaskType)
      kind = req->Type == "config_import" ? TaskKind::kImport : TaskKind::kExport;
    if (kind == TaskKind::kImport && req->AppUID != tm_.AppUID()) continue;
    log_.Warn().Msgf("Задание {} не было завершено до перезапуска: выполняется снова", task.ID);
    run(*req, payload, kind,
        bus::CommonRequest{.AppID = task.AppID, .Service = task.Service, .TaskName = task.TaskName},
        tm_.AUID());
  }
}

void Listener::handleLeftInbound() {
  auto left = inbox_->Left();
  if (left.empty()) return;
  log_.Warn().Msgf("Входящих сообщений, не обработанных до перезапуска: {}, обрабатываются первыми",
                   left.size());
  const Handlers handlers = buildHandlers(tm_.AUID());
  for (const auto& msg : left) {
    // Stopped meanwhile: the rest stays for the next start.
    if (own_.stop_requested()) return;
    if (auto it = handlers.find(msg.topic); it == handlers.end()) {
      log_.Warn().Msgf("Входящее сообщение на топике {} пропущено: топик не обслуживается",
                       MaskTopic(msg.topic));
    } else {
      // As on the delivery thread: a fault in one handler leaves the others to run.
      try {
        it->second(msg);
      } catch (const std::exception& e) {
        SendToSentry(e.what(), false, log_);
      }
    }
    inbox_->Done(msg.inboxEntry);
  }
}

void Listener::holdInbound(const mqtt::Message& msg) {
  if (timings_.inboundHold <= Duration::zero()) return;
  log_.Info().Msgf("Обработка входящего сообщения {} на топике {} отложена на {}", msg.inboxEntry,
                   MaskTopic(msg.topic), FormatDuration(timings_.inboundHold));
  (void)SleepFor(own_.get_token(), timings_.inboundHold);  // a stop ends the wait
}

bool Listener::repeated(const std::string& taskId) {
  if (!outbox_.Repeat(taskId)) return false;
  log_.Warn().Msgf("Задание {} уже принято: повтор запроса не выполняется, отправлен последний статус",
                   taskId);
  return true;
}

void Listener::handlerTopicBusinessAppUpdate(const mqtt::Message& msg) {
  holdInbound(msg);
  auto upd = mqtt::DecodePayload<mqtt::AppUpdateResponse>(msg.payload);
  if (!upd) {
    log_.Error().Msgf("Ошибка десериализации для {}: {}", MaskTopic(msg.topic), upd.error().Text());
    return;
  }
  log_.Debug().Msgf("Обработано сообщение для {}: {}", MaskTopic(msg.topic), Masked(*upd));
  // The operation id is the update's task id: without one the update can be neither tracked
  // nor answered.
  if (!upd->Params || upd->Params->OperationID.empty()) {
    log_.Error().Msg("Неверные данные обновления от сервера");
    return;
  }
  auto parts = mqtt::extractComponents(msg.topic);
  if (!parts) {
    log_.Error().Msgf("Ошибка разбора топика для {}: {}", MaskTopic(msg.topic),
                      parts.error().Text());
    return;
  }
  const auto& params = *upd->Params;
  if (repeated(params.OperationID)) return;
  const bus::CommonRequest common{
      .AppID = params.Application.AppUID, .Service = parts->service, .TaskName = parts->taskName};
  bus::Publish(eb_, bus::kAppCloudTaskResponse,
               bus::StatusOf(common, params.OperationID, bus::TaskState::kAccepted));
  bus::Publish(eb_, bus::kAppAppUpdateWrite,
               bus::Update{.CommonRequest = common,
                           .OperationID = params.OperationID,
                           .Data = ToBytes(msg.payload)});
}

}  // namespace zel::platform::listener
