#include "platform/listener/listener.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/retry.h"
#include "foundation/version.h"
#include "platform/listener/listener_internal.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/topics.h"

namespace zel::platform::listener {

namespace {

// Follow-ups of the agent's own registration and verification: one at a time, and the platform
// answers the agent's one outstanding request only once, so a handful is plenty.
constexpr size_t kFollowUpLimit = 16;

}  // namespace

Status WaitToken(const mqtt::TokenPtr& token) {
  if (!token) return Fail("MQTT отключен");
  if (!token->Wait()) return Fail("таймаут ожидания ответа брокера");
  return token->Error();
}

Listener::Listener(std::stop_token stop, bus::EventBus& eb, mqtt::ISession& client,
                   auth::TokenManager& tm, outbox::Outbox& outbox, const Logger& log,
                   Timings timings)
    : byService_(stop, std::function<void()>([this] { own_.request_stop(); })),
      eb_(eb),
      client_(client),
      tm_(tm),
      outbox_(outbox),
      log_(log),
      timings_(std::move(timings)),
      software_(own_.get_token(), log),
      inbox_(std::make_shared<Inbox>(own_.get_token(), eb, log, timings_.inbox)),
      gate_(std::make_shared<CallbackGate>()),
      registrations_(kCallersLimit, timings_.callerExpiry),
      verifications_(kCallersLimit, timings_.callerExpiry),
      disconnections_(kCallersLimit, timings_.callerExpiry),
      registering_(kCallersLimit, timings_.answerDue, timings_.lateAnswerMemory),
      verifying_(kCallersLimit, timings_.answerDue, timings_.lateAnswerMemory),
      followUps_(std::make_unique<SerialWorker>(own_.get_token(), kFollowUpLimit, log)) {
  if (!timings_.retryDelay) timings_.retryDelay = RetryTimeout;
  if (timings_.inboundHold == Duration::zero())
    if (const char* hold = std::getenv("ZELA_TEST_INBOUND_HOLD_SEC"); hold && *hold)
      timings_.inboundHold =
          std::chrono::seconds(std::clamp(std::strtol(hold, nullptr, 10), 0L, 86400L));

  rebuiltID_ = client_.OnSessionRebuilt([gate = gate_, this](const Status& connected) {
    CallbackGate::Pass pass(*gate);
    if (pass) onSessionRebuilt(connected);
  });

  subs_.push_back(bus::Subscribe(
      eb_, bus::kAppCloudRegRegisterRequest,
      [this](const bus::BusinessApp& a, const bus::Meta& m) { registerForCaller(a, m); }));
  subs_.push_back(bus::Subscribe(
      eb_, bus::kAppCloudVerifyRequest,
      [this](const bus::BusinessApp& a, const bus::Meta& m) { verifyForCaller(a, m); }));
  subs_.push_back(
      bus::Subscribe(eb_, bus::kAppCloudRegRegisterRetryRequest, [this](const bus::BusinessApp& a) {
        callHandlerWithRetry(&Listener::handleBusinessAppRegister, kRegisterRetry, a);
      }));
  subs_.push_back(
      bus::Subscribe(eb_, bus::kAppCloudVerifyRetryRequest, [this](const bus::BusinessApp& a) {
        callHandlerWithRetry(&Listener::handleBusinessAppVerify, kVerifyRetry, a);
      }));
  subs_.push_back(bus::Subscribe(eb_, bus::kCloudAppVerifyError, [this](const bus::BusinessApp& a) {
    handleBusinessAppErrorRegister(a);
  }));
  subs_.push_back(
      bus::Subscribe(eb_, bus::kAppCloudConnInitRequest,
                     [this](const bus::BusinessApps& a) { handleBusinessAppConnectionInit(a); }));
  // Before any window subscribes: no request of this run can be under way yet.
  resumeUnfinished(own_.get_token());
  // The inbox keeps what arrives from here on; what a previous run left goes first.
  handleLeftInbound();
  client_.SetInbox(inbox_);
  subs_.push_back(bus::Subscribe(eb_, bus::kAppCloudConnCloseRequest,
                                 [this](const bus::BusinessApps& a, const bus::Meta& m) {
                                   handleBusinessAppConnectionStop(a, m);
                                 }));
}

Listener::~Listener() {
  // What arrives from now on is not handled here: it stays in the inbox for the next start.
  client_.SetInbox(nullptr);
  // Waits that the listener's tasks are in (retries, the pause, bus calls, a window) end now.
  own_.request_stop();
  {
    std::unique_lock lock(startsMu_);
    startsCv_.wait(lock, [&] { return starts_ == 0; });
  }
  outbox_.Detach();
  gate_->Close();
  client_.RemoveSessionRebuilt(rebuiltID_);
  subs_.clear();
  followUps_.reset();
}

// ---- window ----

Listener::Handlers Listener::buildHandlers(const std::string& auid) {
  // An answer kept in a session of an earlier start answers a request of that start: it is
  // never handed to a caller of this one (nor refuses them all, when it is an error).
  auto answers = [this](void (Listener::*handler)(const mqtt::Message&)) {
    return [gate = gate_, this, handler](const mqtt::Message& msg) {
      CallbackGate::Pass pass(*gate);
      if (!pass) return;
      if (msg.earlier) {
        log_.Info().Msgf("Поздний ответ на {}: запрос сделан до перезапуска агента, ожидающим "
                         "не передаётся",
                         MaskTopic(msg.topic));
        return;
      }
      (this->*handler)(msg);
    };
  };
  Handlers h;
  h[mqtt::kInConfigImport.Name(auid)] = gated(&Listener::handlerTopicSetConfig);
  h[mqtt::kInConfigExport.Name(auid)] = gated(&Listener::handlerTopicGetConfig);
  h[mqtt::kInConfigTemplateExport.Name(auid)] = gated(&Listener::handlerTopicGetConfigTemplate);
  // Registration and verification answers of an earlier start are still applied (the
  // handlers see `earlier`): only their callers are gone.
  h[mqtt::kInRegisterApp.Name(auid)] = gated(&Listener::handlerRegisterAnswer);
  h[mqtt::kInVerifyApp.Name(auid)] = gated(&Listener::handlerVerifyAnswer);
  h[mqtt::kInConnectionInit.Name(auid)] =
      answers(&Listener::handlerTopicBusinessAppConnectionInitResponse);
  h[mqtt::kInConnectionStop.Name(auid)] =
      answers(&Listener::handlerTopicBusinessAppConnectionStopResponse);
  h[mqtt::kInPushUpdate.Name(auid)] = gated(&Listener::handlerTopicBusinessAppUpdate);
  return h;
}

mqtt::MessageHandler Listener::gated(void (Listener::*handler)(const mqtt::Message&)) {
  return [gate = gate_, this, handler](const mqtt::Message& msg) {
    CallbackGate::Pass pass(*gate);
    if (pass) (this->*handler)(msg);
  };
}

void Listener::subscribeAll(const Handlers& handlers, bool restoring) {
  for (const auto& [topic, handler] : handlers) {
    // QoS 1: the session is persistent, so the broker keeps the platform's requests for the
    // agent while its connection is down or its window closed.
    auto st = WaitToken(client_.Subscribe(topic, 1, handler));
    if (!st && restoring)
      log_.Error().Msgf("Ошибка восстановления подписки на топик {}: {}", MaskTopic(topic),
                        st.error().Text());
    else if (!st)
      log_.Error().Msgf("Ошибка подписки на топик {}: {}", MaskTopic(topic), st.error().Text());
    else if (restoring)
      log_.Debug().Msgf("Восстановлена подписка на топик: {}", MaskTopic(topic));
    else
      log_.Debug().Msgf("Успешно подписались на топик: {}", MaskTopic(topic));
  }
}

void Listener::Start(std::stop_token window) {
  {
    std::lock_guard lock(startsMu_);
    ++starts_;
  }
  struct Running {
    Listener& l;
    ~Running() {
      std::lock_guard lock(l.startsMu_);
      if (--l.starts_ == 0) l.startsCv_.notify_all();
    }
  } running{*this};
  if (auto st = CheckTokenAndReconnect(); !st) {
    log_.Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
    return;
  }
  // The AUID becomes part of every topic name: one holding a wildcard or a separator would
  // subscribe the agent to other agents' traffic.
  const std::string auid = tm_.AUID();
  if (auto st = mqtt::ValidateAUID(auid); !st) {
    log_.Error().Msgf("Недопустимый AUID, подписка на топики не выполняется: {}",
                      st.error().Text());
    return;
  }
  {
    std::lock_guard lock(windowMu_);
    // Stop has already run for this window: nothing may be left subscribed after it.
    if (window.stop_requested()) return;
    auto handlers = std::make_shared<const Handlers>(buildHandlers(auid));
    {
      std::lock_guard h(handlersMu_);
      handlers_ = handlers;
    }
    subscribeAll(*handlers, /*restoring=*/false);
    outbox_.Attach(client_, auid, [this] { return CheckTokenAndReconnect(); });
    windowOpen_ = true;
    registering_.WindowOpened();
    verifying_.WindowOpened();
  }
  log_.Info().Msg("Слушатель сообщений от облака запущен");
  // The window's work ends with the window, the service, or the listener.
  std::stop_source work;
  std::stop_callback byWindow(window, [&] { work.request_stop(); });
  std::stop_callback byListener(own_.get_token(), [&] { work.request_stop(); });
  RegisterAndVerify(work.get_token());
  notifyAboutVerifiedApps(work.get_token());
  waitForEnd(work.get_token());
  log_.Info().Msg("Остановка слушателя сообщений от облака");
}

void Listener::waitForEnd(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

// The window's subscriptions stay: the session is persistent, so the broker keeps what the
// platform sends while the agent is away and delivers it at the next connection.
void Listener::Stop() {
  std::lock_guard lock(windowMu_);
  windowOpen_ = false;
  outbox_.Detach();
  log_.Debug().Msg("Подписки на топики сохранены до следующего окна");
}

Status Listener::CheckTokenAndReconnect() {
  if (!client_.IsConnected()) {
    log_.Warn().Msg("MQTT отключен (сон/переподключение): listener реконнект отменен");
    return Fail("MQTT отключен");
  }
  auto token = tm_.GetToken();
  if (!token) return std::unexpected(token.error());
  if (auto st = client_.RenewCredentials(*token); !st) {
    log_.Error().Msgf("❌ Ошибка подключения: {}", st.error().Text());
    return st;
  }
  // The inbound subscriptions come back through the rebuild notification.
  return {};
}

void Listener::onSessionRebuilt(const Status& connected) {
  // A session that did not connect has nothing to subscribe on; the next rebuild will.
  if (connected) restoreSubscriptions();
}

void Listener::restoreSubscriptions() {
  std::shared_ptr<const Handlers> handlers;
  {
    std::lock_guard h(handlersMu_);
    handlers = handlers_;
  }
  if (!handlers) return;
  if (!client_.IsConnected()) {
    log_.Warn().Msg("Клиент не подключен, пропускаем восстановление подписок");
    return;
  }
  log_.Debug().Msg("Восстановление подписок после переподключения");
  subscribeAll(*handlers, /*restoring=*/true);
}

// ---- start report ----

void Listener::SendStartReport() {
  std::lock_guard lock(startReportMu_);
  if (startReportSent_) {
    log_.Debug().Msg("Стартовый отчет уже был отправлен, пропускаем дублирование");
    return;
  }
  bus::StartResponse report{.CommonRequest = {.AppID = "",
                                              .Service = std::string(mqtt::kStartReportService),
                                              .TaskName = std::string(mqtt::kStartReportTaskName)},
                            .Application = {.AppUID = tm_.AppUID(),
                                            .Name = std::string(kAgentAppName),
                                            .Vendor = std::string(kAgentVendor),
                                            .Version = std::string(kAgentVersion)}};
  log_.Debug().Msg("Отправка стартового отчета");
  bus::Publish(eb_, bus::kCloudAgentConfigReportRequest, std::move(report));
  startReportSent_ = true;
}

void Listener::ResetStartReportFlag() {
  std::lock_guard lock(startReportMu_);
  startReportSent_ = false;
  log_.Debug().Msg("Флаг стартового отчета сброшен");
}

}  // namespace zel::platform::listener
