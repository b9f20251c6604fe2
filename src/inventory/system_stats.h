#pragma once

// The machine's own figures read straight from the kernel: /proc and /sys files, getifaddrs and
// statvfs. Parsers take the file text so they can be checked on strings; readers take the root
// directory so tests can point them at a small tree.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace zel::inventory {

constexpr uint64_t kMiB = 1048576;

// Whole text of a file; the error names the path.
Result<std::string> ReadTextFile(const std::filesystem::path& path);

struct MemoryBytes {
  uint64_t total = 0;
  uint64_t free = 0;
};
Result<MemoryBytes> ParseMeminfo(std::string_view text);
Result<MemoryBytes> ReadMemory(const std::filesystem::path& proc_root = "/proc");

struct CpuEntry {
  std::string model_name;
  std::string physical_id;
};
// One entry per logical processor, in file order.
std::vector<CpuEntry> ParseCpuinfo(std::string_view text);
Result<std::vector<CpuEntry>> ReadCpuinfo(const std::filesystem::path& proc_root = "/proc");

// Whole seconds since boot.
Result<uint64_t> ParseUptime(std::string_view text);
Result<uint64_t> ReadUptime(const std::filesystem::path& proc_root = "/proc");

// Aggregate processor time from the first line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t busy = 0;
};
Result<CpuTimes> ParseCpuTimes(std::string_view stat_text);
Result<CpuTimes> ReadCpuTimes(const std::filesystem::path& proc_root = "/proc");
// Busy share between two samples in percent; none when no time has passed.
std::optional<double> BusyPercent(const CpuTimes& before, const CpuTimes& after);

struct InterfaceCounters {
  uint64_t bytes_recv = 0;
  uint64_t bytes_sent = 0;
};
std::map<std::string, InterfaceCounters> ParseNetDev(std::string_view text);
Result<std::map<std::string, InterfaceCounters>> ReadNetCounters(
    const std::filesystem::path& proc_root = "/proc");

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};
// File systems the kernel marks "nodev" (proc, tmpfs, overlay, …) are not physical.
std::vector<std::string> ParsePhysicalFilesystems(std::string_view filesystems_text);
// Mounted partitions of the given file-system types, in mount order.
std::vector<Partition> ParseMounts(std::string_view mounts_text,
                                   const std::vector<std::string>& physical);
Result<std::vector<Partition>> ReadPhysicalPartitions(
    const std::filesystem::path& proc_root = "/proc");

struct DiskUsage {
  uint64_t total = 0;
  uint64_t available = 0;  // to unprivileged users
};
Result<DiskUsage> ReadDiskUsage(const std::string& mountpoint);

struct InterfaceAddress {
  bool ipv4 = false;
  std::vector<uint8_t> ip;    // 4 or 16 bytes
  std::vector<uint8_t> mask;  // same length as ip
};
struct NetInterface {
  std::string name;
  unsigned index = 0;
  std::vector<uint8_t> hardware_addr;
  std::vector<InterfaceAddress> addrs;
};
// The system's interfaces in index order, each with its addresses (IPv4 first).
Result<std::vector<NetInterface>> ListInterfaces();

struct ProcessEntry {
  int pid = 0;
  std::string name;
};
// The short name the kernel keeps (status "Name:"); when it looks cut at the kernel's limit, the
// base name of the first command-line argument is taken if it begins with it.
std::string ProcessName(std::string_view status_text, std::string_view cmdline);
// Running processes in pid order; a process that ends while it is read is left out.
Result<std::vector<ProcessEntry>> ListProcesses(const std::filesystem::path& proc_root = "/proc");

}  // namespace zel::inventory
