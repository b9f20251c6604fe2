// Registration and verification of applications (the agent itself included) with the platform,
// and the connection and disconnection notices. Requests go out over MQTT; the platform's answers
// come back on the agent's inbound topics and are handed to whoever asked: the bus call of an
// application (by the id the answer names), or the agent's own outstanding request.
#include "foundation/retry.h"
#include "foundation/timestamp.h"
#include "foundation/tokens.h"
#include "foundation/version.h"
#include "platform/listener/listener.h"
#include "platform/listener/listener_internal.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/topics.h"

namespace zel::platform::listener {

namespace {

constexpr std::string_view kTempPrefix = "temp_";

std::string RetryKey(std::string_view topicName, const std::string& id) {
  return std::string(topicName) + ":" + id;
}

// One application among the requests the agent has sent for it: the parts cannot hold a NUL.
std::string AppKey(const std::string& first, const std::string& second) {
  return first + '\0' + second;
}

}  // namespace

// ---- requests ----

// Queued in the outbox, which sends it while a window's session is up.
Status Listener::postRequest(const mqtt::OutboundTopic& topic, const std::string& payload,
                             const std::string& logged) {
  return outbox_.Post({.topic = topic.Name(tm_.AUID()),
                       .qos = topic.qos,
                       .retained = topic.retained,
                       .payload = payload,
                       .taskId = {},
                       .logged = logged});
}

void Listener::handleBusinessAppRegister(const bus::BusinessApp& app) {
  auto req = mqtt::MakeAppRegRequest(app.ID, app.AppName, app.Version);
  auto payload = mqtt::EncodePayload(req);
  if (!payload) {
    log_.Error().Msgf("Ошибка сериализации данных: {}", payload.error().Text());
    return;
  }
  // A request the store did not take is still sent while the agent runs; its caller times out
  // otherwise.
  (void)postRequest(mqtt::kOutRegisterApp, *payload, Masked(req));
}

void Listener::handleBusinessAppVerify(const bus::BusinessApp& app) {
  auto req = mqtt::MakeAppVerifyRequest(app.AppUID, app.Secret);
  auto payload = mqtt::EncodePayload(req);
  if (!payload) {
    log_.Error().Msgf("Ошибка сериализации данных: {}", payload.error().Text());
    return;
  }
  // As for a registration: sent all the same while the agent runs.
  (void)postRequest(mqtt::kOutVerifyApp, *payload, Masked(req));
}

void Listener::addCaller(Callers& callers, const std::string& key, const bus::Meta& meta,
                         std::string_view topicName) {
  if (!meta.correlation.empty() && !callers.Add(key, meta))
    log_.Warn().Msgf("Слишком много запросов ждут ответа в {} ({}), ответ не будет доставлен",
                     topicName, kCallersLimit);
}

// An application's request: its caller waits on the bus for the answer that the platform will
// give about the temporary id. An application that asks again (its earlier call gave up) joins
// its earlier request while that is queued or due, or gets the answer that came meanwhile.
void Listener::registerForCaller(const bus::BusinessApp& app, const bus::Meta& meta) {
  const auto& topic = bus::kCloudRegAppRegisterResponse;
  // Looking for an earlier request and becoming one is a step no other call may split.
  std::unique_lock joining(joinMu_);
  AppRequests::Earlier earlier;
  if (!app.AppName.empty())
    earlier = registering_.JoinOrBegin(
        AppKey(app.AppName, app.Version), app.ID, app, windowOpen_,
        [&](const std::string& id) { return registrations_.Waiting(id, timings_.callerWait); });
  switch (earlier.kind) {
    case AppRequests::Earlier::kAnswered:
      log_.Info().Msgf("Приложение {} уже зарегистрировано в облаке как {}: запрос не отправляется",
                       CutForLog(app.AppName), earlier.answer.AppUID);
      if (!meta.correlation.empty())
        bus::Reply(eb_, topic, bus::BusinessApp{.ID = app.ID, .AppUID = earlier.answer.AppUID},
                   meta);
      return;
    case AppRequests::Earlier::kDue:
      log_.Info().Msgf(
          "Запрос регистрации приложения {} ({}) уже ждёт ответа облака: новый не отправляется",
          CutForLog(app.AppName), earlier.requestID);
      addCaller(registrations_, earlier.requestID, meta, topic.Name);
      return;
    case AppRequests::Earlier::kNone:
      break;
  }
  addCaller(registrations_, app.ID, meta, topic.Name);
  joining.unlock();
  handleBusinessAppRegister(app);
}

void Listener::verifyForCaller(const bus::BusinessApp& app, const bus::Meta& meta) {
  const auto& topic = bus::kCloudAppVerifyResponse;
  std::unique_lock joining(joinMu_);
  AppRequests::Earlier earlier;
  if (!app.AppUID.empty())
    earlier = verifying_.JoinOrBegin(
        AppKey(app.AppUID, app.Secret), app.AppUID, app, windowOpen_,
        [&](const std::string& id) { return verifications_.Waiting(id, timings_.callerWait); });
  switch (earlier.kind) {
    case AppRequests::Earlier::kAnswered:
      log_.Info().Msgf("Приложение {} уже верифицировано облаком: запрос не отправляется",
                       app.AppUID);
      if (!meta.correlation.empty())
        bus::Reply(eb_, topic, bus::BusinessApp{.AppUID = app.AppUID, .Verify = true}, meta);
      return;
    case AppRequests::Earlier::kDue:
      log_.Info().Msgf(
          "Запрос верификации приложения {} уже ждёт ответа облака: новый не отправляется",
          app.AppUID);
      addCaller(verifications_, app.AppUID, meta, topic.Name);
      return;
    case AppRequests::Earlier::kNone:
      break;
  }
  addCaller(verifications_, app.AppUID, meta, topic.Name);
  joining.unlock();
  handleBusinessAppVerify(app);
}

void Listener::callHandlerWithRetry(AppHandler handler, std::string_view topicName,
                                    const bus::BusinessApp& app) {
  const std::string key = RetryKey(topicName, app.AppUID.empty() ? app.ID : app.AppUID);
  if (!outstanding_.Begin(key)) {
    log_.Warn().Msgf("Запрос {} для приложения {} уже выполняется, пропускаем дублирующий запрос",
                     topicName, key);
    return;
  }
  const auto stop = own_.get_token();
  for (int attempt = 0;; ++attempt) {
    (this->*handler)(app);
    if (outstanding_.Wait(key, timings_.retryDelay(attempt), stop) || stop.stop_requested()) break;
    log_.Error().Msgf("таймаут ожидания ответа в {}", topicName);
  }
  outstanding_.End(key);
}

void Listener::RegisterAndVerify(std::stop_token stop) {
  const std::string appUID = tm_.AppUID();
  if (appUID.empty()) return;
  if (appUID.starts_with(kTempPrefix)) {
    bus::Publish(eb_, bus::kAppCloudRegRegisterRetryRequest,
                 bus::BusinessApp{.ID = appUID,
                                  .AppName = std::string(kAgentAppName),
                                  .Version = std::string(kAgentVersion)});
    return;
  }
  auto verified = bus::CallWithResponse(
      eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [](std::string) {
        return bus::Param{"verified", {}};
      },
      timings_.paramTimeout, stop);
  if (!verified)
    log_.Error().Err(verified.error()).Msg("Не удалось получить ответ от хранилища ключей");
  if (verified && verified->Value.is_boolean() && verified->Value.get<bool>()) {
    SendStartReport();
    return;
  }
  // The window or the service ended while asking: the next window asks again.
  if (stop.stop_requested()) return;
  bus::Publish(eb_, bus::kAppCloudVerifyRetryRequest,
               bus::BusinessApp{.AppUID = appUID, .Secret = tm_.AUID()});
}

// After the platform refused the agent: start over after a pause. One recovery at a time; more
// refusals meanwhile change nothing.
void Listener::handleBusinessAppErrorRegister(const bus::BusinessApp&) {
  if (recovering_.exchange(true)) {
    log_.Warn().Msg("Восстановление регистрации агента уже выполняется, пропускаем");
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{recovering_};

  ResetStartReportFlag();
  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{"verified", false});
  if (auto st = CheckTokenAndReconnect(); !st) {
    log_.Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
    return;
  }
  const auto stop = own_.get_token();
  if (!SleepFor(stop, timings_.errorPause)) return;
  RegisterAndVerify(stop);
}

// ---- answers ----

bool Listener::routeAnswer(std::string_view topicName, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!id.empty() && outstanding_.Answer(RetryKey(topicName, id))) return true;
  return false;
}

