/*
 * Collects a static and a dynamic statistics report and publishes each over MQTT at random
 * intervals, or both together when a bus request asks for it. Start runs the whole task in its
 * caller's thread: runTask reads the configured intervals, then statisticsThread sleeps until the
 * nearer due time or a trigger. Bus callbacks hand work to that loop only through triggered_ and
 * callers_ under mu_, while taskMu_ guards which task is running. Scheduled and requested reports
 * both end up in send, whose result decides whether the task goes on.
 */
#include "platform/stats/sender.h"

#include <algorithm>
#include <utility>

#include "bus/records.h"
#include "bus/topics.h"
#include "log/fault.h"
#include "os/memory.h"
#include "foundation/retry.h"
#include "platform/mqtt/topics.h"
#include "platform/stats/report.h"

namespace zel::platform::stats {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view Name(bool isStatic) { return isStatic ? "static" : "dynamic"; }

}  // namespace

StaticReportBuilder RealStaticReport() {
  return [](std::stop_token stop, const std::string& auid, const std::string& appuid,
            const Logger& log) { return GetStaticData(std::move(stop), auid, appuid, log); };
}

DynamicReportBuilder RealDynamicReport() {
  return [](const std::string& auid, const std::string& appuid, const Logger& log) {
    return GetDynamicData(auid, appuid, log);
  };
}

// With a one-second unit and a cap of 1800 s, 0 becomes 1 s, 300 stays 300 s and 5000 becomes 1800
// s. The product is formed only when it cannot exceed the cap.
Duration ClampPeriod(int64_t seconds, Duration second, Duration cap) {
  if (seconds < 1) seconds = 1;
  // Compared before multiplying: a configured interval of any size must not overflow the clock.
  if (second <= Duration::zero() || seconds > cap / second) return cap;
  return std::min(second * seconds, cap);
}

Sender::Sender(std::stop_token stop, bus::EventBus& eb, mqtt::ISession& client,
               auth::TokenManager& tm, const Logger& log, SenderTimings timings,
               ReportBuilders builders)
    : ctx_(std::move(stop)),
      eb_(eb),
      client_(client),
      tm_(tm),
      log_(log),
      timings_(timings),
      builders_(std::move(builders)) {}

Sender::~Sender() {
  Stop();
  // Comes after Stop and while mu_, callers_ and cv_ still exist, since onTrigger uses all three.
  subs_.clear();
}

void Sender::subscribeTriggerOnce() {
  // Made once for the life of the sender: a request that comes between windows waits for the
  // next window's task.
  std::call_once(subscribeOnce_, [this] {
    subs_.push_back(bus::Subscribe(
        eb_, bus::kAppAppStatisticsWrite,
        [this](const bus::IDRequest& req, const bus::Meta& meta) { onTrigger(req, meta); }));
  });
}

void Sender::onTrigger(const bus::IDRequest& req, const bus::Meta& meta) {
  log_.Debug().Msgf("Получен сигнал немедленной отправки статистики для AppUID={}", req.ID);
  {
    MutexLock lock(mu_);
    triggered_ = true;
    const auto now = Clock::now();
    // Expired callers go first, so they neither count towards the limit nor make a repeated
    // correlation look known.
    std::erase_if(callers_, [now](const Caller& c) { return c.expires <= now; });
    // A repeat of a waiting correlation adds no entry and does not extend its expiry; requests
    // with an empty correlation therefore share one entry.
    const bool known = std::any_of(callers_.begin(), callers_.end(), [&](const Caller& c) {
      return c.correlation == meta.correlation;
    });
    if (!known) {
      // Over the limit only the acknowledgement is lost: triggered_ is already set, so the send
      // still happens.
      if (callers_.size() >= kMaxAckCallers)
        log_.Warn().Msgf(
            "Слишком много запросов немедленной отправки статистики ({}), подтверждение для "
            "нового запроса не будет отправлено",
            callers_.size());
      else
        callers_.push_back({meta.correlation, now + timings_.ackKeep});
    }
  }
  cv_.notify_all();
}

// Empties the list whatever the send then yields, so an entry is acknowledged at most once;
// callers who expired while waiting are dropped unanswered.
std::vector<Sender::Caller> Sender::takeCallers() {
  const auto now = Clock::now();
  std::vector<Caller> out;
  for (auto& c : callers_)
    if (c.expires > now) out.push_back(std::move(c));
  callers_.clear();
  return out;
}

size_t Sender::WaitingCallers() const {
  MutexLock lock(mu_);
  return callers_.size();
}

