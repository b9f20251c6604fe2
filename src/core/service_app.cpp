#include "core/service_app.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <iostream>
#include <limits>

#include "bus/topics.h"
#include "log/fault.h"
#include "foundation/retry.h"
#include "os/system.h"
#include "foundation/version.h"

namespace zel::core {

int LogLevelFromSettings(const std::string& level) {
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 0;
}

ServiceApp::ServiceApp(std::shared_ptr<config::IConfig> cnf, Logger& log, storage::IStorage& st,
                       std::vector<Component> components, ServiceTimings timings,
                       AgentStatus* status)
    : cnf_(std::move(cnf)),
      log_(log),
      st_(st),
      components_(std::move(components)),
      timings_(timings),
      status_(status) {}

// Handlers of an internal request that proves the bus still runs its handlers.
constexpr bus::Topic<int> kHealthRequest{"agent.health.request"};
constexpr bus::Topic<int> kHealthResponse{"agent.health.response"};

void ApplyLogLimits(Logger& log, const config::LogConfig& settings) {
  auto apply = [&](int64_t value, const char* name, void (Logger::*set)(int)) {
    if (value <= 0) return;
    if (value > std::numeric_limits<int>::max()) {
      log.Warn().Msgf("Значение {} = {} вне допустимого диапазона, оставлено прежнее", name, value);
      return;
    }
    (log.*set)(static_cast<int>(value));
  };
  apply(settings.LogMaxSize, "log_depth_in_days", &Logger::SetMaxAge);
  apply(settings.LogMaxAge, "log_depth_in_mb", &Logger::SetSize);
}

ServiceApp::~ServiceApp() {
  if (!ctx_.stop_requested()) ctx_.request_stop();
  if (runThread_.joinable()) runThread_.join();
  // Components given up on at the drain may have ended since; those need not be left behind.
  if (abandoned_ && waitGroup_.WaitFor(timings_.drain) && componentsRunning_.WaitFor(timings_.drain))
    abandoned_ = false;
  for (auto& t : componentThreads_) {
    // A component that ignored the stop signal is left to the end of the process.
    if (t.joinable()) abandoned_ ? t.detach() : t.join();
  }
  teardown();
}

// The bus stops and drains before the state keeper it serves goes, so no handler runs on a
// destroyed keeper or store. With components abandoned, the bus and the keeper stay alive for
// them until the process ends.
void ServiceApp::teardown() {
  if (abandoned_) {
    health_ = {};
    statusSub_ = {};
    (void)keeper_.release();
    (void)eb_.release();
    return;
  }
  if (eb_ && !eb_->Stop(timings_.drain))
    log_.Error().Msg("Обработчики шины не завершились за отведённое время");
  health_.Reset();
  statusSub_.Reset();
  keeper_.reset();
  eb_.reset();
}

void ServiceApp::setState(State s) {
  {
    std::lock_guard lock(mu_);
    state_ = s;
  }
  cv_.notify_all();
}

Status ServiceApp::Start(bool interactive) {
  if (interactive) {
    auto admin = HasAdminPrivileges();
    if (!admin) log_.Fatal().Msg("ошибка определения прав пользователя");
    if (!*admin) {
      std::cout << "Для запуска сервиса необходимы права администратора" << std::endl;
      log_.Fatal().Msg("Для запуска сервиса необходимы права администратора");
    }
    isInteractiveMode_ = true;
    log_.Info().Msg("Старт сервиса из терминала");
  } else {
    isInteractiveMode_ = false;
    log_.Info().Msg("Старт сервиса из операционной системы");
  }
  setState(State::kStarted);
  runThread_ = std::thread([this] { RunGuarded(log_, /*fatal=*/true, [this] { Run(); }); });
  return {};
}

void ServiceApp::Run() {
  struct OnExit {
    ServiceApp& app;
    ~OnExit() {
      app.WaitAndClose();
      app.setState(State::kExited);
    }
  };
  RunGuarded(log_, /*fatal=*/false, [this] {
    OnExit onExit{*this};
    log_.Info().Msg("Запускаем сервис...");
    eb_ = std::make_unique<bus::EventBus>(log_, bus::EventBus::Options{.maxWorkers = timings_.busWorkers, .stop = ctx_.get_token()});
    eb_->SetFaultHandler([this](std::string_view, std::exception_ptr fault) {
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        SendToSentry(e.what(), false, log_);
      } catch (...) {
        SendToSentry("unknown fault", false, log_);
      }
    });
    if (status_) statusSub_ = status_->Subscribe(*eb_);
    keeper_ = std::make_unique<StateKeeper>(
        *eb_, st_, *cnf_, log_, ctx_.get_token(),
        [this](const config::AgentConfig& c) { applyLoggingConfig(c); }, timings_.keeper);
    keeper_->subscribe();
    health_ = bus::Subscribe(*eb_, kHealthRequest, [this](int n, const bus::Meta& meta) {
      bus::Reply(*eb_, kHealthResponse, n, meta);
    });
    startComponents();
    log_.Info().Msg("Сервис успешно запущен");
    ServiceManager::NotifyReady();
    setState(State::kRunning);
    waitForStop();
    log_.Info().Msg("Получен сигнал остановки сервиса");
  });
}