void Listener::handlerRegisterAnswer(const mqtt::Message& msg) {
  auto resp = mqtt::DecodePayload<mqtt::AppRegResponse>(msg.payload);
  if (!resp) {
    log_.Error().Msgf("Ошибка парсинга ответа в топкие {}: {}", kRegisterRetry,
                      resp.error().Text());
    return;
  }
  bool taken = false;
  // An answer with an error of its own answers nothing: the agent's request stays outstanding
  // and its retries go on.
  if (resp->Error.empty() && !resp->Result.empty())
    taken = routeAnswer(kRegisterRetry, {resp->Result[0].TemporaryID, resp->Result[0].ID});
  handlerTopicBusinessAppRegResponse(msg, *resp, taken);
}

void Listener::handlerVerifyAnswer(const mqtt::Message& msg) {
  auto resp = mqtt::DecodePayload<mqtt::AppVerifyResponse>(msg.payload);
  if (!resp) {
    log_.Error().Msgf("Ошибка парсинга ответа в топкие {}: {}", kVerifyRetry, resp.error().Text());
    return;
  }
  bool taken = false;
  if (resp->Error.empty() && !resp->Result.empty())
    taken = routeAnswer(kVerifyRetry, {resp->Result[0].AppUID});
  handlerTopicBusinessAppVerifyResponse(msg, *resp, taken);
}

