// The /proc files the statistics read: meminfo, cpuinfo, uptime, stat, net/dev, filesystems,
// mounts, and a process's status and cmdline (a process names itself as it likes).
//
// Input: the whole text goes to each single-file parser; cut at the first 0x1e byte, its two parts
// are the two files of the parsers that take two (status and cmdline, two stat samples,
// filesystems and mounts).

#include "fuzz/fuzz_input.h"
#include "inventory/system_stats.h"

namespace inv = zel::inventory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zel::fuzz::AsText(data, size);
  (void)inv::ParseMeminfo(text);
  (void)inv::ParseCpuinfo(text);
  (void)inv::ParseUptime(text);
  (void)inv::ParseNetDev(text);

  auto second = text;
  const auto first = zel::fuzz::TakeUntil(second, '\x1e');
  (void)inv::ProcessName(first, second);
  auto before = inv::ParseCpuTimes(first);
  auto after = inv::ParseCpuTimes(second);
  if (before && after) (void)inv::BusyPercent(*before, *after);
  (void)inv::ParseMounts(second, inv::ParsePhysicalFilesystems(first));
  return 0;
}
