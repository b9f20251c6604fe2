#pragma once

// The monitoring reports: the static one (system, processor, memory, storage, devices,
// software) and the dynamic one (uptime, load, free memory and storage, network), as JSON text
// ready to publish. Collector failures never fail a report; the missing part is sent empty or
// left out.

#include <chrono>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/custom_error.h"
#include "log/logger.h"
#include "inventory/hardware.h"
#include "inventory/package_manager.h"
#include "inventory/records.h"
#include "inventory/software.h"
#include "platform/stats/report_records.h"

namespace zel::platform::stats {

using TimePoint = std::chrono::system_clock::time_point;

// UTC time of building: 2024-05-17 09:03:21.
std::string getCurrentTime(TimePoint now = std::chrono::system_clock::now());

// A hexadecimal id within the signed 32-bit range; 0 when it does not read.
int32_t ParseHexId(std::string_view text);

// HID devices, then the other serial ports (USB serial ports are not reported).
std::vector<USBList> getUSBList(const inventory::HardwareList& hw);

// The two fixed entries, then one per installed package.
std::vector<AppList> AppListFrom(const std::vector<inventory::SoftwareInfo>& software);
Result<std::vector<AppList>> getAppList(inventory::Software& software);

RequestIDs MakeRequestIDs(const std::string& auid, const std::string& appuid);

struct StaticInputs {
  Result<inventory::OsInfo> os;
  Result<inventory::HardwareList> hardware;
  Result<std::vector<AppList>> apps;
};
StaticPostRequest BuildStaticReport(const std::string& auid, const std::string& appuid,
                                    const StaticInputs& in, TimePoint now);
DynamicPostRequest BuildDynamicReport(const std::string& auid, const std::string& appuid,
                                      const inventory::HardwareDynamicInfo& hw, TimePoint now);

// JSON text of a report; an encoder failure becomes error 1004 carrying the encoder's message.
template <class T>
Result<std::string> EncodeReport(const T& report) {
  try {
    return ToJson(report).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(ErrDataStructure.Extend(Error(e.what())).AsError());
  }
}

Result<std::string> GetStaticData(std::stop_token stop, const std::string& auid,
                                  const std::string& appuid, const Logger& log);
Result<std::string> GetDynamicData(const std::string& auid, const std::string& appuid,
                                   const Logger& log);

// The same with the collectors and the time given, for tools and tests.
Result<std::string> GetStaticData(std::stop_token stop, const std::string& auid,
                                  const std::string& appuid, const Logger& log,
                                  inventory::Hardware& hardware,
                                  inventory::PackageSources packages, TimePoint now);
Result<std::string> GetDynamicData(const std::string& auid, const std::string& appuid,
                                   inventory::Hardware& hardware, TimePoint now);

// Builds the "static" or "dynamic" report now, without identity, and prints its JSON and a
// newline. Returns the process exit status: 0, or 2 for an unknown kind (with a message on
// standard error), 1 when the report cannot be built.
int PrintReport(std::string_view kind, std::ostream& out);

}  // namespace zel::platform::stats