void Listener::handlerTopicBusinessAppRegResponse(const mqtt::Message& msg,
                                                  const mqtt::AppRegResponse& resp,
                                                  bool outstanding) {
  log_.Debug().Msgf("Обработано сообщение для {}: {}", MaskTopic(msg.topic), Masked(resp));
  if (!resp.Error.empty()) {
    if (msg.earlier) return lateAnswer(msg);
    // Nothing names the application: every registration waiting for an answer is refused.
    log_.Error().Msgf("Общая ошибка регистрации приложения: {}", resp.Error);
    refuseAllRegistrations();
    return;
  }
  if (resp.Result.empty()) return;
  const auto& r = resp.Result[0];
  bus::BusinessApp app{.ID = r.TemporaryID, .AppUID = r.ID};

  // The agent's own: its id now, or the one of its recent request (the id changes as soon as
  // the first answer has been acted on, and a duplicate may come after that).
  if (!r.TemporaryID.empty() && (r.TemporaryID == tm_.AppUID() ||
                                 outstanding_.Known(RetryKey(kRegisterRetry, r.TemporaryID)))) {
    // Only the answer to the agent's outstanding request counts: a duplicate or a replay
    // would register (and later rebuild the session) a second time.
    // An answer for the temporary id the agent still holds is late, not a duplicate: a request
    // of an earlier run (kept for it, or collected from a session it left), and asking again
    // would give the agent a second id.
    const bool late = !outstanding && r.TemporaryID.starts_with(kTempPrefix) &&
                      r.TemporaryID == tm_.AppUID() && r.Error.empty() && !r.ID.empty();
    if (!outstanding && !late) {
      log_.Warn().Msgf(
          "Ответ в {} для агента {} без ожидающего запроса (повтор или дубликат), "
          "пропускаем",
          kRegisterRetry, r.TemporaryID);
      return;
    }
    if (late)
      log_.Warn().Msgf("Поздний ответ в {} для агента {}: регистрация применяется", kRegisterRetry,
                       r.TemporaryID);
    std::string error = r.Error;
    // Storing an empty id would leave the agent without any id for good.
    if (error.empty() && r.ID.empty()) error = "платформа не выдала постоянный идентификатор";
    if (!error.empty()) {
      log_.Error().Msgf("Ошибка регистрации приложения {}: {}", r.TemporaryID, error);
      bus::Publish(eb_, bus::kCloudAppVerifyError, app);
      return;
    }
    // The follow-up waits up to the statistics acknowledgement: never on the delivery thread.
    if (!followUps_->Post([this, id = r.ID] { agentRegistered(id); }))
      followUpRefused(r.TemporaryID);
    return;
  }

  if (!r.Error.empty()) {
    log_.Error().Msgf("Ошибка регистрации приложения {}: {}", r.TemporaryID, r.Error);
    app.AppUID.clear();  // tells the caller that registration failed
  }
  if (msg.earlier) lateAnswer(msg);
  replyRegistered(app, msg.earlier);
}