// Waits for the stop signal. Each period a request goes through the bus and its handler threads,
// and each server is called over a new loopback connection; only a round in which all of them
// answered pings the watchdog (when the service manager watches the service), so a wedged bus,
// main loop or server gets the service restarted. The operator's status shows the last round,
// with what did not answer, either way.
void ServiceApp::waitForStop() {
  const auto stop = ctx_.get_token();
  Duration period = timings_.watchdogPeriod;
  if (period <= Duration::zero()) period = ServiceManager::WatchdogPeriod();
  const bool watched = period > Duration::zero();
  if (!watched) period = timings_.healthPeriod;
  if (!watched && !status_) {
    SleepFor(stop, Duration::max());
    return;
  }
  auto ping = timings_.watchdogPing ? timings_.watchdogPing : [] { ServiceManager::NotifyWatchdog(); };
  const int64_t periodSeconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count());
  do {
    const auto failed = healthRound(period);
    const bool ok = failed.empty();
    if (ok && watched) ping();
    if (status_)
      status_->Merge(Json{{"health",
                           {{"ok", ok},
                            {"at", UnixNow()},
                            {"period_s", periodSeconds},
                            {"failed", failed}}}});
  } while (SleepFor(stop, period));
}

std::vector<std::string> ServiceApp::healthRound(Duration limit) {
  // The servers are called side by side with the bus's round, all within the round's limit: a
  // round that passes ends within the period (the watchdog's pings stay within its interval), and
  // one part that hangs does not use up the others' time and get them reported too.
  const Duration probeLimit = std::min(limit, timings_.probeLimit);
  std::vector<std::future<Status>> probes;
  for (const auto& c : components_) {
    if (!c.probe) {
      probes.emplace_back();
      continue;
    }
    auto call = [&c, probeLimit]() -> Status {
      try {
        return c.probe(probeLimit);
      } catch (const std::exception& e) {
        return Fail(e.what());
      }
    };
    try {
      probes.push_back(std::async(std::launch::async, call));
    } catch (const std::system_error&) {
      // No thread to be had (the unit's task limit): this one is called here, in turn.
      std::promise<Status> done;
      done.set_value(call());
      probes.push_back(done.get_future());
    }
  }
  std::vector<std::string> failed;
  auto answer = bus::CallWithResponse(
      *eb_, kHealthRequest, kHealthResponse, [](std::string) { return 1; }, limit, ctx_.get_token());
  if (!answer) {
    if (!ctx_.stop_requested())
      log_.Warn().Msgf("Шина не ответила на проверку работоспособности: {}", answer.error().Text());
    failed.emplace_back(kBusProbeName);
  }
  for (size_t i = 0; i < components_.size(); ++i) {
    if (!probes[i].valid()) continue;
    Status st = probes[i].get();
    if (st) continue;
    if (!ctx_.stop_requested())
      log_.Warn().Msgf("Не отвечает: {}: {}", components_[i].probeName, st.error().Text());
    failed.push_back(components_[i].probeName);
  }
  return failed;
}

void ServiceApp::startComponents() {
  for (auto& c : components_) {
    if (!c.prepare) continue;
    ComponentContext ctx{ctx_.get_token(), *eb_, *cnf_, log_, waitGroup_};
    RunGuarded(log_, c.fatal, [&] { c.prepare(ctx); });
  }
  for (auto& c : components_) {
    componentsRunning_.Add(1);
    componentThreads_.emplace_back([this, &c] {
      RunGuarded(log_, c.fatal, [&] {
        log_.Info().Msg(c.startLine);
        ComponentContext ctx{ctx_.get_token(), *eb_, *cnf_, log_, waitGroup_};
        c.run(ctx);
      });
      componentsRunning_.Done();
    });
  }
}

