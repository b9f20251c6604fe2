// The hardware collector on a fake machine: fake /proc, /sys, /dev and /etc, fake interfaces,
// a fake `ip` and a clock the test moves.

#include <gtest/gtest.h>

#include <thread>

#include "inventory/fakes.h"
#include "inventory/hardware.h"

namespace zel::inventory {
namespace {

using namespace std::chrono_literals;
using testing::FakeClocks;
using testing::FakeRunner;
using testing::TempTree;
using testing::TestLogger;

// Builds the fake files and the canned `ip` answers once, in the constructor. Sources() returns
// callbacks that point back into this object, so a FakeMachine must outlive the Hardware made from
// it. Tests rewrite files or move the clock afterwards to change what the next collection sees.
class FakeMachine {
 public:
  FakeMachine() {
    // The fraction is cut off when read, so this uptime is reported as 100 seconds.
    tree.Write("proc/uptime", "100.5 200.1\n");
    tree.Write("proc/meminfo", "MemTotal: 2097152 kB\nMemFree: 1048575 kB\n");
    // The two processors differ in model and physical id so that a test can tell which one is
    // reported. The first wins: "Test CPU 3000" and "7".
    tree.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 3000\nphysical id\t: 7\n\n"
                               "processor\t: 1\nmodel name\t: Other\nphysical id\t: 8\n");
    // Starting point for CPU load: 1000 ticks in total, 200 of them busy and 800 idle.
    tree.Write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    // "nodev" marks file systems without a block device behind them. Only ext4 counts as physical
    // here, which drops the proc mount below.
    tree.Write("proc/filesystems", "nodev\tproc\n\text4\n");
    // The mount point must exist for statvfs; the temporary directory serves.
    tree.Write("proc/self/mounts", "proc /proc proc rw 0 0\n/dev/fake1 " + tree.root().string() +
                                       " ext4 rw 0 0\n/dev/gone /nonexistent/zel ext4 rw 0 0\n");
    // The byte counts sit on either side of a MiB boundary: 5242880 is exactly 5 MiB, while
    // 1048575 is one byte short of 1 MiB and must come out as 0.
    tree.Write("proc/net/dev", "Inter-|\n face |\n  eth0: 5242880 1 0 0 0 0 0 0 1048575 1 0 0 0 0 0 0\n");
    // Three servers are listed although the result has room for two, so the third has to be
    // ignored.
    tree.Write("etc/resolv.conf", "nameserver 10.0.0.53\nnameserver 10.0.0.54\nnameserver 10.0.0.55\n");
    tree.Write("sys/class/hidraw/hidraw1/device/uevent",
               "HID_ID=0003:0000046D:0000C52B\nHID_NAME=Receiver\nHID_UNIQ=\n");
    tree.Dir("sys/class/hidraw/hidraw0/device");  // uevent cannot be read: left out
    tree.Dir("dev");

    // The second neighbour is FAILED and must not turn up in the gateway text.
    ip.OnOutput({"ip", "-4", "neigh", "show", "dev", "eth0"},
                "10.0.0.1 lladdr 52:54:00:00:00:01 REACHABLE\n10.0.0.2 lladdr 52:54:00:00:00:02 FAILED\n");
    ip.OnOutput({"ip", "-6", "neigh", "show", "dev", "eth0"}, "fe80::1 lladdr 52:54:00:00:00:01 router STALE\n");
    ip.OnOutput({"ip", "-o", "addr", "show", "dev", "eth0"},
                "2: eth0    inet 10.0.0.20/24 brd 10.0.0.255 scope global dynamic eth0\\ valid_lft 100sec\n"
                "2: eth0    inet6 fe80::20/64 scope link \\ valid_lft forever\n");
  }

