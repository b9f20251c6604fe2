#pragma once

// The process-wide hardware collector: the static inventory and the load figures, each cached
// for 30 minutes. A part that cannot be collected is logged and left empty; the collector
// itself never fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/duration.h"
#include "log/logger.h"
#include "foundation/mutex.h"
#include "inventory/clock.h"
#include "inventory/command.h"
#include "inventory/records.h"
#include "inventory/serial.h"
#include "inventory/system_stats.h"

namespace zel::inventory {

// Where the collector looks; the defaults are the real machine.
struct HardwareSources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  std::filesystem::path dev_root = "/dev";
  std::filesystem::path etc_root = "/etc";
  CommandRunner run = ProgramRunner();
  std::function<Result<std::vector<NetInterface>>()> interfaces = ListInterfaces;
  PortProbe probe = ProbePort;
  Clock now = SystemNow;                    // shown in the log
  MonotonicClock monotonic = MonotonicNow;  // measures cache ages
};

class Hardware {
 public:
  static constexpr Duration kCacheDuration = std::chrono::minutes(30);

  explicit Hardware(const Logger& log, Duration cache_duration = kCacheDuration,
                    HardwareSources sources = {});

  HardwareList GetInstalledHardware();
  HardwareDynamicInfo GetDynamicHardwareStat();

 private:
  Status collectHid(HardwareList& list);
  Status collectSerial(HardwareList& list);
  Result<std::vector<NetDevice>> collectNet();
  Result<MemoryInfo> collectRam();
  Result<std::map<std::string, MemoryInfo>> collectRom();
  Status collectCpu(HardwareList& list);
  uint64_t sampleCpuLoad() ZEL_REQUIRES(mu_);
  bool fresh(const std::optional<CacheStamp>& stamp) const;
  CacheStamp stamp() const;

  const Logger* log_;
  HardwareSources src_;
  Duration cacheDuration_;
  Mutex mu_;  // also makes one collection at a time, for both operations
  HardwareList cachedInstalledInfo_ ZEL_GUARDED_BY(mu_);
  std::optional<CacheStamp> cacheInstalledTimestamp_ ZEL_GUARDED_BY(mu_);
  HardwareDynamicInfo cachedDynamicInfo_ ZEL_GUARDED_BY(mu_);
  std::optional<CacheStamp> cacheDynamicTimestamp_ ZEL_GUARDED_BY(mu_);
  std::optional<CpuTimes> lastCpuSample_ ZEL_GUARDED_BY(mu_);
};

// The one collector of the process, created on the first call with that call's logger (which
// must live as long as the process); later calls return it and ignore their logger.
Hardware& GetHardware(const Logger& log);

}  // namespace zel::inventory