// The follow-up task refuses work when its queue is full, and when the listener is going away.
void Listener::followUpRefused(const std::string& id) {
  if (own_.stop_requested())
    log_.Warn().Msgf("Слушатель останавливается, ответ для {} не обработан", id);
  else
    log_.Error().Msgf("Очередь задач слушателя переполнена, ответ для {} не обработан", id);
}

void Listener::agentRegistered(std::string appUID) {
  tm_.SetAppUID(appUID);
  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{"appuid", appUID});

  log_.Debug().Msg("Триггер немедленной отправки статистики (с ожиданием подтверждения)");
  const auto stop = own_.get_token();
  auto ack = bus::CallWithResponse(
      eb_, bus::kAppAppStatisticsWrite, bus::kAgentAppStatisticsAck,
      [&](std::string) { return bus::IDRequest{appUID}; }, timings_.statisticsAckTimeout, stop);
  if (!ack)
    log_.Warn().Msgf(
        "Не дождались подтверждения отправки статистики за {}: {}. Продолжаем верификацию.",
        timings_.statisticsAckTimeout, ack.error().Text());
  else
    log_.Debug().Msg("Подтверждение отправки статистики получено, продолжаем верификацию");
  if (stop.stop_requested()) return;
  bus::Publish(eb_, bus::kAppCloudVerifyRetryRequest,
               bus::BusinessApp{.AppUID = tm_.AppUID(), .Secret = tm_.AUID()});
}

void Listener::handlerTopicBusinessAppVerifyResponse(const mqtt::Message& msg,
                                                     const mqtt::AppVerifyResponse& resp,
                                                     bool outstanding) {
  log_.Debug().Msgf("Обработано сообщение для {}: {}", MaskTopic(msg.topic), Masked(resp));
  // An answer that names no application refuses every verification waiting for one.
  if (msg.earlier && (!resp.Error.empty() || resp.Result.empty())) return lateAnswer(msg);
  if (!resp.Error.empty()) {
    log_.Error().Msgf("Общая ошибка верификации приложения: {}", resp.Error);
    refuseAllVerifications();
    return;
  }
  if (resp.Result.empty()) {
    log_.Error().Msg("Верификация приложения на сервере не вернула результат");
    refuseAllVerifications();
    return;
  }
  const auto& r = resp.Result[0];
  bus::BusinessApp app{.AppUID = r.AppUID};

  if (!r.AppUID.empty() &&
      (r.AppUID == tm_.AppUID() || outstanding_.Known(RetryKey(kVerifyRetry, r.AppUID)))) {
    if (!outstanding) {
      log_.Warn().Msgf(
          "Ответ в {} для агента {} без ожидающего запроса (повтор или дубликат), "
          "пропускаем",
          kVerifyRetry, r.AppUID);
      return;
    }
    if (!r.Error.empty()) {
      log_.Error().Msgf("Ошибка верификации приложения {}: {}", r.AppUID, r.Error);
      bus::Publish(eb_, bus::kCloudAppVerifyError, app);
      return;
    }
    // Rebuilding the session from its own delivery thread is not possible: a task of ours.
    if (!followUps_->Post([this] { agentVerified(); })) followUpRefused(r.AppUID);
    return;
  }

  if (r.Error.empty()) {
    app.Verify = true;
  } else {
    log_.Error().Msgf("Ошибка верификации приложения {}: {}", r.AppUID, r.Error);
  }
  if (msg.earlier) lateAnswer(msg);
  replyVerified(app, msg.earlier);
}