  // Points each source of the collector at the fakes. The result can still be altered before it is
  // given to Hardware, as the test with the failing runner does.
  HardwareSources Sources() {
    HardwareSources s;
    s.proc_root = tree.root() / "proc";
    s.sys_root = tree.root() / "sys";
    s.dev_root = tree.root() / "dev";
    s.etc_root = tree.root() / "etc";
    s.run = ip.Runner();
    // The flag and the list are read when the collector calls this, not when Sources() runs, so a
    // test may change them in between.
    s.interfaces = [this]() -> Result<std::vector<NetInterface>> {
      if (!interfaces_ok) return Fail("netlink: permission denied");
      return interfaces;
    };
    // Accepts every port, so an empty regular file under dev can pass for a legacy serial port.
    s.probe = [](const std::string&) { return true; };
    // The wall clock supplies the time printed in the log, the monotonic one supplies the age of
    // cached data. They are separate so that a test can move them apart.
    s.now = clock.Wall();
    s.monotonic = clock.Mono();
    return s;
  }

  TempTree tree;
  FakeRunner ip;
  bool interfaces_ok = true;
  // Covers three shapes: an interface with an address but no MAC, one with a MAC and both address
  // families, and one with neither.
  std::vector<NetInterface> interfaces = {
      {"lo", 1, {}, {{true, {127, 0, 0, 1}, {255, 0, 0, 0}}}},
      {"eth0", 2, {0x52, 0x54, 0, 0x12, 0x34, 0x56},
       {{true, {10, 0, 0, 20}, {255, 255, 255, 0}},
        {false, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}}}},
      {"wwan0", 3, {}, {}},
  };
  FakeClocks clock;
};

