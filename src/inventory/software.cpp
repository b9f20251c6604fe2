/*
 * Serves the installed software and the operating system from a cache, and asks a package manager
 * when the cached value is missing or too old. Both operations follow the same path under one
 * lock: check the stamp, create a manager, collect, then store value and stamp together. A failed
 * collection returns before the store, so the previous value and its stamp stay, but the caller
 * gets the error and not the old value.
 */
#include "inventory/software.h"

#include "foundation/custom_error.h"

namespace zel::inventory {

Software::Software(std::stop_token stop, const Logger& log, Duration cache_duration,
                   PackageSources sources, Clock now, MonotonicClock monotonic)
    : ctx_(std::move(stop)),
      log_(log),
      src_(std::move(sources)),
      now_(std::move(now)),
      monotonic_(std::move(monotonic)),
      cacheDuration_(cache_duration) {}

bool Software::fresh(const std::optional<CacheStamp>& stamp) const {
  // Ages come from the monotonic clock, so setting the wall clock does not expire or prolong an
  // entry. The comparison is strict: at a limit of 30 minutes, an entry exactly 30 minutes old is
  // collected again.
  return stamp && monotonic_() - stamp->mono < cacheDuration_;
}

CacheStamp Software::stamp() const { return CacheStamp{now_(), monotonic_()}; }

Result<std::vector<SoftwareInfo>> Software::GetInstalledSoftware() {
  MutexLock lock(mu_);
  // An empty list is not served from the cache, so a collection that found nothing is repeated on
  // the next call.
  if (!cachedSoftwareList_.empty() && fresh(softwareCacheTimestamp_)) {
    log_.Debug().Msgf("Используем кэшированные данные для GetInstalledSoftware. Время кэширования: {}",
                      FormatTimestamp(softwareCacheTimestamp_->wall));
    return cachedSoftwareList_;
  }
  auto manager = NewPackageManager(ctx_, log_, src_);
  if (!manager) return std::unexpected(ErrStatistics.Extend(manager.error()).AsError());
  auto list = (*manager)->GetInstalledSoftware();
  if (!list) return std::unexpected(ErrStatistics.Extend(list.error()).AsError());
  cachedSoftwareList_ = *list;
  // Stamped after the collection, so its running time does not count towards the age.
  softwareCacheTimestamp_ = stamp();
  return list;
}

Result<OsInfo> Software::GetInstalledOperationSystem() {
  MutexLock lock(mu_);
  if (cachedOsInfo_ && fresh(osCacheTimestamp_)) {
    log_.Debug().Msgf(
        "Используем кэшированные данные для GetInstalledOperationSystem. Время кэширования: {}",
        FormatTimestamp(osCacheTimestamp_->wall));
    return *cachedOsInfo_;
  }
  auto manager = NewPackageManager(ctx_, log_, src_);
  if (!manager) return std::unexpected(ErrStatistics.Extend(manager.error()).AsError());
  auto os = (*manager)->GetInstalledOperationSystem();
  if (!os) return std::unexpected(ErrStatistics.Extend(os.error()).AsError());
  cachedOsInfo_ = *os;
  osCacheTimestamp_ = stamp();
  return os;
}

}  // namespace zel::inventory
