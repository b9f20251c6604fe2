// The collectors on this very machine, checked against /proc and dpkg.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "inventory/fakes.h"
#include "inventory/hardware.h"
#include "inventory/software.h"

namespace zel::inventory {
namespace {

using testing::TestLogger;

// Reads /proc/meminfo separately from the collector so that the test has its own figure to compare
// with. Gives 0 if the file or the key is missing.
uint64_t MeminfoKb(const std::string& key) {
  auto text = ReadTextFile("/proc/meminfo");
  std::istringstream in(text.value_or(""));
  std::string k;
  uint64_t v = 0;
  std::string unit;
  // Takes three words at a time, so it works for keys that stand before the first line without a
  // unit. MemTotal is at the top of the file.
  while (in >> k >> v >> unit)
    if (k == key + ":") return v;
  return 0;
}

TEST(RealMachine, HardwareAgreesWithProc) {
  TestLogger t;
  Hardware hw(t.log);
  auto list = hw.GetInstalledHardware();
  // The multiplication comes before the division so that rounding down happens once, at whole MiB.
  EXPECT_EQ(list.RAM.Total, MeminfoKb("MemTotal") * 1024 / kMiB);
  auto cpus = ReadCpuinfo();
  ASSERT_TRUE(cpus && !cpus->empty());
  EXPECT_EQ(list.CpuModel, cpus->front().model_name);
  ASSERT_FALSE(list.NetDevices.empty());
  bool loopback = false;
  for (const auto& dev : list.NetDevices) {
    EXPECT_TRUE(list.Components.contains("NET_" + dev.TypeConnection));
    if (dev.TypeConnection == "lo") {
      loopback = true;
      EXPECT_EQ(dev.MAC, "");
      ASSERT_FALSE(dev.IPConfig.empty());
      EXPECT_EQ(dev.IPConfig[0].IP, "127.0.0.1");
      EXPECT_EQ(dev.IPConfig[0].Mask, "255.0.0.0");
    }
  }
  EXPECT_TRUE(loopback);

  auto dyn = hw.GetDynamicHardwareStat();
  // Read after the collection, so the collector's value can only be equal or smaller.
  auto uptime = ReadUptime();
  ASSERT_TRUE(uptime);
  EXPECT_LE(dyn.UptimeInSeconds, *uptime);
  // The minute of slack is added on the left because these are unsigned numbers, and a subtraction
  // could wrap below zero.
  EXPECT_GE(dyn.UptimeInSeconds + 60, *uptime);
  EXPECT_LE(dyn.CpuLoad, 100u);
  EXPECT_EQ(dyn.RAM.Total, list.RAM.Total);
}

TEST(RealMachine, SoftwareAgreesWithDpkg) {
  if (!LookPath("dpkg-query")) GTEST_SKIP() << "no dpkg on this machine";
  auto listing = RunProgram({"dpkg-query", "-W", "-f=${Package}\n"});
  ASSERT_TRUE(listing && listing->exit_status == 0);
  // A set, because dpkg may list one name for several architectures. The size check below
  // therefore expects one entry per name.
  std::set<std::string> names;
  std::istringstream in(listing->out);
  for (std::string line; std::getline(in, line);) names.insert(line);

  TestLogger t;
  // A default-made stop token has no source behind it, so this run cannot be cancelled.
  Software sw(std::stop_token{}, t.log);
  auto list = sw.GetInstalledSoftware();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), names.size());
  bool found_dpkg = false;
  for (const auto& s : *list) {
    EXPECT_TRUE(names.contains(s.Basic.SoftwareName)) << s.Basic.SoftwareName;
    // A SHA-256 digest written in hex has 64 digits.
    EXPECT_EQ(s.Basic.UniqueID.size(), 64u);
    if (s.Basic.SoftwareName == "dpkg") {
      found_dpkg = true;
      EXPECT_TRUE(s.Executable.Path.ends_with("bin/dpkg") || s.Executable.Path.find("bin/") != std::string::npos)
          << s.Executable.Path;
      EXPECT_EQ(s.Executable.Hash.size(), 64u);
      EXPECT_GT(s.Executable.Size, 0);
    }
  }
  EXPECT_TRUE(found_dpkg);

  auto os = sw.GetInstalledOperationSystem();
  ASSERT_TRUE(os) << os.error().Text();
  EXPECT_EQ(os->Type, "Linux");
  // The "?" keeps the check from passing on two empty texts when /proc/version cannot be read.
  EXPECT_EQ(os->BuildNumber, ReadTextFile("/proc/version").value_or("?"));
}

}  // namespace
}  // namespace zel::inventory
