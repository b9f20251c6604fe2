/*
 * Holds hardware, operating system and software data as plain structs, and pairs them with
 * Describe functions that give a record its name and its fields. A Describe overload is chosen at
 * compile time by its std::type_identity tag, so no object is needed to ask for one. Larger
 * records contain smaller ones, and a nested type has its own description, declared above its
 * user. A new member has to be added to the struct and to its Describe, since nothing here derives
 * one from the other. A codec at the end writes an empty address list as JSON null.
 */
#pragma once

// What the inventory reports about the machine. The network records carry the JSON keys the
// platform expects, because the dynamic report sends them as they are.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/record.h"

namespace zel::inventory {

// Sizes are whole MiB (bytes / 1048576, rounded down).
struct MemoryInfo {
  // The remainder below one MiB is lost: 1572864 bytes (1.5 MiB) is stored as 1, and a size under
  // 1048576 bytes as 0.
  uint64_t Total = 0;
  uint64_t Free = 0;
};
constexpr auto Describe(std::type_identity<MemoryInfo>) {
  using record::F;
  return record::Record<MemoryInfo>("MemoryInfo", F("Total", &MemoryInfo::Total),
                                    F("Free", &MemoryInfo::Free));
}

struct UsbDevice {
  std::string Name, DeviceType, Path, Version, VendorId, ProductId, SerialNumber,
      ManufacturerName;
};
constexpr auto Describe(std::type_identity<UsbDevice>) {
  using record::F;
  using D = UsbDevice;
  return record::Record<D>(
      "UsbDevice", F("Name", &D::Name), F("DeviceType", &D::DeviceType), F("Path", &D::Path),
      F("Version", &D::Version), F("VendorId", &D::VendorId), F("ProductId", &D::ProductId),
      F("SerialNumber", &D::SerialNumber), F("ManufacturerName", &D::ManufacturerName));
}

// Has the same members as UsbDevice but is a separate type with its own record name. The two
// layouts are not tied together, so a field wanted in both must be added to both structs and both
// descriptions.
struct ComDevice {
  std::string Name, DeviceType, Path, Version, VendorId, ProductId, SerialNumber,
      ManufacturerName;
};
constexpr auto Describe(std::type_identity<ComDevice>) {
  using record::F;
  using D = ComDevice;
  return record::Record<D>(
      "ComDevice", F("Name", &D::Name), F("DeviceType", &D::DeviceType), F("Path", &D::Path),
      F("Version", &D::Version), F("VendorId", &D::VendorId), F("ProductId", &D::ProductId),
      F("SerialNumber", &D::SerialNumber), F("ManufacturerName", &D::ManufacturerName));
}

struct DNS {
  std::string Primary, Secondary;
};
constexpr auto Describe(std::type_identity<DNS>) {
  using record::F;
  return record::Record<DNS>("DNS", F("Primary", &DNS::Primary, {.json = "primary"}),
                             F("Secondary", &DNS::Secondary, {.json = "secondary"}));
}

struct IPConfig {
  std::string IP, Mask;
  DNS Dns;
  std::string Gateway;
  bool IsDhcp = false;
};
constexpr auto Describe(std::type_identity<IPConfig>) {
  using record::F;
  using C = IPConfig;
  return record::Record<C>("IPConfig", F("IP", &C::IP, {.json = "ip_address"}),
                           F("Mask", &C::Mask, {.json = "netmask"}),
                           F("Dns", &C::Dns, {.json = "dns"}),
                           F("Gateway", &C::Gateway, {.json = "gateway"}),
                           F("IsDhcp", &C::IsDhcp, {.json = "is_dhcp"}));
}

struct TrafficInfo {
  // The zero initialisers are needed because a plain integer member could otherwise hold an
  // indeterminate value; string members start empty by themselves.
  uint64_t RX = 0;
  uint64_t TX = 0;
};
constexpr auto Describe(std::type_identity<TrafficInfo>) {
  using record::F;
  return record::Record<TrafficInfo>("TrafficInfo", F("RX", &TrafficInfo::RX, {.json = "rx"}),
                                     F("TX", &TrafficInfo::TX, {.json = "tx"}));
}

// An address list that the platform sees as null when the interface has no address, the way
// an absent list is written everywhere else in the reports.
template <class T>
struct NullableList : std::vector<T> {
  using std::vector<T>::vector;
};

struct NetDevice {
  std::string TypeConnection;
  // The type is written with its full path because the member has the same name. With the short
  // name, IPConfig would mean the type first and the member afterwards within one class, which the
  // language does not allow.
  NullableList<::zel::inventory::IPConfig> IPConfig;
  std::string MAC;
  ::zel::inventory::TrafficInfo TrafficInfo;
};
constexpr auto Describe(std::type_identity<NetDevice>) {
  using record::F;
  using N = NetDevice;
  // The key ip_address occurs at two levels: here it holds the list, and within an element of that
  // list it holds the address string itself. Code that reads the JSON has to tell them apart by
  // depth.
  return record::Record<N>("NetDevice", F("TypeConnection", &N::TypeConnection, {.json = "type_connection"}),
                           F("IPConfig", &N::IPConfig, {.json = "ip_address"}),
                           F("MAC", &N::MAC, {.json = "mac"}),
                           F("TrafficInfo", &N::TrafficInfo, {.json = "traffic_info"}));
}

struct HardwareList {
  std::string HWId;
  std::string CpuModel;
  MemoryInfo RAM;
  std::map<std::string, MemoryInfo> ROM;
  std::map<std::string, std::string> Components;
  std::vector<UsbDevice> HidDevices;
  std::vector<UsbDevice> UsbComDevices;
  std::vector<ComDevice> ComDevices;
  std::vector<NetDevice> NetDevices;
};
constexpr auto Describe(std::type_identity<HardwareList>) {
  using record::F;
  using H = HardwareList;
  return record::Record<H>("HardwareList", F("HWId", &H::HWId), F("CpuModel", &H::CpuModel),
                           F("RAM", &H::RAM), F("ROM", &H::ROM), F("Components", &H::Components),
                           F("HidDevices", &H::HidDevices), F("UsbComDevices", &H::UsbComDevices),
                           F("ComDevices", &H::ComDevices), F("NetDevices", &H::NetDevices));
}

struct HardwareDynamicInfo {
  uint64_t UptimeInSeconds = 0;
  uint64_t CpuLoad = 0;
  MemoryInfo RAM;
  std::map<std::string, MemoryInfo> ROM;
  std::vector<NetDevice> NetDevices;
};
constexpr auto Describe(std::type_identity<HardwareDynamicInfo>) {
  using record::F;
  using H = HardwareDynamicInfo;
  return record::Record<H>("HardwareDynamicInfo", F("UptimeInSeconds", &H::UptimeInSeconds),
                           F("CpuLoad", &H::CpuLoad), F("RAM", &H::RAM), F("ROM", &H::ROM),
                           F("NetDevices", &H::NetDevices));
}

struct BasicInfo {
  std::string UniqueID, SoftwareName, SoftwareVersion, Publisher, InstallationPath, Architecture;
};
constexpr auto Describe(std::type_identity<BasicInfo>) {
  using record::F;
  using B = BasicInfo;
  return record::Record<B>("BasicInfo", F("UniqueID", &B::UniqueID),
                           F("SoftwareName", &B::SoftwareName),
                           F("SoftwareVersion", &B::SoftwareVersion), F("Publisher", &B::Publisher),
                           F("InstallationPath", &B::InstallationPath),
                           F("Architecture", &B::Architecture));
}

struct ExecutableInfo {
  std::string Version;
  int64_t Size = 0;
  std::string Path, Name, Hash;
  // Compares member by member, Size and Hash included, and takes in a member added later without
  // further work. Two records with the same Path but a different Hash are unequal.
  friend bool operator==(const ExecutableInfo&, const ExecutableInfo&) = default;
};
constexpr auto Describe(std::type_identity<ExecutableInfo>) {
  using record::F;
  using E = ExecutableInfo;
  return record::Record<E>("ExecutableInfo", F("Version", &E::Version), F("Size", &E::Size),
                           F("Path", &E::Path), F("Name", &E::Name), F("Hash", &E::Hash));
}

struct ProcessInfo {
  std::string ProcessID;
};
constexpr auto Describe(std::type_identity<ProcessInfo>) {
  return record::Record<ProcessInfo>("ProcessInfo",
                                     record::F("ProcessID", &ProcessInfo::ProcessID));
}

struct SoftwareInfo {
  BasicInfo Basic;
  ExecutableInfo Executable;
  ProcessInfo Process;
};
constexpr auto Describe(std::type_identity<SoftwareInfo>) {
  using record::F;
  using S = SoftwareInfo;
  // Marks the three parts as embedded and gives them no JSON key. Their field names do not repeat
  // across the parts (SoftwareVersion and Version, InstallationPath and Path), which is worth
  // keeping when a field is added.
  return record::Record<S>("SoftwareInfo", F("Basic", &S::Basic, {.embedded = true}),
                           F("Executable", &S::Executable, {.embedded = true}),
                           F("Process", &S::Process, {.embedded = true}));
}

struct OsInfo {
  std::string Type, Name, Version, BuildNumber, Architecture;
  friend bool operator==(const OsInfo&, const OsInfo&) = default;
};
constexpr auto Describe(std::type_identity<OsInfo>) {
  using record::F;
  return record::Record<OsInfo>("OsInfo", F("Type", &OsInfo::Type), F("Name", &OsInfo::Name),
                                F("Version", &OsInfo::Version),
                                F("BuildNumber", &OsInfo::BuildNumber),
                                F("Architecture", &OsInfo::Architecture));
}

}  // namespace zel::inventory

namespace zel::record {

// NullableList<T> is a type of its own, so a codec specialised for std::vector<T> does not match
// it, even though it derives from the vector. The calls below pass it on through a reference to
// that base, so its elements are handled as in an ordinary list.
template <class T>
struct Codec<inventory::NullableList<T>> {
  using List = std::vector<T>;
  static void ToJson(const inventory::NullableList<T>& v, Json& out) {
    // The empty case is the one that differs from a plain list: no elements gives null, one or
    // more gives what the vector codec writes.
    if (v.empty())
      out = nullptr;
    else
      Codec<List>::ToJson(v, out);
  }
  static Status FromJson(const Json& j, inventory::NullableList<T>& v, std::string_view where) {
    return Codec<List>::FromJson(j, v, where);
  }
  static bool Empty(const inventory::NullableList<T>& v) { return v.empty(); }
  // The null form exists in ToJson alone; here an empty list goes to the vector codec like a
  // filled one.
  static void PlusV(std::string& out, const inventory::NullableList<T>& v) {
    Codec<List>::PlusV(out, v);
  }
  static void Masked(std::string& out, const inventory::NullableList<T>& v) {
    Codec<List>::Masked(out, v);
  }
};

}  // namespace zel::record