void Listener::agentVerified() {
  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{"verified", true});
  log_.Info().Msg("Верификация успешна: включаем LWT и перезапускаем MQTT-клиент");
  client_.SetConnectionBreakWill(tm_.AUID());
  auto token = tm_.GetToken();
  if (!token) {
    log_.Error()
        .Err(token.error())
        .Msg("Не удалось получить токен для переподключения MQTT после верификации");
  } else {
    // The subscriptions come back through the rebuild notification.
    if (auto st = client_.UpdateCredentials(*token); !st)
      log_.Error().Err(st.error()).Msg("Ошибка переподключения MQTT после установки LWT");
  }
  SendStartReport();
}

// A caller whose own call has given up is told all the same (nobody hears it); the answer is late
// when no caller still waits for it.
void Listener::replyRegistered(const bus::BusinessApp& app, bool earlier) {
  const bool waited = !earlier && registrations_.Waiting(app.ID, timings_.callerWait);
  // An answer to an earlier start's request is never handed to a caller of this one.
  auto callers = earlier ? decltype(registrations_.Take(app.ID)){} : registrations_.Take(app.ID);
  auto request = registering_.Answered(app.ID);
  if (!waited) {
    log_.Debug().Msgf("Ответ в {} для {} никто не ожидает", bus::kCloudRegAppRegisterResponse.Name,
                      app.ID);
    if (!app.AppUID.empty()) lateRegistration(app, request);
  }
  for (const auto& meta : callers) bus::Reply(eb_, bus::kCloudRegAppRegisterResponse, app, meta);
}

void Listener::replyVerified(const bus::BusinessApp& app, bool earlier) {
  const bool waited = !earlier && verifications_.Waiting(app.AppUID, timings_.callerWait);
  auto callers =
      earlier ? decltype(verifications_.Take(app.AppUID)){} : verifications_.Take(app.AppUID);
  auto request = verifying_.Answered(app.AppUID);
  if (!waited) {
    log_.Debug().Msgf("Ответ в {} для {} никто не ожидает", bus::kCloudAppVerifyResponse.Name,
                      app.AppUID);
    if (app.Verify) lateVerification(app, request);
  }
  for (const auto& meta : callers) bus::Reply(eb_, bus::kCloudAppVerifyResponse, app, meta);
}

// The platform has registered the application: its id is kept for the application's next call,
// and stored under the instance id of the request it answers.
void Listener::lateRegistration(const bus::BusinessApp& app,
                                const std::optional<AppRequests::Request>& req) {
  log_.Info().Msgf("Поздний ответ регистрации для {}: приложение зарегистрировано в облаке как {}",
                   app.ID, app.AppUID);
  if (!req) return;  // made before this start: no application call can be told of it
  registering_.Keep(AppKey(req->request.AppName, req->request.Version), app);
  if (!app.ID.starts_with(kTempPrefix) || app.ID.size() == kTempPrefix.size()) return;
  bus::Publish(eb_, bus::kAppAgentAppWrite,
               bus::BusinessApp{.ID = app.ID.substr(kTempPrefix.size()),
                                .AppUID = app.AppUID,
                                .AppName = req->request.AppName,
                                .Version = req->request.Version});
}