TEST(HardwareCollector, InstalledInventoryOfTheFakeMachine) {
  FakeMachine m;
  TestLogger t;
  Hardware hw(t.log, Hardware::kCacheDuration, m.Sources());
  auto list = hw.GetInstalledHardware();

  EXPECT_EQ(list.CpuModel, "Test CPU 3000");
  EXPECT_EQ(list.RAM.Total, 2048u);
  EXPECT_EQ(list.RAM.Free, 1023u);  // 1048575 kB is just under 1024 MiB
  // Of the three mounts only /dev/fake1 survives: proc is not a physical file system, and the
  // mount point of /dev/gone does not exist, so its space cannot be queried.
  ASSERT_EQ(list.ROM.size(), 1u);
  EXPECT_TRUE(list.ROM.contains("/dev/fake1"));
  // Each interface gets an entry even without a MAC; the value is then empty.
  EXPECT_EQ(list.Components, (std::map<std::string, std::string>{
                                 {"cpu", "7"}, {"NET_lo", ""}, {"NET_eth0", "52:54:00:12:34:56"}, {"NET_wwan0", ""}}));

  ASSERT_EQ(list.HidDevices.size(), 1u);
  EXPECT_EQ(list.HidDevices[0].Path, "/dev/hidraw1");
  EXPECT_EQ(list.HidDevices[0].DeviceType, "HID");
  // HID_ID holds eight digits for the vendor, 0000046D, and the last four are kept.
  EXPECT_EQ(list.HidDevices[0].VendorId, "046D");
  EXPECT_EQ(list.HidDevices[0].ProductId, "C52B");

  ASSERT_EQ(list.NetDevices.size(), 3u);
  const auto& eth = list.NetDevices[1];
  EXPECT_EQ(eth.TypeConnection, "eth0");
  EXPECT_EQ(eth.TrafficInfo.RX, 5u);
  EXPECT_EQ(eth.TrafficInfo.TX, 0u);
  ASSERT_EQ(eth.IPConfig.size(), 2u);
  EXPECT_EQ(eth.IPConfig[0].IP, "10.0.0.20");
  EXPECT_EQ(eth.IPConfig[0].Mask, "255.255.255.0");
  EXPECT_EQ(eth.IPConfig[0].Gateway, "10.0.0.1");
  EXPECT_TRUE(eth.IPConfig[0].IsDhcp);
  EXPECT_EQ(eth.IPConfig[0].Dns.Primary, "10.0.0.53");
  EXPECT_EQ(eth.IPConfig[0].Dns.Secondary, "10.0.0.54");
  EXPECT_EQ(eth.IPConfig[1].IP, "fe80::20");
  EXPECT_EQ(eth.IPConfig[1].Mask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(eth.IPConfig[1].Gateway, "fe80::1");
  EXPECT_FALSE(eth.IPConfig[1].IsDhcp);
  EXPECT_TRUE(list.NetDevices[2].IPConfig.empty());

  // The v4 address asked about v4 neighbours, the v6 one about v6; never a shell.
  bool v4 = false, v6 = false;
  for (const auto& call : m.ip.Calls()) {
    EXPECT_EQ(call[0], "ip");
    // The size check comes first because it guards index 5, where these commands carry the
    // interface name. Index 1 tells the neighbour queries (-4, -6) from the address query (-o),
    // which also has eth0 at index 5.
    if (call.size() > 5 && call[5] == "eth0" && call[1] == "-4") v4 = true;
    if (call.size() > 5 && call[5] == "eth0" && call[1] == "-6") v6 = true;
  }
  EXPECT_TRUE(v4 && v6);
}

// Each source fails on its own: the error is logged, its part of the result stays empty and the
// remaining parts are still collected.
TEST(HardwareCollector, MissingPartsAreLoggedAndLeftEmpty) {
  FakeMachine m;
  std::filesystem::remove_all(m.tree.root() / "sys/class/hidraw");
  std::filesystem::remove(m.tree.root() / "proc/meminfo");
  std::filesystem::remove(m.tree.root() / "proc/cpuinfo");
  // An empty mount table can be read and simply lists nothing. This is why no ROM error is
  // expected below, unlike for the files that were removed.
  m.tree.Write("proc/self/mounts", "");
  m.interfaces_ok = false;
  TestLogger t;
  Hardware hw(t.log, Hardware::kCacheDuration, m.Sources());
  auto list = hw.GetInstalledHardware();

  EXPECT_TRUE(list.HidDevices.empty());
  EXPECT_TRUE(list.NetDevices.empty());
  EXPECT_EQ(list.RAM.Total, 0u);
  EXPECT_TRUE(list.ROM.empty());
  EXPECT_TRUE(list.Components.empty());
  EXPECT_TRUE(t.out->Contains("Ошибка получения HID устройств open "));
  EXPECT_TRUE(t.out->Contains("Ошибка получения NET устройств netlink: permission denied"));
  EXPECT_TRUE(t.out->Contains("Ошибка получения состояния RAM ошибка получения информации об ОЗУ: open "));
  EXPECT_TRUE(t.out->Contains("Ошибка получения CPU ошибка получения информации о процессоре: open "));
  EXPECT_FALSE(t.out->Contains("Ошибка получения состояния ROM"));

  // The dynamic collection reads its sources again and words its errors differently. Uptime still
  // arrives although memory and interfaces failed.
  auto dyn = hw.GetDynamicHardwareStat();
  EXPECT_EQ(dyn.UptimeInSeconds, 100u);
  EXPECT_TRUE(t.out->Contains("ошибка получения состояния RAM: ошибка получения информации об ОЗУ: "));
  EXPECT_TRUE(t.out->Contains("ошибка получения состояния сетевых интерфейсов netlink: permission denied"));
}

TEST(HardwareCollector, EmptyCpuListAndBrokenGatewayCommand) {
  FakeMachine m;
  m.tree.Write("proc/cpuinfo", "");
  FakeRunner failing;  // `ip` cannot be started at all
  TestLogger t;
  auto src = m.Sources();
  // Only the command runner is replaced. Addresses and DNS servers come from other sources, so
  // they must survive while the gateway and the DHCP flag fall back to empty and false.
  src.run = failing.Runner();
  Hardware hw(t.log, Hardware::kCacheDuration, src);
  auto list = hw.GetInstalledHardware();
  // The closing quote right after the text checks that no cause follows: cpuinfo could be read but
  // held no processor, so there is no "open" error to append.
  EXPECT_TRUE(t.out->Contains("\"msg\":\"Ошибка получения CPU ошибка получения информации о процессоре\""));
  ASSERT_EQ(list.NetDevices.size(), 3u);
  const auto& cfg = list.NetDevices[1].IPConfig[0];
  EXPECT_EQ(cfg.Gateway, "");
  EXPECT_FALSE(cfg.IsDhcp);
  EXPECT_EQ(cfg.Dns.Primary, "10.0.0.53");
}

TEST(HardwareCollector, CacheWindowsFollowTheClock) {
  FakeMachine m;
  TestLogger t;
  Hardware hw(t.log, Hardware::kCacheDuration, m.Sources());

  // The first call collects and starts the dynamic window. Calls inside the window must return 100
  // even though the file changes next.
  auto first = hw.GetDynamicHardwareStat();
  EXPECT_EQ(first.UptimeInSeconds, 100u);
  m.tree.Write("proc/uptime", "5000.0 1.0\n");
  m.clock.Pass(20min);
  EXPECT_EQ(hw.GetDynamicHardwareStat().UptimeInSeconds, 100u);
  EXPECT_TRUE(t.out->Contains("Используем кэшированные данные для GetDynamicHardwareStat. Время кэширования: "));
  m.clock.Pass(11min);  // 31 minutes after the collection
  EXPECT_EQ(hw.GetDynamicHardwareStat().UptimeInSeconds, 5000u);

  // The static inventory has a window of its own.
  EXPECT_EQ(hw.GetInstalledHardware().CpuModel, "Test CPU 3000");
  m.tree.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Replaced\nphysical id\t: 0\n");
  m.clock.Pass(29min);
  EXPECT_EQ(hw.GetInstalledHardware().CpuModel, "Test CPU 3000");
  // Now exactly 30 minutes have passed since the static collection. The limit itself already
  // counts as expired: 29 minutes is cached, 30 is not.
  m.clock.Pass(1min);
  EXPECT_EQ(hw.GetInstalledHardware().CpuModel, "Replaced");
}

// Ages count on the monotonic clock; the wall clock only labels the log line.
TEST(HardwareCollector, CacheAgeIgnoresWallClockChanges) {
  struct Case {
    const char* name;
    Duration passed;  // real time, as the monotonic clock counts it
    Duration wall;    // how far the wall clock moved meanwhile
    bool cached;
  };
  const Case kCases[] = {
      {"within the window", 29min, 29min, true},
      {"window over", 30min, 30min, false},
      {"wall clock set back, window over", 31min, -24h, false},
      {"wall clock set back, window open", 5min, -24h, true},
      {"wall clock set forward, window open", 1min, 48h, true},
  };
  // Every case gets a fresh machine and collector, so no cached data carries over from the case
  // before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    TestLogger t;
    Hardware hw(t.log, Hardware::kCacheDuration, m.Sources());
    // Copied before the clock moves, because the log line must show when the data was collected
    // and not the current time.
    TimePoint collected = m.clock.wall;
    ASSERT_EQ(hw.GetDynamicHardwareStat().UptimeInSeconds, 100u);
    ASSERT_EQ(hw.GetInstalledHardware().CpuModel, "Test CPU 3000");
    m.tree.Write("proc/uptime", "5000.0 1.0\n");
    m.tree.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Replaced\nphysical id\t: 0\n");
    // The clocks are moved separately so that they can disagree. With 31 minutes passed and the
    // wall clock a day back, the data must still expire.
    m.clock.mono += c.passed;
    m.clock.wall += c.wall;
    EXPECT_EQ(hw.GetDynamicHardwareStat().UptimeInSeconds, c.cached ? 100u : 5000u);
    EXPECT_EQ(hw.GetInstalledHardware().CpuModel, c.cached ? "Test CPU 3000" : "Replaced");
    if (c.cached) {
      EXPECT_TRUE(t.out->Contains("Время кэширования: " + FormatTimestamp(collected)));
    }
  }
}

