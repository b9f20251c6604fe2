/*
 * Collects machine data, arranges it into the static and dynamic monitoring reports and returns
 * them as JSON text. The GetStaticData and GetDynamicData functions query the inventory
 * collectors, pass the results to BuildStaticReport or BuildDynamicReport, and encode the record
 * with EncodeReport. The builders take the collected data and the time as arguments and do no
 * collecting themselves. A failed collector leaves its part of the static record at the defaults
 * instead of ending the report. PrintReport runs the same path for a command line, with empty
 * identifiers.
 */
#include "platform/stats/report.h"

#include <charconv>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

namespace zel::platform::stats {
namespace {

constexpr uint64_t kMiB = 1048576;

// Builds an entry that has no measured size or dates, using the same "unknown" text that installed
// packages get for their dates.
AppList FixedApp(std::string label, std::string package, std::string version) {
  AppList a;
  a.TotalSize = "0";
  a.Label = std::move(label);
  a.PackageName = std::move(package);
  a.VersionName = std::move(version);
  a.VersionCode = 0;
  a.FirstInstallTime = a.LastUpdateTime = a.LastTimeUsed = "unknown";
  return a;
}

// One body serves the HID and the serial device types, which only need members with the same
// names.
template <class D>
USBList ToUsbEntry(const D& d) {
  USBList u;
  u.DeviceName = d.Name;
  u.SerialNumber = d.SerialNumber;
  u.ProductId = ParseHexId(d.ProductId);
  u.VendorId = ParseHexId(d.VendorId);
  u.ProductName = d.Path;
  u.ManufacturerName = d.ManufacturerName;
  u.Version = d.Version;
  return u;
}

}  // namespace

std::string getCurrentTime(TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills this local structure, so concurrent calls do not share the static buffer of
  // gmtime.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so May 2024 is held as 124 and 4.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The sign is handled by hand because from_chars takes no plus sign, and no minus sign for an
// unsigned type. "046d" gives 1133; "0x1F" gives 0, since from_chars knows no prefix and stops at
// the x.
int32_t ParseHexId(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  // The negative range reaches one further than the positive: "-80000000" gives the smallest
  // int32_t, "-80000001" gives 0. Negating as int64_t avoids overflow, as 2^31 does not fit in
  // int32_t.
  if (negative) return v <= 0x80000000ULL ? static_cast<int32_t>(-static_cast<int64_t>(v)) : 0;
  // Out-of-range ids become 0 rather than wrapping to a negative number: "80000000" gives 0.
  return v <= 0x7fffffffULL ? static_cast<int32_t>(v) : 0;
}

std::vector<USBList> getUSBList(const inventory::HardwareList& hw) {
  std::vector<USBList> out;
  out.reserve(hw.HidDevices.size() + hw.ComDevices.size());
  for (const auto& d : hw.HidDevices) out.push_back(ToUsbEntry(d));
  for (const auto& d : hw.ComDevices) out.push_back(ToUsbEntry(d));
  return out;
}

std::vector<AppList> AppListFrom(const std::vector<inventory::SoftwareInfo>& software) {
  std::vector<AppList> out;
  out.reserve(software.size() + 2);
  // Both fixed entries are present even when the software list is empty; they are missing only
  // when getAppList fails.
  out.push_back(FixedApp("ZO Zavir", "agent", "1.0.0"));
  out.push_back(FixedApp("Tellura 6", "client", "1.2.3"));
  for (const auto& s : software) {
    AppList a;
    // Whole MiB, rounded down: 5767168 bytes is 5.5 MiB and becomes "5", and less than one MiB
    // becomes "0".
    a.TotalSize = std::to_string(s.Executable.Size / static_cast<int64_t>(kMiB));
    a.Label = s.Basic.Publisher;
    a.PackageName = s.Basic.SoftwareName;
    a.VersionName = s.Basic.SoftwareVersion;
    a.VersionCode = 0;
    a.FirstInstallTime = a.LastUpdateTime = a.LastTimeUsed = "unknown";
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<AppList>> getAppList(inventory::Software& software) {
  auto list = software.GetInstalledSoftware();
  if (!list) return std::unexpected(list.error());
  return AppListFrom(*list);
}

// The agent id fills both SerialNumber and AUID; the members not set here keep their defaults.
RequestIDs MakeRequestIDs(const std::string& auid, const std::string& appuid) {
  RequestIDs ids;
  ids.SerialNumber = auid;
  ids.AUID = auid;
  ids.AppUID = appuid;
  return ids;
}

// Each input is tested on its own, so a failed hardware query still leaves the system and
// application parts filled.
StaticPostRequest BuildStaticReport(const std::string& auid, const std::string& appuid,
                                    const StaticInputs& in, TimePoint now) {
  StaticPostRequest req;
  req.IDs = MakeRequestIDs(auid, appuid);
  req.Time = getCurrentTime(now);
  StaticData& d = req.Data;
  if (in.os) {
    d.OSType = in.os->Type;
    d.OSName = in.os->Name;
    d.OSVersion = in.os->Version;
    d.OSBuildNumber = in.os->BuildNumber;
    d.OSArchitecture = in.os->Architecture;
  }
  if (in.hardware) {
    const auto& hw = *in.hardware;
    d.CpuInfo.ModelName = hw.CpuModel;
    d.TotalRAM = hw.RAM.Total;
    for (const auto& [name, mem] : hw.ROM) d.ROMList[name] = mem.Total;
    d.Components = hw.Components;
    d.USBList = getUSBList(hw);
  }
  if (in.apps) d.AppList = *in.apps;
  return req;
}

DynamicPostRequest BuildDynamicReport(const std::string& auid, const std::string& appuid,
                                      const inventory::HardwareDynamicInfo& hw, TimePoint now) {
  DynamicPostRequest req;
  req.IDs = MakeRequestIDs(auid, appuid);
  req.Time = getCurrentTime(now);
  DynamicData& d = req.Data;
  // Percentages are whole and rounded down: 1 free of 3 gives 33. Multiplying comes first because
  // 1 / 3 would already be 0. A storage with no total is left out of the map.
  for (const auto& [name, mem] : hw.ROM)
    if (mem.Total != 0) d.FreeROM[name] = mem.Free * 100 / mem.Total;
  // A machine that reports no memory at all gets 0 rather than a division by zero.
  d.FreeRAM = hw.RAM.Total == 0 ? 0 : hw.RAM.Free * 100 / hw.RAM.Total;
  d.Uptime = hw.UptimeInSeconds;
  d.CpuLoad = hw.CpuLoad;
  d.NetworkInfo = hw.NetDevices;
  return req;
}

Result<std::string> GetStaticData(std::stop_token stop, const std::string& auid,
                                  const std::string& appuid, const Logger& log,
                                  inventory::Hardware& hardware,
                                  inventory::PackageSources packages, TimePoint now) {
  inventory::Software software(std::move(stop), log, inventory::Software::kCacheDuration,
                               std::move(packages));
  // Failures are kept inside the Results and not returned, so only the encoder can make this
  // function fail. Braces evaluate left to right: system, hardware, then packages.
  StaticInputs in{software.GetInstalledOperationSystem(), hardware.GetInstalledHardware(),
                  getAppList(software)};
  return EncodeReport(BuildStaticReport(auid, appuid, in, now));
}

Result<std::string> GetDynamicData(const std::string& auid, const std::string& appuid,
                                   inventory::Hardware& hardware, TimePoint now) {
  return EncodeReport(BuildDynamicReport(auid, appuid, hardware.GetDynamicHardwareStat(), now));
}

Result<std::string> GetStaticData(std::stop_token stop, const std::string& auid,
                                  const std::string& appuid, const Logger& log) {
  return GetStaticData(std::move(stop), auid, appuid, log, inventory::GetHardware(log), {},
                       std::chrono::system_clock::now());
}

Result<std::string> GetDynamicData(const std::string& auid, const std::string& appuid,
                                   const Logger& log) {
  return GetDynamicData(auid, appuid, inventory::GetHardware(log), std::chrono::system_clock::now());
}

int PrintReport(std::string_view kind, std::ostream& out) {
  // Checked first because the choice below treats whatever is not "static" as dynamic.
  if (kind != "static" && kind != "dynamic") {
    std::cerr << "unknown report \"" << kind << "\": expected static or dynamic\n";
    return 2;
  }
  // The process-wide hardware collector keeps this logger, so it lives as long as the process.
  static const Logger log;
  // A default stop token has no source behind it, so this collection cannot be stopped through it.
  auto report = kind == "static" ? GetStaticData(std::stop_token{}, "", "", log)
                                 : GetDynamicData("", "", log);
  if (!report) {
    std::cerr << report.error().Text() << '\n';
    return 1;
  }
  out << *report << '\n';
  // A failed write to the stream also gives status 1.
  return out.good() ? 0 : 1;
}

}  // namespace zel::platform::stats
