#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "config/config.h"
#include "core/agent_status.h"
#include "core/state_keeper.h"
#include "foundation/wait_group.h"
#include "log/logger.h"
#include "os/service_manager.h"
#include "storage/storage.h"

namespace zel::core {

// What a long-running component gets when it is started.
struct ComponentContext {
  std::stop_token stop;
  bus::EventBus& eb;
  config::IConfig& cnf;
  const Logger& log;
  WaitGroup& waitGroup;
};

// One long-running component: the info line its task writes first, whether a fault escaping it
// ends the process, and its body (which returns at the stop signal). `prepare`, when set, runs on
// the service's own thread before any component starts: what it subscribes on the bus is there
// from the start.
struct Component {
  std::string startLine;
  bool fatal = false;
  std::function<void(ComponentContext&)> run;
  std::function<void(ComponentContext&)> prepare{};
  // Asked by every self-check round whether the component still serves (a server answers one
  // call over a new loopback connection within `limit`); a failure fails the round and is
  // reported as "не отвечает: <probeName>". None when unset.
  std::string probeName{};
  std::function<Status(Duration limit)> probe{};
};

// The bus's own part of the self-check, named like a component's.
inline constexpr std::string_view kBusProbeName = "внутренняя шина";

struct ServiceTimings {
  Duration drain = std::chrono::seconds(20);        // WaitAndClose limit
  Duration notifyCall = std::chrono::seconds(3);    // each call of the shutdown notice
  StateKeeperTimings keeper{};
  // How often the service proves it is alive to the watchdog; zero takes half the interval the
  // service manager asks for (and no pings when it asks for none).
  Duration watchdogPeriod = Duration::zero();
  // Tells the watchdog the service is alive; the service manager's notice when empty.
  std::function<void()> watchdogPing{};
  size_t busWorkers = bus::ExecutorOptions{}.maxWorkers;  // ceiling of bus handler threads
  // How often the status's self-check runs when no watchdog sets the period.
  Duration healthPeriod = std::chrono::seconds(15);
  // The longest a component's probe may take within a round (an application is answered within
  // a second, so a server that takes this long is not serving).
  Duration probeLimit = std::chrono::seconds(5);
};

// Owns the start-up order, the stop signal, the bus, the state keeper and the bounded drain.
class ServiceApp : public ServiceHooks {
 public:
  // `status`, when given, is kept up to date while the service runs.
  ServiceApp(std::shared_ptr<config::IConfig> cnf, Logger& log, storage::IStorage& st,
             std::vector<Component> components, ServiceTimings timings = {},
             AgentStatus* status = nullptr);
  ~ServiceApp() override;

  Status Start(bool interactive) override;
  Status Stop() override;
  void Run();

  void startComponents();
  void sendShutdownNotifications();
  void WaitAndClose();
  // Level, file, age and size limits of the logger from the settings, at once.
  void applyLoggingConfig(const config::AgentConfig& settings);

  bool IsInteractiveMode() const { return isInteractiveMode_; }
  // True when components were still running when the drain gave up.
  bool Abandoned() const { return abandoned_; }

 private:
  enum class State { kCreated, kStarted, kRunning, kExited };
  void setState(State s);
  void waitForStop();
  // One self-check round within `limit`: the names of what did not answer, empty when all did.
  std::vector<std::string> healthRound(Duration limit);
  void teardown();

  std::shared_ptr<config::IConfig> cnf_;
  Logger& log_;
  storage::IStorage& st_;
  std::vector<Component> components_;
  ServiceTimings timings_;
  bool isInteractiveMode_ = false;

  std::stop_source ctx_;
  WaitGroup waitGroup_;
  WaitGroup componentsRunning_;  // the component tasks themselves
  std::unique_ptr<bus::EventBus> eb_;
  std::unique_ptr<StateKeeper> keeper_;
  bus::Subscription health_;
  AgentStatus* status_ = nullptr;
  bus::Subscription statusSub_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kCreated;
  bool abandoned_ = false;

  std::thread runThread_;
  std::vector<std::thread> componentThreads_;
};

// Log level from the settings: "info", "warn", "error" exactly, anything else debug.
int LogLevelFromSettings(const std::string& level);

// The age and size limits of the log files from the settings; values of 0 or less keep the
// current limits, values the logger cannot take are ignored with a warn line.
void ApplyLogLimits(Logger& log, const config::LogConfig& settings);

}  // namespace zel::core
