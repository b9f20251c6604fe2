#pragma once

#include <functional>
#include <string>

#include "foundation/duration.h"
#include "foundation/error.h"

namespace zel {

// How the agent appears to the init system.
struct ServiceConfig {
  std::string Name = "zel-agent";
  std::string DisplayName = "ZEL: Agent";
  std::string Description = "ZEL: Агент";
};

// The service's start/stop callbacks, as the service manager calls them.
class ServiceHooks {
 public:
  virtual ~ServiceHooks() = default;
  virtual Status Start(bool interactive) = 0;  // must not block
  virtual Status Stop() = 0;                  // blocks until everything has stopped
};

// The agent's own systemd layer: a unit file, systemctl for control, the notification protocol
// for readiness.
//
// For tests the unit directory and the systemctl program come from "ZELA_SYSTEMD_UNIT_DIR"
// (default /etc/systemd/system) and "ZELA_SYSTEMCTL" (default systemctl).
class ServiceManager {
 public:
  ServiceManager(ServiceConfig config, ServiceHooks& hooks);

  // Started from a terminal (the parent is not the init process) or inside a container.
  static bool Interactive();

  // Calls Start, waits for SIGINT or SIGTERM, calls Stop; Start's error ends it at once.
  // SIGINT and SIGTERM must be blocked in every thread before any thread is started
  // (BlockTerminationSignals at the top of main).
  Status Run();

  // "start", "stop", "restart", "install" or "uninstall"; anything else is an error.
  Status Control(const std::string& action);

  std::string UnitPath() const;
  std::string UnitText(const std::string& executable) const;

  // Blocks SIGINT and SIGTERM in the calling thread and in threads it starts later.
  static void BlockTerminationSignals();
  // Readiness, stopping and watchdog notices to systemd; no-ops outside systemd.
  static void NotifyReady();
  static void NotifyStopping();
  static void NotifyWatchdog();
  // Half the watchdog interval the unit sets; zero when it sets none. The service pings at this
  // period only after proving that it still works.
  static Duration WatchdogPeriod();

 private:
  Status systemctl(const std::vector<std::string>& args) const;

  ServiceConfig config_;
  ServiceHooks& hooks_;
};

}  // namespace zel