// Only a positive answer to a request of this run is applied: a late refusal of an old secret
// must not undo a verification made since, and an answer to nothing the agent asked for
// verifies nobody.
void Listener::lateVerification(const bus::BusinessApp& app,
                                const std::optional<AppRequests::Request>& req) {
  if (!req) return;
  log_.Info().Msgf("Поздний ответ верификации для {}: приложение верифицировано", app.AppUID);
  verifying_.Keep(AppKey(req->request.AppUID, req->request.Secret), app);
  auto stored = bus::CallWithResponse(
      eb_, bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse,
      [&](std::string) { return bus::IDRequest{app.AppUID}; }, timings_.paramTimeout,
      own_.get_token());
  if (!stored || stored->ID.empty()) return;  // an application this device does not keep
  bus::BusinessApp write = *stored;
  write.Verify = true;
  write.SetsVerify = true;
  bus::Publish(eb_, bus::kAppAgentAppWrite, std::move(write));
}

void Listener::lateAnswer(const mqtt::Message& msg) {
  log_.Info().Msgf("Поздний ответ на {}: запрос сделан до перезапуска агента, ожидающим "
                   "не передаётся",
                   MaskTopic(msg.topic));
}

void Listener::refuseAllRegistrations() {
  registering_.Clear();
  auto callers = registrations_.TakeAll();
  if (callers.empty())
    log_.Debug().Msgf("Ответ в {} никто не ожидает", bus::kCloudRegAppRegisterResponse.Name);
  for (const auto& [temporaryID, meta] : callers)
    bus::Reply(eb_, bus::kCloudRegAppRegisterResponse, bus::BusinessApp{.ID = temporaryID}, meta);
}

void Listener::refuseAllVerifications() {
  verifying_.Clear();
  auto callers = verifications_.TakeAll();
  if (callers.empty())
    log_.Debug().Msgf("Ответ в {} никто не ожидает", bus::kCloudAppVerifyResponse.Name);
  for (const auto& [appUID, meta] : callers)
    bus::Reply(eb_, bus::kCloudAppVerifyResponse, bus::BusinessApp{.AppUID = appUID}, meta);
}

// ---- connection notices ----

void Listener::notifyAboutVerifiedApps(std::stop_token stop) {
  log_.Info().Msg("Поиск верифицированных приложений для отправки уведомлений");
  const std::string appUID = tm_.AppUID();
  if (appUID.empty()) {
    log_.Info().Msg("AppUID агента не найден, уведомления об инициализации не отправляются");
    return;
  }
  if (appUID.starts_with(kTempPrefix)) {
    log_.Info().Msg("AppUID агента - временный, уведомления об инициализации не отправляются");
    return;
  }
  bus::BusinessApps apps{bus::BusinessApp{.AppUID = appUID,
                                          .AppName = std::string(kAgentAppName),
                                          .Verify = true,
                                          .Version = std::string(kAgentVersion)}};
  auto connected = bus::CallWithResponse(
      eb_, bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse,
      [](std::string) { return bus::CommonRequest{}; }, timings_.paramTimeout, stop);
  if (!connected)
    log_.Warn()
        .Err(connected.error())
        .Msg(
            "Не удалось получить список подключенных верифицированных приложений, отправляем "
            "уведомление только об агенте");
  else
    apps.insert(apps.end(), connected->begin(), connected->end());
  log_.Debug().Msgf("Отправка уведомлений об инициализации для {} приложений", apps.size());
  bus::Publish(eb_, bus::kAppCloudConnInitRequest, std::move(apps));
}

void Listener::handleBusinessAppConnectionInit(const bus::BusinessApps& apps) {
  auto id = NewUUID();
  if (!id) {
    log_.Error().Msgf("Ошибка сериализации данных: {}", id.error().Text());
    return;
  }
  // Nobody waits for this notice; a failure to make or store it is logged where it happens.
  (void)sendBusinessAppConnection(mqtt::kOutConnectionInit, apps, *id);
}

