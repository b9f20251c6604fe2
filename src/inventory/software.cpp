#include "inventory/software.h"

#include "foundation/custom_error.h"

namespace zel::inventory {

Software::Software(std::stop_token stop, const Logger& log, Duration cache_duration,
                   PackageSources sources, Clock now)
    : ctx_(std::move(stop)),
      log_(log),
      src_(std::move(sources)),
      now_(std::move(now)),
      cacheDuration_(cache_duration) {}

Result<std::vector<SoftwareInfo>> Software::GetInstalledSoftware() {
  std::lock_guard lock(mu_);
  if (!cachedSoftwareList_.empty() && softwareCacheTimestamp_ &&
      now_() - *softwareCacheTimestamp_ < cacheDuration_) {
    log_.Debug().Msgf("Используем кэшированные данные для GetInstalledSoftware. Время кэширования: {}",
                      FormatTimestamp(*softwareCacheTimestamp_));
    return cachedSoftwareList_;
  }
  auto manager = NewPackageManager(ctx_, log_, src_);
  if (!manager) return std::unexpected(ErrStatistics.Extend(manager.error()).AsError());
  auto list = (*manager)->GetInstalledSoftware();
  if (!list) return std::unexpected(ErrStatistics.Extend(list.error()).AsError());
  cachedSoftwareList_ = *list;
  softwareCacheTimestamp_ = now_();
  return list;
}

Result<OsInfo> Software::GetInstalledOperationSystem() {
  std::lock_guard lock(mu_);
  if (cachedOsInfo_ && osCacheTimestamp_ && now_() - *osCacheTimestamp_ < cacheDuration_) {
    log_.Debug().Msgf(
        "Используем кэшированные данные для GetInstalledOperationSystem. Время кэширования: {}",
        FormatTimestamp(*osCacheTimestamp_));
    return *cachedOsInfo_;
  }
  auto manager = NewPackageManager(ctx_, log_, src_);
  if (!manager) return std::unexpected(ErrStatistics.Extend(manager.error()).AsError());
  auto os = (*manager)->GetInstalledOperationSystem();
  if (!os) return std::unexpected(ErrStatistics.Extend(os.error()).AsError());
  cachedOsInfo_ = *os;
  osCacheTimestamp_ = now_();
  return os;
}

}  // namespace zel::inventory
