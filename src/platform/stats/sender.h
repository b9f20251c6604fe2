#pragma once

// The statistics sender: the static and the dynamic monitoring report on their own randomised
// schedules while a connection window is open, and both at once when asked on the bus.
//
//   Sender sender(stop, eb, session, tokens, log);
//   sender.Start(window);  // runs the window's statistics task until `window` (or Stop) ends it
//
// Asking for an immediate send is a bus call; every caller waiting at the time of a send that
// got both reports out is acknowledged with its own correlation:
//
//   bus::CallWithResponse(eb, bus::kAppAppStatisticsWrite, bus::kAgentAppStatisticsAck,
//                         [&](std::string) { return bus::IDRequest{appUID}; }, 90s);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>  // std::once_flag
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bus/event_bus.h"
#include "bus/records.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"
#include "foundation/mutex.h"
#include "platform/auth/token_manager.h"
#include "platform/mqtt/session.h"
#include "platform/window_worker.h"

namespace zel::platform::stats {

// Every period of the sender; the defaults are the production values, tests shrink them.
struct SenderTimings {
  // What one second of a configured report interval is.
  Duration second = std::chrono::seconds(1);
  // The bus call that reads the configured intervals.
  Duration configTimeout = std::chrono::seconds(3);
  // The first report of a window comes between firstMin and the report's cap.
  Duration firstMin = std::chrono::seconds(60);
  // Upper end of a report's periods; a configured interval above it is taken as the cap.
  Duration staticCap = std::chrono::seconds(86400);
  Duration dynamicCap = std::chrono::seconds(1800);
  // The next try after a failed publication.
  Duration failureMin = std::chrono::seconds(60);
  Duration failureMax = std::chrono::seconds(70);
  // A period drawn between two equal bounds lies in [bound, bound + equalSpread).
  Duration equalSpread = std::chrono::seconds(10);
  // How long a caller of an immediate send is remembered: its 90-s call and a margin.
  Duration ackKeep = std::chrono::seconds(95);
};

// What the sender's limits allow: callers remembered for an acknowledgement.
inline constexpr size_t kMaxAckCallers = 256;

// The report builders; the real ones ask the collectors, which may take seconds.
using StaticReportBuilder = std::function<Result<std::string>(
    std::stop_token stop, const std::string& auid, const std::string& appuid, const Logger& log)>;
using DynamicReportBuilder = std::function<Result<std::string>(
    const std::string& auid, const std::string& appuid, const Logger& log)>;
StaticReportBuilder RealStaticReport();
DynamicReportBuilder RealDynamicReport();

struct ReportBuilders {
  StaticReportBuilder staticReport = RealStaticReport();
  DynamicReportBuilder dynamicReport = RealDynamicReport();
};

// A report period from configured seconds: at least one second, at most the cap.
Duration ClampPeriod(int64_t seconds, Duration second, Duration cap);

class Sender : public IWindowWorker {
 public:
  // Names the sender in its error lines.
  static constexpr std::string_view kClientType = "mqtt_sender";

  // What a send did: whether the publication was attempted, and its error.
  struct SendResult {
    bool attempted = false;
    Status status;
  };

  Sender(std::stop_token stop, bus::EventBus& eb, mqtt::ISession& client, auth::TokenManager& tm,
         const Logger& log, SenderTimings timings = {}, ReportBuilders builders = {});
  // Ends a statistics task still running and removes the trigger subscription.
  ~Sender() override;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Runs the window's statistics task: returns when `window`, the service's stop or Stop ends
  // it, or earlier when the task ends by itself (no configuration, or a periodic report that
  // could not be attempted). A task of an earlier window still running is ended first.
  void Start(std::stop_token window) override;
  // Ends the statistics task and waits until it has ended.
  void Stop() override;

  // Makes sure the session uses the current token, rebuilding it with a new one.
  Status CheckTokenAndReconnect();
  SendResult sendStatic(std::stop_token stop);
  SendResult sendDynamic(std::stop_token stop);

  // Immediate-send callers waiting for their acknowledgement.
  size_t WaitingCallers() const;

 private:
  struct Caller {
    std::string correlation;  // empty: asked without a call; answered with a plain publication
    std::chrono::steady_clock::time_point expires;
  };
  enum class Report { kStatic, kDynamic };

  void subscribeTriggerOnce();
  void onTrigger(const bus::IDRequest& req, const bus::Meta& meta);
  void runTask(std::stop_token stop);
  void statisticsThread(std::stop_token stop);
  // False when the task has to end.
  bool immediateSend(std::stop_token stop, const std::vector<Caller>& callers);
  // False when the task has to end; otherwise `due` holds the report's next time.
  bool periodicSend(std::stop_token stop, Report report,
                    std::chrono::steady_clock::time_point& due);
  SendResult send(std::stop_token stop, Report report);
  Duration draw(Duration a, Duration b);
  std::vector<Caller> takeCallers() ZEL_REQUIRES(mu_);

  std::stop_token ctx_;
  bus::EventBus& eb_;
  mqtt::ISession& client_;
  auth::TokenManager& tm_;
  const Logger& log_;
  const SenderTimings timings_;
  const ReportBuilders builders_;

  // Lock order: mu_ and taskMu_ are never held together.
  // Not under a lock: written by the task before its schedule starts; read only by it.
  Duration staticTimeout_{0};
  Duration dynamicTimeout_{0};
  std::mt19937_64 rng_{std::random_device{}()};

  // The immediate-send trigger and the callers waiting for its acknowledgement.
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool triggered_ ZEL_GUARDED_BY(mu_) = false;
  std::vector<Caller> callers_ ZEL_GUARDED_BY(mu_);

  // The one statistics task.
  Mutex taskMu_;
  std::condition_variable_any taskCv_;
  bool running_ ZEL_GUARDED_BY(taskMu_) = false;
  std::stop_source* taskStop_ ZEL_GUARDED_BY(taskMu_) = nullptr;
  uint64_t stops_ ZEL_GUARDED_BY(taskMu_) = 0;  // Stop calls so far

  std::once_flag subscribeOnce_;
  // Declared last: dropped first, so no trigger runs on a sender being destroyed.
  std::vector<bus::Subscription> subs_;
};

}  // namespace zel::platform::stats
