/*
 * Alternates the agent between windows of connection to the broker and pauses. A task started by
 * InitWithRetry obtains a token, retrying until it succeeds, makes one MQTT session and then
 * becomes the window loop, which waits on the token manager's signals. An open signal connects,
 * starts the workers on tasks of their own and arms the disconnect timer; a close signal stops
 * them and arms the timer of the next window. Timers do no window work themselves, they raise the
 * next signal, so the loop's task is the one that changes windows and timers. Once the loop runs,
 * destruction finishes only after the service's stop.
 */
#include "platform/platform_client.h"

#include "foundation/timestamp.h"

#include <condition_variable>

#include "bus/topics.h"
#include "log/fault.h"
#include "os/memory.h"
#include "foundation/platform_seconds.h"
#include "foundation/retry.h"
#include "foundation/timestamp.h"

namespace zel::platform {

using namespace std::chrono_literals;

// A one-shot timer in a task of its own: it fires, is reset, or sees the stop signal. Reset never
// waits, whether or not the timer still runs.
class PlatformClient::Timer {
 public:
  // Exactly one of the three callbacks runs, on the timer's own task. `log` is held by reference
  // and must outlive the timer.
  Timer(std::stop_token stop, Duration d, std::function<void()> fired, std::function<void()> reset,
        std::function<void()> stopped, const Logger& log)
      : running_(true) {
    thread_ = std::jthread([this, stop, d, fired = std::move(fired), reset = std::move(reset),
                            stopped = std::move(stopped), &log] {
      RunGuarded(log, /*fatal=*/true, [&] {
        bool wasReset = false;
        {
          std::unique_lock lock(mu_);
          // The wait returns the predicate's value: true after a reset, false when `d` has passed.
          // The predicate is tested before sleeping, so a Reset made before the task got this far
          // still counts.
          wasReset = cv_.wait_for(lock, stop, d, [&] { return reset_; });
        }
        // Stop is tested first, so a timer that was reset or ran out just as the service stops
        // takes the stop path and raises no further signal.
        if (stop.stop_requested())
          stopped();
        else if (wasReset)
          reset();
        else
          fired();
      });
      // Cleared after the callback has returned, so a timer that is not Running can be destroyed
      // with next to no wait in the join.
      running_ = false;
    });
  }
  // Joins without ending the wait: destroying a timer that still runs blocks until it fires, is
  // reset or sees the stop.
  ~Timer() {
    if (thread_.joinable()) thread_.join();
  }
  bool Running() const { return running_; }
  void Reset() {
    {
      std::lock_guard lock(mu_);
      reset_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool reset_ = false;
  std::atomic<bool> running_;
  std::jthread thread_;
};

PlatformClient::PlatformClient(std::stop_token stop, bus::EventBus& eb, WaitGroup& parentWaitGroup,
                               std::shared_ptr<auth::IClient> clientREST, const Logger& log,
                               SessionFactory sessions, WorkerFactory workers, Timings timings)
    : ctx_(stop),
      parentWaitGroup_(parentWaitGroup),
      clientREST_(std::move(clientREST)),
      eb_(eb),
      log_(log),
      sessions_(std::move(sessions)),
      workers_(std::move(workers)),
      timings_(std::move(timings)) {
  // Filled in before any task exists; calling an empty std::function in initTask would throw.
  if (!timings_.retryDelay) timings_.retryDelay = RetryTimeout;
  tokenManager_ =
      std::make_unique<auth::TokenManager>(*clientREST_, eb_, log_, ctx_, timings_.tokens);
  tokenManager_->StartTimeoutPollingOnStart();
}

// The loop's task is joined first because it spawns workers and replaces timers; after that
// nothing adds to either. The workers are joined next, while the session and the workers' objects
// they refer to are still alive, and the timers last.
PlatformClient::~PlatformClient() {
  if (initTask_.joinable()) initTask_.join();
  {
    std::lock_guard lock(tasksMu_);
    tasks_.clear();
  }
  disconnectTimer_.reset();
  nextConnectionTimer_.reset();
  finishedTimers_.clear();
}

// Removing an ended task joins its thread, which is quick as its body is over. The lock is held
// throughout, and in the destructor while joining too, so a body must not call spawn itself.
void PlatformClient::spawn(std::function<void()> body) {
  std::lock_guard lock(tasksMu_);
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // Shared between the task and its entry, so the flag stays in place when the vector moves its
  // entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        })});
}

// Blocks for up to paramTimeout, or until the service stops; an error means no answer, not an
// empty value.
Result<Json> PlatformClient::readParam(const std::string& key) {
  auto answer = bus::CallWithResponse(
      eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](std::string) { return bus::Param{key, {}}; }, timings_.paramTimeout, ctx_);
  if (!answer) return std::unexpected(answer.error());
  return answer->Value;
}

void PlatformClient::InitWithRetry(const std::string& mqttAddress) {
  mqttAddress_ = mqttAddress;
  log_.Debug().Msg("Группа ожидания: добавляем запущенный клиент взаимодействия с облачной платформой");
  // Counted before the task starts, so a waiter on the group cannot find it empty while the task
  // is still coming up.
  parentWaitGroup_.Add(1);
  initTask_ = std::jthread([this] {
    // A fault here (the random source failing, no thread for a timer) leaves the agent without
    // its platform link for good: it ends the process, and the service manager restarts it.
    RunGuarded(log_, /*fatal=*/true, [this] { initTask(); });
    log_.Debug().Msg("Группа ожидания: освобождаем клиент от взаимодействия с облачной платформой");
    parentWaitGroup_.Done();
  });
}

void PlatformClient::initTask() {
  const std::string address = mqttAddress_;
  int attempt = 0;
  while (true) {
    if (ctx_.stop_requested()) {
      log_.Warn().Msg("Остановка попыток инициализации платформенного клиента (контекст завершён)");
      return;
    }
    // Numbered from 0: the first try asks for retryDelay(0), the second for retryDelay(1). The
    // delay is slept only if this try fails.
    Duration delay = timings_.retryDelay(attempt++);
    log_.Info().Msg("Попытка инициализации платформенного клиента...");
    auto waitOrStop = [&] {
      if (SleepFor(ctx_, delay)) return true;
      log_.Warn().Msg("Остановка попыток инициализации платформенного клиента");
      return false;
    };
    if (auto st = tokenManager_->Init(); !st) {
      log_.Warn().Msgf("Ошибка инициализации менеджера токенов: {}", st.error().Text());
      if (!waitOrStop()) return;
      continue;
    }
    auto token = tokenManager_->GetToken();
    if (!token) {
      log_.Warn().Msgf("Ошибка получения токена: {}", token.error().Text());
      if (!waitOrStop()) return;
      continue;
    }
    // A missing answer, an error or a value that is not a boolean counts as not verified, and the
    // session is made without another try.
    auto verified = readParam("verified");
    SessionParams params{address,
                         tokenManager_->AUID(),
                         *token,
                         tokenManager_->SessionID(),
                         verified && verified->is_boolean() && verified->get<bool>(),
                         timings_.connectJitter};
    clientMQTT_ = sessions_(params);
    // Listed before its first CONNECT: killed right after it, this start still leaves a session
    // the next one knows of. A store that cannot list it does not keep the agent off the
    // platform.
    if (auto st = clientMQTT_->Record(); !st)
      log_.Error().Msgf("Не удалось внести сессию MQTT в список до подключения: {}",
                        st.error().Text());
    sessionAddress_ = address;
    log_.Info().Msg("MQTT клиент создан, начинаем циклический режим работы");
    // Opens the first window without a timer: start() finds this signal on its first wait.
    tokenManager_->Signals().RaiseOpen();
    start();
    return;
  }
}

// Returns only when the service stops. A failed connection does not end it, since startActiveWork
// raises the open signal again.
void PlatformClient::start() {
  auto& signals = tokenManager_->Signals();
  while (true) {
    switch (signals.Wait(ctx_)) {
      case auth::WindowSignals::Event::kStopped:
        log_.Info().Msg("Остановка циклического режима работы (контекст завершён)");
        return;
      case auth::WindowSignals::Event::kOpen:
        log_.Info().Msg("Запустим цикл работы с очередью");
        // An open that comes before the pause is over ends the pause, otherwise its timer would
        // raise a second open later. If the timer itself raised this one, its wait is already past
        // and the reset changes nothing.
        if (nextConnectionTimer_ && nextConnectionTimer_->Running()) nextConnectionTimer_->Reset();
        updateConnectionParameters();
        // The previous window's workers end before this window's start, even when its session
        // is already gone.
        if (clientMQTT_->IsConnected() || window_) Stop();
        if (startActiveWork()) log_.Info().Msg("Работа с очередью запущена");
        break;
      case auth::WindowSignals::Event::kClose:
        log_.Info().Msg("Остановка цикла работы с очередью");
        // Likewise, a close ahead of the TTL cancels the timer that would raise another close.
        if (disconnectTimer_ && disconnectTimer_->Running()) disconnectTimer_->Reset();
        Stop();
        // The window's work (reports, platform tasks, the session's buffers) has freed what it
        // allocated; until the next window the agent idles, so the pages go back now.
        ReleaseFreedMemory();
        StartNextConnectionWaiter();
        break;
    }
  }
}

void PlatformClient::updateConnectionParameters() {
  // A value that is no length at all reads like an absent one: no pause, no end of window.
  auto toDuration = [this](const Json& v) {
    return PlatformSeconds(v, timings_.second).value_or(Duration::zero());
  };
  if (auto url = readParam("mqtt_url"); url) {
    // Null becomes empty text and leaves the address as it was; a value of another type is taken
    // as its JSON text, so the number 42 reads as "42".
    std::string text = url->is_string() ? url->get<std::string>()
                       : url->is_null() ? ""
                                        : url->dump();
    if (!text.empty()) mqttAddress_ = text;
  }
  // A read that fails keeps the length of the previous window, while an answer that is no length
  // sets zero.
  if (auto v = readParam("next_connection"); v) nextConnection_ = toDuration(*v);
  if (auto v = readParam("connection_ttl"); v) connectionTTL_ = toDuration(*v);
  log_.Info().Msgf("Обновлены параметры подключения: NextConnection={}, ConnectionTTL={}, MqttURL={},",
                   FormatDuration(nextConnection_), FormatDuration(connectionTTL_), mqttAddress_);
}

// True once the window is up with its workers started. It runs on the loop's task, so signals
// raised during the connect or the pause after a failure are handled afterwards.
bool PlatformClient::startActiveWork() {
  log_.Info().Msg("Запуск активной работы MQTT клиента");
  if (auto st = clientMQTT_->Connect(ctx_); !st) {
    // The service stopping while the link came up is no failure of the link.
    if (ctx_.stop_requested()) {
      log_.Info().Msgf("Подключение к облаку прервано остановкой сервиса: {}", st.error().Text());
      return false;
    }
    log_.Error().Msgf("Ошибка первоначального подключения к облаку: {}", st.error().Text());
    bus::Publish(eb_, bus::kAgentStatusUpdate,
                 Json{{"broker", {{"address", sessionAddress_}, {"connected", false}}}});
    if (!SleepFor(ctx_, timings_.connectFailurePause)) {
      log_.Warn().Msg("Остановка попыток инициализации платформенного клиента");
      return false;
    }
    // The window is tried again rather than given up until the next restart.
    tokenManager_->Signals().RaiseOpen();
    return false;
  }
  const int64_t now = Timestamp::Now().unix;
  Json opening{{"open", true}, {"since", now}, {"closes_at", nullptr}, {"next_open_at", nullptr}};
  auto opened = log_.Info();
  opened.Str("window", "open");
  // Both lengths must be positive for the window to have an end; otherwise closes_at stays null
  // and no disconnect timer is armed below. With now = 1000 and a TTL of 90 s, closes_at is 1090.
  if (nextConnection_ > Duration::zero() && connectionTTL_ > Duration::zero()) {
    const int64_t closes = now + std::chrono::duration_cast<std::chrono::seconds>(connectionTTL_).count();
    opening["closes_at"] = closes;
    opened.Str("until", LocalClock(closes));
  }
  opened.Msg("Успешное подключение к облаку");
  bus::Publish(eb_, bus::kAgentStatusUpdate,
               Json{{"window", std::move(opening)},
                    {"broker", {{"address", sessionAddress_}, {"connected", true}, {"last_contact_at", now}}}});
  // Made once there is a live session and kept for later windows, which start the same objects
  // again.
  if (!cloud_.listener && !cloud_.sender && workers_)
    cloud_ = workers_(clientMQTT_->Messaging(), *tokenManager_);
  // If the service has already stopped, the stop callback runs inside this constructor, and the
  // workers spawned below see a stopped token and skip their Start.
  window_ = std::make_unique<Window>(ctx_);
  const auto window = window_->stop.get_token();
  if (cloud_.listener)
    runWorker(*cloud_.listener, window, "Группа ожидания: добавляем слушателя сообщений",
              "Запуск слушателя сообщений от облака", "Группа ожидания: освобождаем слушателя сообщений");
  if (cloud_.sender)
    runWorker(*cloud_.sender, window, "Группа ожидания: добавляем отправителя сообщений",
              "Запуск отсылки в облако", "Группа ожидания: освобождаем отправителя сообщений");
  // Runs once the listener has subscribed, beside it and the sender.
  if (auto* collector = clientMQTT_->Collector())
    runWorker(*collector, window, "Группа ожидания: добавляем сборщик прежних сессий MQTT",
              "Сбор прежних сессий MQTT", "Группа ожидания: освобождаем сборщик прежних сессий MQTT");
  if (nextConnection_ > Duration::zero() && connectionTTL_ > Duration::zero()) {
    log_.Info().Msgf("Завершим работу MQTT клиента через connectionTTL = {}",
                     FormatDuration(connectionTTL_));
    StartDisconnectWaiter();
  }
  return true;
}

// The worker is captured by reference and must outlive its task, and the texts by pointer, so they
// must be literals. The group is counted up before the spawn and released at the task's end. A
// fault in a worker is not fatal to the process.
void PlatformClient::runWorker(IWindowWorker& worker, std::stop_token window, const char* add,
                               const char* started, const char* release) {
  log_.Debug().Msg(add);
  parentWaitGroup_.Add(1);
  spawn([this, &worker, window, started, release] {
    RunGuarded(log_, /*fatal=*/false, [&] {
      log_.Info().Msg(started);
      // A window that ended before its task got going is not started late.
      if (!window.stop_requested()) worker.Start(window);
    });
    log_.Debug().Msg(release);
    parentWaitGroup_.Done();
  });
}

// Works without a window or a session too. The workers are told to stop before the link goes down,
// but their tasks are not joined here: spawn or the destructor does that.
void PlatformClient::Stop() {
  log_.Info().Msg("Остановка активной работы MQTT клиента");
  // Requested explicitly because destroying a stop_source does not request a stop. The workers'
  // tokens stay valid after the reset, as they share its state.
  if (window_) window_->stop.request_stop();
  window_.reset();
  if (cloud_.listener) cloud_.listener->Stop();
  if (cloud_.sender) cloud_.sender->Stop();
  if (clientMQTT_) {
    if (auto* collector = clientMQTT_->Collector()) collector->Stop();
    clientMQTT_->Disconnect();
    log_.Info().Msg("Отключение от MQTT брокера выполнено");
  }
}

void PlatformClient::StartDisconnectWaiter() {
  log_.Info().Msgf("Пауза перед разрывом подключением к MQTT: {}", FormatDuration(connectionTTL_));
  // Timers still running are kept, since destroying one would block the loop in its join.
  std::erase_if(finishedTimers_, [](const auto& t) { return !t->Running(); });
  // A window reopened early keeps its earlier timer running; only the newest can be reset.
  if (disconnectTimer_) finishedTimers_.push_back(std::move(disconnectTimer_));
  // The callback only raises the signal; tearing the window down or replacing timers from here
  // could make the timer's task join itself.
  disconnectTimer_ = std::make_unique<Timer>(
      ctx_, connectionTTL_,
      [this] {
        log_.Info().Msg("Отключение от MQTT брокера");
        tokenManager_->Signals().RaiseClose();
      },
      [this] { log_.Info().Msg("Остановка ожидания разрыва связи с MQTT по событию"); },
      [this] { log_.Info().Msg("Остановка ожидания разрыва связи с MQTT (контекст завершён)"); },
      log_);
}

void PlatformClient::StartNextConnectionWaiter() {
  const int64_t now = Timestamp::Now().unix;
  // Counted from the close, not from the last opening: closed at 1000 with a pause of 3600 s, the
  // next window is due at 4600. A zero pause makes the timer fire at once.
  const int64_t next = now + std::chrono::duration_cast<std::chrono::seconds>(nextConnection_).count();
  log_.Info()
      .Str("window", "closed")
      .Str("next", LocalClock(next))
      .Msgf("Пауза перед очередным подключением к MQTT: {}", FormatDuration(nextConnection_));
  bus::Publish(eb_, bus::kAgentStatusUpdate,
               Json{{"window", {{"open", false}, {"since", now}, {"closes_at", nullptr},
                                {"next_open_at", next}}},
                    {"broker", {{"connected", false}, {"last_contact_at", now}}}});
  // The list holds replaced timers of both kinds, so either waiter clears out what the other left.
  std::erase_if(finishedTimers_, [](const auto& t) { return !t->Running(); });
  if (nextConnectionTimer_) finishedTimers_.push_back(std::move(nextConnectionTimer_));
  nextConnectionTimer_ = std::make_unique<Timer>(
      ctx_, nextConnection_,
      [this] {
        log_.Info().Msg("Завершение паузы, начинаем работу");
        tokenManager_->Signals().RaiseOpen();
      },
      [this] {
        log_.Info().Msg(
            "Остановка ожидания запуска очередного подключения к связи с MQTT по событию");
      },
      [this] { log_.Info().Msg("Остановка циклического режима работы (контекст завершён)"); },
      log_);
}

}  // namespace zel::platform