void Sender::Start(std::stop_token window) {
  subscribeTriggerOnce();

  std::stop_source own;
  {
    UniqueLock lock(taskMu_);
    // Snapshot for spotting a Stop during the wait: if it reads 3 here and Stop raises it to 4,
    // this Start gives up even though the place is free.
    const uint64_t stops = stops_;
    // The newest window wins: any task still running is ended first. A Start whose window is
    // already over (its thread came late, after the next window's) takes nobody's place.
    while (running_ && !window.stop_requested()) {
      taskStop_->request_stop();
      taskCv_.wait(lock);
    }
    // A Stop that came while this Start waited ends it too, whichever of them woke first.
    if (stops_ != stops || window.stop_requested()) return;
    running_ = true;
    taskStop_ = &own;
  }
  {
    // The task ends at the first of: its window, the service's stop, Stop.
    auto forward = [&own] { own.request_stop(); };
    // A token that is already stopped runs its callback during construction, so a stop that came
    // earlier still reaches the task.
    std::stop_callback byWindow(window, forward);
    std::stop_callback byService(ctx_, forward);
    RunGuarded(log_, /*fatal=*/true, [&] { runTask(own.get_token()); });
  }
  {
    MutexLock lock(taskMu_);
    // Both are reset under the lock before `own` leaves scope, because Start and Stop dereference
    // taskStop_ whenever running_ is true.
    running_ = false;
    taskStop_ = nullptr;
  }
  // Waiting Starts and Stops share this condition variable, so all of them must recheck their own
  // condition.
  taskCv_.notify_all();
}

void Sender::Stop() {
  UniqueLock lock(taskMu_);
  ++stops_;
  // A Start that was waiting for the ended task may take its place meanwhile: that one ends too.
  while (running_) {
    taskStop_->request_stop();
    taskCv_.wait(lock);
  }
}

void Sender::runTask(std::stop_token stop) {
  auto cfg = bus::CallWithResponse(
      eb_, bus::kAppAppCnfRequest, bus::kAppAppCngResponse,
      [](std::string) { return bus::InnerConfig{}; }, timings_.configTimeout, stop);
  // Checked before the result, so a call cut short by the stop is not logged as a configuration
  // error.
  if (stop.stop_requested()) return;
  if (!cfg) {
    log_.Error().Err(cfg.error()).Msg("Не удалось получить конфигурации агента");
    return;
  }
  // Read once per task: a changed interval takes effect with the next Start.
  staticTimeout_ =
      ClampPeriod(cfg->Config.Monitoring.StaticTimeout, timings_.second, timings_.staticCap);
  dynamicTimeout_ =
      ClampPeriod(cfg->Config.Monitoring.DynamicTimeout, timings_.second, timings_.dynamicCap);
  statisticsThread(stop);
}

void Sender::statisticsThread(std::stop_token stop) {
  const auto start = Clock::now();
  // With the default timings the first static report falls between one minute and a day, the first
  // dynamic one between one and 30 minutes.
  auto staticDue = start + draw(timings_.firstMin, timings_.staticCap);
  auto dynamicDue = start + draw(timings_.firstMin, timings_.dynamicCap);
  while (true) {
    std::vector<Caller> callers;
    bool immediate = false;
    {
      UniqueLock lock(mu_);
      cv_.wait_until(lock, stop, std::min(staticDue, dynamicDue),
                     [this]() ZEL_REQUIRES(mu_) { return triggered_; });
      // A stop wins over a pending trigger and leaves triggered_ and callers_ as they are, so the
      // next task serves the request at its first wait.
      if (stop.stop_requested()) return;
      if (triggered_) {
        triggered_ = false;
        callers = takeCallers();
        immediate = true;
      }
    }
    if (immediate) {
      if (!immediateSend(stop, callers)) return;
      // An immediate send leaves both due times alone; the periodic reports still come when
      // planned.
      continue;
    }
    const auto now = Clock::now();
    if (now >= dynamicDue && !periodicSend(stop, Report::kDynamic, dynamicDue)) return;
    if (stop.stop_requested()) return;
    if (now >= staticDue && !periodicSend(stop, Report::kStatic, staticDue)) return;
  }
}

// Success draws the next time between the configured interval and the cap: 3600 s with a cap of
// 86400 s gives one hour to one day. A failed publication is retried after the shorter failure
// delay, and a report that never got as far as publishing ends the task.
bool Sender::periodicSend(std::stop_token stop, Report report, Clock::time_point& due) {
  const bool isStatic = report == Report::kStatic;
  auto result = send(stop, report);
  if (result.status) {
    due = Clock::now() + (isStatic ? draw(staticTimeout_, timings_.staticCap)
                                   : draw(dynamicTimeout_, timings_.dynamicCap));
    return true;
  }
  if (!result.attempted) return false;
  due = Clock::now() + draw(timings_.failureMin, timings_.failureMax);
  return true;
}