TEST(HardwareCollector, CallersFromSeveralThreadsShareOneCollection) {
  FakeMachine m;
  TestLogger t;
  Hardware hw(t.log, Hardware::kCacheDuration, m.Sources());
  std::vector<HardwareDynamicInfo> dyn(4);
  std::vector<HardwareList> lists(4);
  {
    // The vector is destroyed at the end of this block, and each jthread joins then. The results
    // are read only after that, and each thread writes to its own elements, so the test needs no
    // lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        dyn[i] = hw.GetDynamicHardwareStat();
        lists[i] = hw.GetInstalledHardware();
      });
  }
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dyn[i].UptimeInSeconds, 100u);
    EXPECT_EQ(ToJsonText(lists[i]), ToJsonText(lists[0]));
  }
  // One collection of each kind; the other callers were served from the cache.
  size_t addr_queries = 0;
  // Counts the address query, which is made once per interface that has addresses; wwan0 has none.
  // If each of the four callers collected for itself, the count would be 16 instead of 4.
  for (const auto& call : m.ip.Calls())
    if (call.size() > 1 && call[1] == "-o") ++addr_queries;
  EXPECT_EQ(addr_queries, 4u);  // lo and eth0, in one dynamic and one static collection
}

TEST(HardwareCollector, CpuLoadSinceThePreviousSample) {
  FakeMachine m;
  TestLogger t;
  // Construction already takes a CPU sample, so the new proc/stat must be written after this line.
  // Written earlier, both samples would be equal and the load would be 0.
  Hardware hw(t.log, std::chrono::nanoseconds(0), m.Sources());  // no caching
  // The total goes from 1000 to 2000 and busy time from 200 to 500, so the load is 300 of 1000, or
  // 30 percent.
  m.tree.Write("proc/stat", "cpu  400 0 100 1500 0 0 0 0 0 0\n");  // +300 busy of +1000
  EXPECT_EQ(hw.GetDynamicHardwareStat().CpuLoad, 30u);
  EXPECT_EQ(hw.GetDynamicHardwareStat().CpuLoad, 0u);  // no time passed: no value
  std::filesystem::remove(m.tree.root() / "proc/stat");
  // An unreadable file gives 0 as well, and the call still returns a result.
  EXPECT_EQ(hw.GetDynamicHardwareStat().CpuLoad, 0u);
}