Status ServiceApp::Stop() {
  log_.Info().Msg("Останавливаем сервис...");
  ServiceManager::NotifyStopping();
  // A stop that arrives while Run is still setting up waits until the service runs (or Run has
  // already ended).
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ == State::kRunning || state_ == State::kExited ||
                                state_ == State::kCreated; });
  }
  if (eb_) sendShutdownNotifications();
  ctx_.request_stop();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ == State::kExited || state_ == State::kCreated; });
  }
  if (runThread_.joinable()) runThread_.join();
  return {};
}

void ServiceApp::sendShutdownNotifications() {
  log_.Info().Msg("Подготовка уведомления об отключении агента: проверка статуса верификации");
  auto param = [&](const char* key) {
    return bus::CallWithResponse(
        *eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
        [&](std::string) { return bus::Param{key, {}}; }, timings_.notifyCall);
  };
  auto verified = param("verified");
  if (!verified) {
    log_.Error().Err(verified.error()).Msg("Не удалось получить статус верификации агента");
    return;
  }
  if (!verified->Value.is_boolean() || !verified->Value.get<bool>()) {
    log_.Info().Msg("Агент не верифицирован, уведомление об отключении не отправляется");
    return;
  }
  auto appuid = param("appuid");
  if (!appuid) {
    log_.Error().Err(appuid.error()).Msg("Не удалось получить AppUID агента");
    return;
  }
  if (!appuid->Value.is_string() || appuid->Value.get<std::string>().empty()) {
    log_.Info().Msg("AppUID агента не найден, уведомление об отключении не отправляется");
    return;
  }
  std::string uid = appuid->Value.get<std::string>();
  if (uid.starts_with("temp_")) {
    log_.Info().Msg("AppUID агента - временный, уведомление об отключении не отправляется");
    return;
  }
  bus::BusinessApp agent;
  agent.AppUID = uid;
  agent.AppName = std::string(kAgentAppName);
  agent.Verify = true;
  agent.Version = std::string(kAgentVersion);
  bus::BusinessApps list{agent};
  auto connected = bus::CallWithResponse(
      *eb_, bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse,
      [](std::string) { return bus::CommonRequest{}; }, timings_.notifyCall);
  if (!connected) {
    log_.Warn().Err(connected.error()).Msg(
        "Не удалось получить список подключенных верифицированных приложений, отправляем "
        "уведомление только об агенте");
  } else {
    list.insert(list.end(), connected->begin(), connected->end());
  }
  log_.Debug().Msgf("Отправка уведомления об отключении агента для {} приложений", list.size());
  auto sent = bus::CallWithResponse(
      *eb_, bus::kAppCloudConnCloseRequest, bus::kCloudAppConnCloseResponse,
      [&](std::string) { return list; }, timings_.notifyCall);
  if (!sent)
    log_.Warn().Err(sent.error()).Msg("Не дождались подтверждения отправки уведомления об отключении");
}

// The component tasks themselves are waited for as well, within the same limit: what they log on
// their way out is written before the service reports that it has stopped.
void ServiceApp::WaitAndClose() {
  log_.Info().Msg("Дожидаемся завершения горутин");
  const auto start = std::chrono::steady_clock::now();
  bool done = waitGroup_.WaitFor(timings_.drain);
  if (done) {
    const auto left = timings_.drain - (std::chrono::steady_clock::now() - start);
    done = componentsRunning_.WaitFor(std::max(left, Duration::zero()));
  }
  if (done) {
    log_.Info().Msg("Все потоки завершились");
    // Only the normal stop drains the bus here; after a fault in Run the components still run
    // and the bus goes with the service.
    if (ctx_.stop_requested() && eb_ && !eb_->Stop(timings_.drain))
      log_.Error().Msg("Обработчики шины не завершились за отведённое время");
  } else {
    log_.Error().Msg("Тайм-аут завершения! Принудительно выходим");
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
}

void ServiceApp::applyLoggingConfig(const config::AgentConfig& settings) {
  log_.SetLevel(LogLevelFromSettings(settings.Log.LogLevel));
  log_.SetFile(settings.Log.LogFileName);
  ApplyLogLimits(log_, settings.Log);
}

}  // namespace zel::core
