/*
 * Defines the records that make up the two monitoring reports and ties their members to JSON keys.
 * StaticPostRequest and DynamicPostRequest are the roots: both hold RequestIDs and a time text and
 * differ in the type of their data part. Each struct is followed by a Describe overload chosen
 * through std::type_identity, which carries the type without needing an object of it. The builders
 * in the stats code fill the members by name, and EncodeReport passes a root to ToJson. The tables
 * are written by hand, so a member added to a struct has to be added to its Describe as well.
 */
#pragma once

// The two monitoring reports as the platform reads them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/record.h"
#include "inventory/records.h"

namespace zel::platform::stats {

// MakeRequestIDs does not fill this record, so in both reports it holds empty strings and zeros.
// The initialisers matter for that: without them the numbers would be indeterminate in a plain
// local RequestIDs.
struct FnInfo {
  std::string SerialNumber, ValidityDate;
  int64_t FiscalDocumentNumber = 0;
  int64_t FiscalDocumentCount = 0;
  int64_t FreeMemory = 0;
};
// Entries refer to members by pointer, so renaming a member breaks the build here, whereas a
// changed .json text compiles and alters what the platform receives.
constexpr auto Describe(std::type_identity<FnInfo>) {
  using record::F;
  return record::Record<FnInfo>(
      "FnInfo", F("SerialNumber", &FnInfo::SerialNumber, {.json = "serial_number"}),
      F("ValidityDate", &FnInfo::ValidityDate, {.json = "validity_date"}),
      F("FiscalDocumentNumber", &FnInfo::FiscalDocumentNumber, {.json = "fiscal_document_number"}),
      F("FiscalDocumentCount", &FnInfo::FiscalDocumentCount, {.json = "fiscal_document_count"}),
      F("FreeMemory", &FnInfo::FreeMemory, {.json = "free_memory"}));
}

// Also left empty by MakeRequestIDs; it describes no USB device, those are in USBList.
struct DeviceInfo {
  std::string Owner, Model, Manufacturer;
};
constexpr auto Describe(std::type_identity<DeviceInfo>) {
  using record::F;
  return record::Record<DeviceInfo>("DeviceInfo", F("Owner", &DeviceInfo::Owner, {.json = "owner"}),
                                    F("Model", &DeviceInfo::Model, {.json = "model"}),
                                    F("Manufacturer", &DeviceInfo::Manufacturer,
                                      {.json = "manufacturer"}));
}

// The nested members have the same names as their types. The types are therefore written with
// their full namespace: inside the struct the short name refers to the member once it is declared.
struct RequestIDs {
  std::string SerialNumber, DeviceName, KktInn, RegistrationNumber;
  ::zel::platform::stats::FnInfo FnInfo;
  ::zel::platform::stats::DeviceInfo DeviceInfo;
  // AUID gets the same value as SerialNumber above.
  std::string AppUID, AUID;
};
// The keys look like HTTP header names but are JSON keys inside request_ids. The last two entries
// lack the prefix the other six share, so a new key cannot be derived from its member name.
constexpr auto Describe(std::type_identity<RequestIDs>) {
  using record::F;
  using R = RequestIDs;
  return record::Record<R>(
      "RequestIDs", F("SerialNumber", &R::SerialNumber, {.json = "X-Ravo-Monitoring-KktSerialNumber"}),
      F("DeviceName", &R::DeviceName, {.json = "X-Ravo-Monitoring-DeviceName"}),
      F("KktInn", &R::KktInn, {.json = "X-Ravo-Monitoring-KktInn"}),
      F("RegistrationNumber", &R::RegistrationNumber,
        {.json = "X-Ravo-Monitoring-KktRegistrationNumber"}),
      F("FnInfo", &R::FnInfo, {.json = "X-Ravo-Monitoring-FnInfo"}),
      F("DeviceInfo", &R::DeviceInfo, {.json = "X-Ravo-Monitoring-DeviceInfo"}),
      F("AppUID", &R::AppUID, {.json = "appuid"}), F("AUID", &R::AUID, {.json = "auid"}));
}

// A struct for a single text, which places the model name one level down, under cpu_info.
struct CpuInfo {
  std::string ModelName;
};
constexpr auto Describe(std::type_identity<CpuInfo>) {
  return record::Record<CpuInfo>("CpuInfo",
                                 record::F("ModelName", &CpuInfo::ModelName, {.json = "model_name"}));
}

// One device, despite the name; StaticData holds a vector of these.
struct USBList {
  std::string DeviceName, SerialNumber;
  // Signed 32-bit to match ParseHexId. A 0 can mean an id of zero as well as one that could not be
  // read.
  int32_t ProductId = 0;
  int32_t VendorId = 0;
  std::string ProductName, ManufacturerName, Version;
};
constexpr auto Describe(std::type_identity<USBList>) {
  using record::F;
  using U = USBList;
  return record::Record<U>("USBList", F("DeviceName", &U::DeviceName, {.json = "device_name"}),
                           F("SerialNumber", &U::SerialNumber, {.json = "serial_number"}),
                           F("ProductId", &U::ProductId, {.json = "product_id"}),
                           F("VendorId", &U::VendorId, {.json = "vendor_id"}),
                           F("ProductName", &U::ProductName, {.json = "product_name"}),
                           F("ManufacturerName", &U::ManufacturerName, {.json = "manufacturer_name"}),
                           F("Version", &U::Version, {.json = "version"}));
}

// One application, despite the name.
struct AppList {
  // TotalSize is text holding a whole number of MiB, and the times are text so that they can hold
  // "unknown".
  std::string TotalSize, LastTimeUsed, FirstInstallTime, Label, PackageName, VersionName;
  // Set to 0 for fixed and installed entries alike; the version itself is in VersionName.
  int64_t VersionCode = 0;
  std::string LastUpdateTime;
};
constexpr auto Describe(std::type_identity<AppList>) {
  using record::F;
  using A = AppList;
  return record::Record<A>("AppList", F("TotalSize", &A::TotalSize, {.json = "total_size"}),
                           F("LastTimeUsed", &A::LastTimeUsed, {.json = "last_time_used"}),
                           F("FirstInstallTime", &A::FirstInstallTime, {.json = "first_install_time"}),
                           F("Label", &A::Label, {.json = "label"}),
                           F("PackageName", &A::PackageName, {.json = "package_name"}),
                           F("VersionName", &A::VersionName, {.json = "version_name"}),
                           F("VersionCode", &A::VersionCode, {.json = "version_code"}),
                           F("LastUpdateTime", &A::LastUpdateTime, {.json = "last_update_time"}));
}

// The defaults are what gets sent for a failed collector: empty system texts, or a TotalRAM of 0
// with empty containers.
struct StaticData {
  std::string OSType, OSName, OSVersion, OSBuildNumber, OSArchitecture;
  ::zel::platform::stats::CpuInfo CpuInfo;
  // Copied from the hardware list without conversion, so the collector has to deliver the
  // megabytes that the JSON key promises.
  uint64_t TotalRAM = 0;
  // Total size by storage name; the free share of a storage is in DynamicData::FreeROM.
  std::map<std::string, uint64_t> ROMList;
  std::map<std::string, std::string> Components;
  std::vector<::zel::platform::stats::USBList> USBList;
  std::vector<::zel::platform::stats::AppList> AppList;
};
// Only the four containers are marked omitempty. The system texts, cpu_info and the memory total
// are not, so a 0 there has to be read as possibly unknown.
constexpr auto Describe(std::type_identity<StaticData>) {
  using record::F;
  using S = StaticData;
  return record::Record<S>(
      "StaticData", F("OSType", &S::OSType, {.json = "os_type"}),
      F("OSName", &S::OSName, {.json = "os_name"}), F("OSVersion", &S::OSVersion, {.json = "os_version"}),
      F("OSBuildNumber", &S::OSBuildNumber, {.json = "os_build_number"}),
      F("OSArchitecture", &S::OSArchitecture, {.json = "os_arch"}),
      F("CpuInfo", &S::CpuInfo, {.json = "cpu_info"}),
      F("TotalRAM", &S::TotalRAM, {.json = "total_ram_memory_in_mb"}),
      F("ROMList", &S::ROMList, {.json = "rom", .omitempty = true}),
      F("Components", &S::Components, {.json = "hwkv", .omitempty = true}),
      F("USBList", &S::USBList, {.json = "list_usb_device_info", .omitempty = true}),
      F("AppList", &S::AppList, {.json = "list_apps_info", .omitempty = true}));
}

struct DynamicData {
  uint64_t Uptime = 0;
  uint64_t CpuLoad = 0;
  // A whole percentage, not an amount; 0 also stands for a machine that reports no memory.
  uint64_t FreeRAM = 0;
  // Percentages by storage name. A storage whose total is 0 has no entry, so this map can have
  // fewer names than ROMList.
  std::map<std::string, uint64_t> FreeROM;
  // These records come straight from the inventory, so their own keys are not set in this header.
  std::vector<inventory::NetDevice> NetworkInfo;
};
// Only network_info is marked omitempty here; the free-storage map is not, unlike the rom map of
// the static report.
constexpr auto Describe(std::type_identity<DynamicData>) {
  using record::F;
  using D = DynamicData;
  return record::Record<D>("DynamicData", F("Uptime", &D::Uptime, {.json = "uptime_in_seconds"}),
                           F("CpuLoad", &D::CpuLoad, {.json = "cpu_load"}),
                           F("FreeRAM", &D::FreeRAM, {.json = "free_ram_in_percent"}),
                           F("FreeROM", &D::FreeROM, {.json = "free_space_storage_in_percent"}),
                           F("NetworkInfo", &D::NetworkInfo, {.json = "network_info", .omitempty = true}));
}

struct StaticPostRequest {
  RequestIDs IDs;
  // UTC text from getCurrentTime, which carries no zone mark.
  std::string Time;
  StaticData Data;
};
constexpr auto Describe(std::type_identity<StaticPostRequest>) {
  using record::F;
  using P = StaticPostRequest;
  return record::Record<P>("StaticPostRequest", F("IDs", &P::IDs, {.json = "request_ids"}),
                           F("Time", &P::Time, {.json = "request_time"}),
                           F("Data", &P::Data, {.json = "request_data"}));
}

// Uses the same three outer keys as StaticPostRequest, with no field naming the kind of report;
// the two differ only in what request_data contains.
struct DynamicPostRequest {
  RequestIDs IDs;
  std::string Time;
  DynamicData Data;
};
// Keep the outer keys in step with the static table above, since both reports share one envelope.
constexpr auto Describe(std::type_identity<DynamicPostRequest>) {
  using record::F;
  using P = DynamicPostRequest;
  return record::Record<P>("DynamicPostRequest", F("IDs", &P::IDs, {.json = "request_ids"}),
                           F("Time", &P::Time, {.json = "request_time"}),
                           F("Data", &P::Data, {.json = "request_data"}));
}

}  // namespace zel::platform::stats
