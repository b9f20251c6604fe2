#pragma once

// The software collector: installed packages and the operating system, each cached for the
// collector's cache duration. Failures come back as error 1005 carrying their cause.

#include <optional>
#include <stop_token>
#include <vector>

#include "foundation/duration.h"
#include "log/logger.h"
#include "foundation/mutex.h"
#include "inventory/clock.h"
#include "inventory/package_manager.h"
#include "inventory/records.h"

namespace zel::inventory {

class Software {
 public:
  static constexpr Duration kCacheDuration = std::chrono::minutes(30);

  Software(std::stop_token stop, const Logger& log, Duration cache_duration = kCacheDuration,
           PackageSources sources = {}, Clock now = SystemNow,
           MonotonicClock monotonic = MonotonicNow);

  Result<std::vector<SoftwareInfo>> GetInstalledSoftware();
  Result<OsInfo> GetInstalledOperationSystem();

 private:
  std::stop_token ctx_;
  const Logger& log_;
  PackageSources src_;
  Clock now_;                // shown in the log
  MonotonicClock monotonic_;  // measures cache ages
  Duration cacheDuration_;
  Mutex mu_;  // also makes one collection at a time, for both operations
  std::vector<SoftwareInfo> cachedSoftwareList_ ZEL_GUARDED_BY(mu_);
  std::optional<CacheStamp> softwareCacheTimestamp_ ZEL_GUARDED_BY(mu_);
  std::optional<OsInfo> cachedOsInfo_ ZEL_GUARDED_BY(mu_);
  std::optional<CacheStamp> osCacheTimestamp_ ZEL_GUARDED_BY(mu_);

  bool fresh(const std::optional<CacheStamp>& stamp) const;
  CacheStamp stamp() const;
};

}  // namespace zel::inventory