TEST(HardwareCollector, SerialPortsSplitIntoUsbAndLegacy) {
  FakeMachine m;
  m.tree.Write("dev/ttyUSB0", "");
  m.tree.Write("dev/ttyS0", "");
  // The ids belong to the USB device directory, two levels above the tty directory, so the lookup
  // has to climb from the port to find them.
  m.tree.Write("sys/devices/usb1/1-1/idVendor", "1a86\n");
  m.tree.Write("sys/devices/usb1/1-1/idProduct", "7523\n");
  m.tree.Dir("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
  m.tree.Dir("sys/bus/usb-serial");
  // The name of the directory this link leads to, usb-serial, is what identifies the bus of the
  // port.
  m.tree.Link(m.tree.root() / "sys/bus/usb-serial", "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/subsystem");
  m.tree.Link(m.tree.root() / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0", "sys/class/tty/ttyUSB0/device");
  TestLogger t;
  Hardware hw(t.log, Hardware::kCacheDuration, m.Sources());
  auto list = hw.GetInstalledHardware();
  ASSERT_EQ(list.UsbComDevices.size(), 1u);
  EXPECT_EQ(list.UsbComDevices[0].DeviceType, "VirtualSerial");
  EXPECT_EQ(list.UsbComDevices[0].Name, (m.tree.root() / "dev/ttyUSB0").string());
  EXPECT_EQ(list.UsbComDevices[0].VendorId, "1a86");
  EXPECT_EQ(list.UsbComDevices[0].ProductId, "7523");
  // ttyS0 has no entry in sys/class/tty, yet it stays in the list because the probe accepted it.
  // Its details are simply empty.
  ASSERT_EQ(list.ComDevices.size(), 1u);
  EXPECT_EQ(list.ComDevices[0].DeviceType, "Serial");
  EXPECT_EQ(list.ComDevices[0].Name, "");  // no sysfs device entry
}

}  // namespace
}  // namespace zel::inventory