void Listener::handleBusinessAppConnectionStop(const bus::BusinessApps& apps,
                                               const bus::Meta& meta) {
  auto id = NewUUID();
  if (!id) {
    log_.Error().Msgf("Ошибка сериализации данных: {}", id.error().Text());
    return;
  }
  // The platform echoes the notice's id; that is how its answer finds the caller.
  const bool waits = !meta.correlation.empty();
  if (waits && !disconnections_.Add(*id, meta))
    log_.Warn().Msgf("Слишком много запросов ждут ответа в {} ({}), ответ не будет доставлен",
                     bus::kCloudAppConnCloseResponse.Name, kCallersLimit);
  if (auto st = sendBusinessAppConnection(mqtt::kOutConnectionStop, apps, *id); !st && waits)
    disconnections_.Remove(*id, meta.correlation);
}

Status Listener::sendBusinessAppConnection(const mqtt::OutboundTopic& topic,
                                           const bus::BusinessApps& apps,
                                           const std::string& externalID) {
  inventory::OsInfo os;
  if (auto got = software_.GetInstalledOperationSystem(); got) os = *got;
  std::vector<mqtt::ApplicationConnectionInit> list;
  list.reserve(apps.size());
  for (const auto& app : apps)
    list.push_back(mqtt::MakeApplicationConnectionInit(app.AppUID, app.AppName, app.Version, os));
  auto notice = mqtt::MakeAppConnectionInitRequest(std::move(list), std::string(kAgentVersion),
                                                   GetLocalTimezone(), externalID);
  auto payload = mqtt::EncodePayload(notice);
  if (!payload) {
    log_.Error().Msgf("Ошибка сериализации данных: {}", payload.error().Text());
    return std::unexpected(payload.error());
  }
  return postRequest(topic, *payload, Masked(notice));
}

Result<mqtt::AppConnectionInitResponse> Listener::processBusinessAppConnectionResponse(
    const mqtt::Message& msg) {
  auto resp = mqtt::DecodePayload<mqtt::AppConnectionInitResponse>(msg.payload);
  if (!resp) {
    log_.Error().Err(resp.error()).Msg("Ошибка при парсинге ответа на уведомление");
    return resp;
  }
  log_.Debug().Msgf("Обработано сообщение для {}: {}", MaskTopic(msg.topic), Masked(*resp));
  if (!resp->Error.empty()) {
    log_.Error().Msgf("Общая ошибка в ответе на уведомление: {}", resp->Error);
    return resp;
  }
  for (const auto& r : resp->Result) {
    if (!r.Error.empty())
      log_.Error().Msgf("Ошибка в уведомлении для приложения {}: {}", r.AppUID, CutForLog(r.Error));
    else
      log_.Info().Msgf("Успешное уведомление для приложения {}", r.AppUID);
  }
  if (!resp->ExternalID.empty()) log_.Debug().Msgf("External ID ответа: {}", resp->ExternalID);
  return resp;
}

void Listener::handlerTopicBusinessAppConnectionInitResponse(const mqtt::Message& msg) {
  // The answer is only logged; nobody waits for it.
  (void)processBusinessAppConnectionResponse(msg);
}

// The platform has answered a disconnection notice, whatever the answer says. An answer that
// names its notice goes to that notice's caller; one that names none (undecodable, or without
// the id) to every caller still waiting, since the platform did answer.
void Listener::handlerTopicBusinessAppConnectionStopResponse(const mqtt::Message& msg) {
  auto resp = processBusinessAppConnectionResponse(msg);
  const auto& topic = bus::kCloudAppConnCloseResponse;
  if (resp && !resp->ExternalID.empty()) {
    auto callers = disconnections_.Take(resp->ExternalID);
    if (callers.empty())
      log_.Debug().Msgf("Ответ в {} для {} никто не ожидает", topic.Name, resp->ExternalID);
    for (const auto& meta : callers) bus::Reply(eb_, topic, true, meta);
    return;
  }
  auto callers = disconnections_.TakeAll();
  if (callers.empty()) log_.Debug().Msgf("Ответ в {} никто не ожидает", topic.Name);
  for (const auto& [id, meta] : callers) bus::Reply(eb_, topic, true, meta);
}

}  // namespace zel::platform::listener