bool Sender::immediateSend(std::stop_token stop, const std::vector<Caller>& callers) {
  auto st = sendStatic(stop);
  // Not attempted while connected means the build, the token or a stop got in the way, and the
  // task ends. When disconnected, the task survives and only the acknowledgement is withheld.
  if (!st.attempted && client_.IsConnected()) return false;
  auto dyn = sendDynamic(stop);
  if (!dyn.attempted && client_.IsConnected()) return false;
  if (st.attempted && st.status && dyn.attempted && dyn.status) {
    log_.Debug().Msg("Отправка подтверждения об отправке static+dynamic");
    const bus::IDRequest ack{tm_.AppUID()};
    for (const auto& c : callers)
      bus::Publish(eb_, bus::kAgentAppStatisticsAck, ack, bus::Meta{c.correlation});
  } else {
    log_.Warn().Msg("Подтверждение не отправлено: публикация статов завершилась с ошибками");
  }
  return true;
}

Sender::SendResult Sender::sendStatic(std::stop_token stop) {
  return send(std::move(stop), Report::kStatic);
}

Sender::SendResult Sender::sendDynamic(std::stop_token stop) {
  return send(std::move(stop), Report::kDynamic);
}

Sender::SendResult Sender::send(std::stop_token stop, Report report) {
  const bool isStatic = report == Report::kStatic;
  const auto kind = Name(isStatic);
  const std::string auid = tm_.AUID();
  const std::string appuid = tm_.AppUID();

  // The report is built before the session is looked at, so a send while disconnected still
  // collects the data. An AUID that cannot name a topic leaves nothing to publish it on.
  Result<std::string> text = [&]() -> Result<std::string> {
    if (auto valid = mqtt::ValidateAUID(auid); !valid) return std::unexpected(valid.error());
    // Only the static builder takes the stop token; a dynamic build runs to its end before the
    // stop is noticed below.
    return isStatic ? builders_.staticReport(stop, auid, appuid, log_)
                    : builders_.dynamicReport(auid, appuid, log_);
  }();
  // The static report reads tens of megabytes of package listings, all freed by now.
  if (isStatic) ReleaseFreedMemory();
  if (!text) {
    log_.Error().Msgf("Ошибка формирования {} статистики: {}", kind, text.error());
    return {false, std::unexpected(text.error())};
  }
  // A build cut short by the stop may be missing parts; it is not sent.
  if (stop.stop_requested()) return {false, Fail(ErrStopped())};
  if (!client_.IsConnected()) {
    log_.Warn().Msgf("MQTT отключен (сон/переподключение): {} не отправлена", kind);
    return {false, Fail("MQTT отключен")};
  }
  if (auto st = CheckTokenAndReconnect(); !st) {
    log_.Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error());
    return {false, st};
  }
  log_.Debug().Msgf("Отправка статистики в {}", kind);
  const auto& topic = isStatic ? mqtt::kOutStatic : mqtt::kOutDynamic;
  if (auto st = client_.PublishUnlocked(topic.Name(auid), topic.qos, topic.retained, *text, stop);
      !st) {
    log_.Error().Msgf("Ошибка отправки в {} {} данных {}", kClientType, kind, st.error());
    // The true flag makes periodicSend schedule a retry instead of ending the task.
    return {true, st};
  }
  return {true, {}};
}

Status Sender::CheckTokenAndReconnect() {
  // Checked here too, since the session may have dropped after send looked at it and this method
  // can also be called from outside.
  if (!client_.IsConnected()) {
    log_.Warn().Msg("MQTT отключен (сон/переподключение): sender реконнект отменен");
    return Fail("MQTT отключен");
  }
  auto token = tm_.GetToken();
  if (!token) return std::unexpected(token.error());
  if (auto st = client_.RenewCredentials(*token); !st) {
    log_.Error().Msgf("❌ Ошибка подключения: {}", st.error());
    return st;
  }
  return {};
}

// Picks a random period in [lo, hi), taking the bounds in either order. 60 s and 1800 s give a
// span of 1740 s; two bounds of 1800 s give 1800 s up to, but not including, 1810 s with the
// default spread. rng_ has no lock, so only the running task may call this.
Duration Sender::draw(Duration a, Duration b) {
  const Duration lo = std::min(a, b);
  Duration span = std::max(a, b) - lo;
  if (span == Duration::zero()) span = timings_.equalSpread;
  // Reached with nothing to spread over when equalSpread is zero or less; the distribution below
  // needs an upper bound of at least 0.
  if (span <= Duration::zero()) return lo;
  std::uniform_int_distribution<Duration::rep> dist(0, span.count() - 1);
  return lo + Duration(dist(rng_));
}

}  // namespace zel::platform::stats
