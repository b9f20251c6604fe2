/*
 * Collects the device's hardware inventory and its changing state, each behind a cache of its own.
 * Both public calls hold mu_ from the freshness check until the new result is stored, so a
 * concurrent caller waits and can then be served from the cache. A collector that fails is logged
 * and leaves its part at the default, and the partial result is cached like a complete one. The
 * processor sample is carried from one uncached dynamic call to the next, because load is measured
 * between two readings.
 */
#include "inventory/hardware.h"

#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "inventory/hid.h"
#include "inventory/network.h"

namespace zel::inventory {
namespace {

// Processor load of the first sample is measured from the start of the program.
const std::optional<CpuTimes> kProgramStartCpu = [] () -> std::optional<CpuTimes> {
  // Runs during static initialization. If the read fails, the constructor takes a first sample
  // itself.
  auto t = ReadCpuTimes("/proc");
  if (!t) return std::nullopt;
  return *t;
}();

template <class D>
D ToDevice(const PortDetails& port, std::string type) {
  D d;
  d.Name = port.Name;
  d.DeviceType = std::move(type);
  d.Path = port.Path;
  d.VendorId = port.VID;
  d.ProductId = port.PID;
  d.SerialNumber = port.SerialNumber;
  d.ManufacturerName = port.Product;
  return d;
}

}  // namespace

// Only the logger's address is kept, so the logger must outlive this object.
Hardware::Hardware(const Logger& log, Duration cache_duration, HardwareSources sources)
    : log_(&log), src_(std::move(sources)), cacheDuration_(cache_duration) {
  // The program-start sample describes the real /proc and would be meaningless against counters
  // from another root. If no sample can be had here either, the first load reported is 0.
  if (src_.proc_root == "/proc" && kProgramStartCpu) {
    lastCpuSample_ = kProgramStartCpu;
  } else if (auto t = ReadCpuTimes(src_.proc_root)) {
    lastCpuSample_ = *t;
  }
}

// An empty stamp means nothing has been collected yet. The comparison is strict, so a zero cache
// duration turns caching off.
bool Hardware::fresh(const std::optional<CacheStamp>& stamp) const {
  return stamp && src_.monotonic() - stamp->mono < cacheDuration_;
}

CacheStamp Hardware::stamp() const { return CacheStamp{src_.now(), src_.monotonic()}; }

HardwareList Hardware::GetInstalledHardware() {
  MutexLock lock(mu_);
  if (fresh(cacheInstalledTimestamp_)) {
    log_->Debug().Msgf("Используем кэшированные данные для GetInstalledHardware. Время кэширования: {}",
                       FormatTimestamp(cacheInstalledTimestamp_->wall));
    return cachedInstalledInfo_;
  }

  HardwareList list;
  if (auto st = collectHid(list); !st)
    log_->Error().Msgf("Ошибка получения HID устройств {}", st.error().Text());
  if (auto st = collectSerial(list); !st)
    log_->Error().Msgf("Ошибка получения COM устройств {}", st.error().Text());
  if (auto net = collectNet())
    list.NetDevices = std::move(*net);
  else
    log_->Error().Msgf("Ошибка получения NET устройств {}", net.error().Text());
  if (auto ram = collectRam())
    list.RAM = *ram;
  else
    log_->Error().Msgf("Ошибка получения состояния RAM {}", ram.error().Text());
  if (auto rom = collectRom())
    list.ROM = std::move(*rom);
  else
    log_->Error().Msgf("Ошибка получения состояния ROM {}", rom.error().Text());
  if (auto st = collectCpu(list); !st)
    log_->Error().Msgf("Ошибка получения CPU {}", st.error().Text());
  // Runs after collectNet has filled the list; if that failed, no NET_ entries appear. Devices
  // with the same TypeConnection share a key, and the last one's MAC stays.
  for (const auto& dev : list.NetDevices) list.Components["NET_" + dev.TypeConnection] = dev.MAC;

  cachedInstalledInfo_ = list;
  // Stamped after collection, so a slow collector does not use up the cache's lifetime.
  cacheInstalledTimestamp_ = stamp();
  return list;
}

HardwareDynamicInfo Hardware::GetDynamicHardwareStat() {
  MutexLock lock(mu_);
  if (fresh(cacheDynamicTimestamp_)) {
    log_->Debug().Msgf("Используем кэшированные данные для GetDynamicHardwareStat. Время кэширования: {}",
                       FormatTimestamp(cacheDynamicTimestamp_->wall));
    return cachedDynamicInfo_;
  }

  HardwareDynamicInfo info;
  if (auto up = ReadUptime(src_.proc_root))
    info.UptimeInSeconds = *up;
  else
    log_->Error().Msgf("ошибка получения информации о времени работы системы: {}", up.error().Text());
  if (auto ram = collectRam())
    info.RAM = *ram;
  else
    log_->Error().Msgf("ошибка получения состояния RAM: {}", ram.error().Text());
  if (auto rom = collectRom())
    info.ROM = std::move(*rom);
  else
    log_->Error().Msgf("ошибка получения состояния ROM: {}", rom.error().Text());
  if (auto net = collectNet())
    info.NetDevices = std::move(*net);
  else
    log_->Error().Msgf("ошибка получения состояния сетевых интерфейсов {}", net.error().Text());
  // Reached only when the cache has expired, so the load covers the time since the previous sample
  // was taken, not since the previous call.
  info.CpuLoad = sampleCpuLoad();

  cachedDynamicInfo_ = info;
  cacheDynamicTimestamp_ = stamp();
  return info;
}

Status Hardware::collectHid(HardwareList& list) {
  auto devices = ListHidDevices(src_.sys_root);
  if (!devices) return std::unexpected(devices.error());
  list.HidDevices = std::move(*devices);
  return {};
}

Status Hardware::collectSerial(HardwareList& list) {
  auto ports = nativeGetDetailedPortsList(src_.dev_root, src_.sys_root, src_.probe);
  if (!ports) return std::unexpected(ports.error());
  for (const auto& port : *ports) {
    if (port.IsUSB)
      list.UsbComDevices.push_back(ToDevice<UsbDevice>(port, "VirtualSerial"));
    else
      list.ComDevices.push_back(ToDevice<ComDevice>(port, "Serial"));
  }
  return {};
}

Result<std::vector<NetDevice>> Hardware::collectNet() {
  auto interfaces = src_.interfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  // Unreadable counters are not a failure: the interfaces are still listed, built with an empty
  // counter map.
  auto counters = ReadNetCounters(src_.proc_root);
  return BuildNetDevices(*interfaces, counters ? *counters : std::map<std::string, InterfaceCounters>{},
                         src_.run, src_.etc_root);
}

Result<MemoryInfo> Hardware::collectRam() {
  auto mem = ReadMemory(src_.proc_root);
  if (!mem) return std::unexpected(Error::Wrap("ошибка получения информации об ОЗУ: ", mem.error()));
  return MemoryInfo{mem->total / kMiB, mem->free / kMiB};
}

Result<std::map<std::string, MemoryInfo>> Hardware::collectRom() {
  auto parts = ReadPhysicalPartitions(src_.proc_root);
  if (!parts)
    return std::unexpected(Error::Wrap("ошибка получения списка разделов: ", parts.error()));
  std::map<std::string, MemoryInfo> rom;
  for (const auto& p : *parts) {
    auto usage = ReadDiskUsage(p.mountpoint);
    // A partition whose usage cannot be read is left out without failing the others.
    if (!usage) continue;
    // Keyed by device, so one mounted in several places gives a single entry, from its last
    // readable mount point.
    rom[p.device] = MemoryInfo{usage->total / kMiB, usage->available / kMiB};
  }
  return rom;
}

Status Hardware::collectCpu(HardwareList& list) {
  auto cpus = ReadCpuinfo(src_.proc_root);
  if (!cpus)
    return std::unexpected(Error::Wrap("ошибка получения информации о процессоре: ", cpus.error()));
  // Checked before front(), which is undefined on an empty list. The first processor stands for
  // the whole machine.
  if (cpus->empty()) return Fail("ошибка получения информации о процессоре");
  list.Components["cpu"] = cpus->front().physical_id;
  list.CpuModel = cpus->front().model_name;
  return {};
}

uint64_t Hardware::sampleCpuLoad() {
  auto now = ReadCpuTimes(src_.proc_root);
  // The old sample is kept after a failed read, so the next good one measures across the longer
  // interval.
  if (!now) return 0;
  std::optional<double> pct;
  if (lastCpuSample_) pct = BusyPercent(*lastCpuSample_, *now);
  // Replaced even when the percentage turns out unusable, so that the next call starts from this
  // reading.
  lastCpuSample_ = *now;
  // Converting NaN or infinity to an integer is undefined, so both are reported as 0. A finite
  // value loses its fraction: 37.9 becomes 37.
  if (!pct || !std::isfinite(*pct)) return 0;
  return static_cast<uint64_t>(*pct);
}

// Constructed once, on the first call, and shared from then on. The logger passed to later calls
// is ignored, so the first one has to last as long as the instance is used.
Hardware& GetHardware(const Logger& log) {
  static Hardware hardware(log);
  return hardware;
}

}  // namespace zel::inventory
