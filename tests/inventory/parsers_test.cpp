// Parsers of what the kernel and the system tools print, checked on their text.

#include <gtest/gtest.h>

#include "inventory/hid.h"
#include "inventory/network.h"
#include "inventory/package_manager.h"
#include "inventory/system_stats.h"

namespace zel::inventory {
namespace {

using namespace std::string_literals;

TEST(HidUevent, FillsNameIdsAndSerial) {
  struct Case {
    std::string name, uevent, vendor, product, serial, dev_name;
  };
  // An id is cut or zero-padded to four upper-case digits: "1a" becomes "001A" and 0000046D
  // becomes "046D". A part that is not hex empties only its own field, while too few parts empty
  // both. Values are split at the first equals sign, so "ABC=1" stays whole.
  const Case kCases[] = {
      {"Logitech", "DRIVER=hid-generic\nHID_ID=0003:0000046D:0000C52B\nHID_NAME=Logitech USB Receiver\n"
                   "HID_PHYS=usb-0000:00:14.0-2/input0\nHID_UNIQ=ABC=1\nMODALIAS=hid:b0003\n",
       "046D", "C52B", "ABC=1", "Logitech USB Receiver"},
      {"ShortIdsPadded", "HID_ID=0003:1a:7\n", "001A", "0007", "", ""},
      {"NotHex", "HID_ID=0003:zz:0000C52B\n", "", "C52B", "", ""},
      {"TooFewParts", "HID_ID=0003:0000046D\n", "", "", "", ""},
      {"LinesWithoutEqualsIgnored", "garbage\n\nHID_NAME=x\n", "", "", "", "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case, since fields that the text does not mention keep what they
    // held before.
    UsbDevice d;
    FillHidDevice(c.uevent, d);
    EXPECT_EQ(d.VendorId, c.vendor);
    EXPECT_EQ(d.ProductId, c.product);
    EXPECT_EQ(d.SerialNumber, c.serial);
    EXPECT_EQ(d.Name, c.dev_name);
    // The uevent text supplies neither of these two fields, so they must be left alone.
    EXPECT_EQ(d.Version, "");
    EXPECT_EQ(d.ManufacturerName, "");
  }
}

// Keys must match as a whole: PRETTY_NAME stands before NAME and VERSION_ID before VERSION, and
// neither may be taken for the shorter key.
TEST(OsRelease, TakesValuesAsTheyStandQuotesIncluded) {
  OsInfo os;
  ParseOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                 "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
                 os);
  EXPECT_EQ(os.Name, "\"Debian GNU/Linux\"");
  EXPECT_EQ(os.Version, "\"12 (bookworm)\"");
  EXPECT_EQ(os.Architecture, "");

  OsInfo later;
  // When a key is repeated the last value wins, and a carriage return at the end of the line is
  // dropped.
  ParseOsRelease("NAME=a\nARCHITECTURE=riscv\nNAME=b\r\n", later);
  EXPECT_EQ(later.Name, "b");
  EXPECT_EQ(later.Architecture, "riscv");

  OsInfo nameless;
  // ID and VERSION_ID are no substitutes for NAME and VERSION; both fields stay empty.
  ParseOsRelease("ID=alpine\nVERSION_ID=3.19\n", nameless);
  EXPECT_EQ(nameless.Name, "");
  EXPECT_EQ(nameless.Version, "");
}

TEST(OsRelease, ArchitectureFromMachineName) {
  struct Case {
    const char* machine;
    const char* arch;
  };
  // A name that begins with "arm" or is "aarch64" gives arm64, 32-bit machines included.
  // Everything else falls back to x64, even riscv64 and an empty name. "charm" shows that "arm"
  // counts only at the start.
  const Case kCases[] = {
      {"aarch64", "arm64"}, {"arm64", "arm64"},  {"armv7l", "arm64"}, {"armv8l", "arm64"},
      {"armv6l", "arm64"},  {"arm", "arm64"},    {"x86_64", "x64"},   {"i686", "x64"},
      {"riscv64", "x64"},   {"mips", "x64"},     {"", "x64"},         {"charm", "x64"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ArchitectureFromMachine(c.machine), c.arch) << c.machine;
}

TEST(ResolvConf, FirstTwoServersAndBareLinesSkipped) {
  // The bare "nameserver" line must not use up a slot, or Primary would be empty. Extra spaces and
  // the trailing comment are cut from the second address, and the third server is ignored.
  auto dns = ParseResolvConf("# generated\nnameserver\nsearch lan\nnameserver 10.0.0.1\n"
                             "nameserver   fd00::1  # v6\nnameserver 8.8.8.8\n");
  EXPECT_EQ(dns.Primary, "10.0.0.1");
  EXPECT_EQ(dns.Secondary, "fd00::1");

  // The last line counts even without a newline at its end.
  auto one = ParseResolvConf("nameserver 1.1.1.1");
  EXPECT_EQ(one.Primary, "1.1.1.1");
  EXPECT_EQ(one.Secondary, "");
  EXPECT_EQ(ParseResolvConf("").Primary, "");
}

TEST(IpOutput, NeighboursReachableOrStaleOnly) {
  const std::string out =
      "192.168.1.1 lladdr 52:54:00:12:35:02 REACHABLE\n"
      "192.168.1.7 lladdr 52:54:00:12:35:07 FAILED\n"
      "192.168.1.9 lladdr 52:54:00:12:35:09 STALE\n"
      "192.168.1.10  INCOMPLETE\n";
  // Accepted addresses are joined by newlines with none after the last. FAILED and INCOMPLETE
  // entries are dropped because they name no usable neighbour.
  EXPECT_EQ(ParseNeighbours(out), "192.168.1.1\n192.168.1.9");
  EXPECT_EQ(ParseNeighbours(""), "");
  // The extra word "router" before the state must not hide it.
  EXPECT_EQ(ParseNeighbours("fe80::1 lladdr 00:11:22:33:44:55 router STALE"), "fe80::1");
}

// The flag comes from the line of the very address asked about. Two addresses of one interface can
// differ: .20 is dynamic and .21 is static.
TEST(IpOutput, DhcpFlagIsPerAddressLine) {
  const std::string out =
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic eth0\\       valid_lft 86000sec preferred_lft 86000sec\n"
      "2: eth0    inet 192.168.1.21/24 brd 192.168.1.255 scope global secondary eth0\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet6 fe80::5054:ff:fe12:3456/64 scope link \\       valid_lft forever preferred_lft forever\n";
  EXPECT_TRUE(IsDhcpAddress(out, "192.168.1.20"));
  EXPECT_FALSE(IsDhcpAddress(out, "192.168.1.21"));
  EXPECT_FALSE(IsDhcpAddress(out, "192.168.1.2"));  // a prefix of another address
  EXPECT_FALSE(IsDhcpAddress(out, "fe80::5054:ff:fe12:3456"));
  EXPECT_FALSE(IsDhcpAddress("", "192.168.1.20"));
}

TEST(AddressText, MacIpAndMask) {
  // Bytes are printed in lower case with two digits each, so 0x0c becomes "0c".
  EXPECT_EQ(FormatMac({0x52, 0x54, 0x00, 0xAB, 0x0c, 0xff}), "52:54:00:ab:0c:ff");
  EXPECT_EQ(FormatMac({}), "");
  EXPECT_EQ(FormatIp({10, 0, 0, 7}), "10.0.0.7");
  // An IPv4 address mapped into sixteen bytes is printed in its dotted form, not as IPv6.
  EXPECT_EQ(FormatIp({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}), "192.168.0.1");
  EXPECT_EQ(FormatIp({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "fe80::1");
  EXPECT_EQ(FormatMask({255, 255, 240, 0}), "255.255.240.0");
  // A sixteen-byte mask is written like an IPv6 address, with the run of zeros shortened, and not
  // as a prefix length.
  EXPECT_EQ(FormatMask({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}),
            "ffff:ffff:ffff:ffff::");
}

TEST(DpkgOutput, FourFieldsOrSkipped) {
  auto line = ParseDpkgLine("bash|5.2.15-2+b2|Matthias Klose <doko@debian.org>|shells|");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "bash");
  EXPECT_EQ(line->version, "5.2.15-2+b2");
  EXPECT_EQ(line->maintainer, "Matthias Klose <doko@debian.org>");
  EXPECT_EQ(line->section, "shells");
  // Three fields are one short. The bar at the end of a full line closes the fourth field and does
  // not begin a fifth.
  EXPECT_FALSE(ParseDpkgLine("bash|5.2|maint"));
  EXPECT_FALSE(ParseDpkgLine(""));

  // The short line in the middle is skipped and reading goes on to b. The carriage return after
  // the first line does no harm.
  auto all = ParseDpkgOutput("a|1|m|s|\r\nshort|1|\nb|2|n|t|\n");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].section, "s");
  EXPECT_EQ(all[1].name, "b");

  // A line too long to read ends the listing; what came before stays.
  auto cut = ParseDpkgOutput("a|1|m|s|\n" + std::string(70000, 'x') + "|1|m|s|\nb|2|n|t|\n");
  // The 70000-character line stops the reading, so b is missing too although its own line is well
  // formed.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name, "a");
}

TEST(AptOutput, ListAndShow) {
  EXPECT_FALSE(ParseAptListLine("Listing... Done"));
  EXPECT_FALSE(ParseAptListLine(""));
  // A name without a version is not a package line, so nothing is returned.
  EXPECT_FALSE(ParseAptListLine("bash/stable"));
  // The name ends at the slash and the version is the second word; the suite, architecture and
  // state are ignored.
  auto p = ParseAptListLine("bash/stable,now 5.2.15-2+b2 amd64 [installed]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "bash");
  EXPECT_EQ(p->version, "5.2.15-2+b2");

  // A line that starts with a space continues the field above: the space is dropped and the line
  // is joined with a newline. A value is split off at the first colon only, so the colon inside
  // Homepage survives.
  auto fields = ParseAptShow(
      "Package: bash\nVersion: 5.2\nMaintainer: Matthias Klose <doko@debian.org>\n"
      "Section: shells\nDescription: GNU Bourne Again SHell\n Bash is an sh-compatible shell\n"
      "Homepage: http://tiswww.case.edu/php/chet/bash/bashtop.html\n");
  EXPECT_EQ(fields["Section"], "shells");
  EXPECT_EQ(fields["Maintainer"], "Matthias Klose <doko@debian.org>");
  EXPECT_EQ(fields["Description"], "GNU Bourne Again SHell\nBash is an sh-compatible shell");
  EXPECT_EQ(fields["Homepage"], "http://tiswww.case.edu/php/chet/bash/bashtop.html");
}

// The order of the listing decides, not the order of the directories: /usr/sbin/xd comes before
// /usr/bin/x and wins. /usr/lib/x/bin/tool contains "bin" but lies under none of the accepted
// directories.
TEST(DpkgListing, FirstProgramUnderTheFourDirectories) {
  EXPECT_EQ(FindExecutable("/.\n/usr\n/usr/share/doc/x\n/usr/lib/x/bin/tool\n/usr/sbin/xd\n/usr/bin/x\n"),
            "/usr/sbin/xd");
  // The directory itself is listed first and must not be taken for a program.
  EXPECT_EQ(FindExecutable("/bin\n/bin/bash\n"), "/bin/bash");
  // A folder among the programs (x11-common lists /usr/bin/X11) is passed over without a word.
  auto notX11 = [](const std::string& p) { return p != "/usr/bin/X11"; };
  EXPECT_EQ(FindExecutable("/usr/bin\n/usr/bin/X11\n/usr/bin/xrdb\n", notX11), "/usr/bin/xrdb");
  // With the folder rejected nothing is left, and the result is empty, not the folder as a last
  // resort.
  EXPECT_EQ(FindExecutable("/usr/bin\n/usr/bin/X11\n", notX11), std::nullopt);
  EXPECT_FALSE(NotAFolder("/usr/bin"));
  EXPECT_TRUE(NotAFolder("/bin/sh"));
  // A path that does not exist counts as not a folder, so the check rejects only what is known to
  // be a directory.
  EXPECT_TRUE(NotAFolder("/no/such/path"));
  EXPECT_EQ(FindExecutable("/usr/share/doc/libfoo\n/usr/lib/libfoo.so.1\n"), std::nullopt);
  // dpkg may print a sentence in place of paths; it matches no directory and gives no program.
  EXPECT_EQ(FindExecutable("Package 'x' does not contain any files (!)\n"), std::nullopt);
  EXPECT_EQ(FindExecutable(""), std::nullopt);
}

// A blank line separates two packages, so n separators give n + 1 listings. Empty ones are kept,
// which lets a listing be matched to its package by position.
TEST(DpkgListing, SplitsOneListingPerPackage) {
  // Three packages, the middle one not installed: its listing is empty.
  auto parts = SplitDpkgListings("/.\n/bin/bash\n\n\n/.\n/bin/ls\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "/.\n/bin/bash\n");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[2], "/.\n/bin/ls\n");
  EXPECT_EQ(SplitDpkgListings("").size(), 1u);     // one package, not installed
  EXPECT_EQ(SplitDpkgListings("\n").size(), 2u);   // two, neither installed
  // The second newline is a separator, so an empty listing follows the one for /a.
  EXPECT_EQ(SplitDpkgListings("/a\n\n").size(), 2u);
  // A run that stopped after the separator of the second package.
  EXPECT_EQ(SplitDpkgListings("/a\n\n/b\n\n"), (std::vector<std::string>{"/a\n", "/b\n", ""}));
}

TEST(ProcessSearch, LowerCasedSubstringFirstInOrder) {
  std::vector<ProcessEntry> procs = {{1, "systemd"}, {200, "SSHD"}, {300, "sshd"}, {400, "ssh-agent"}};
  // Both sides are lower-cased, so "SSHD" matches and wins over the later "sshd". The pid is
  // returned as text, and as empty text when nothing matches.
  EXPECT_EQ(FindProcessByName("ssh", procs), "200");
  EXPECT_EQ(FindProcessByName("Systemd", procs), "1");
  EXPECT_EQ(FindProcessByName("nginx", procs), "");
}

TEST(ProcessSearch, LongNamesTakenFromTheCommandLine) {
  // The s suffix makes a std::string that keeps the embedded zero bytes. As a plain literal it
  // would end after the first argument.
  const std::string cmdline = "/usr/lib/x/containerd-shim-runc-v2\0-namespace\0moby\0"s;
  // The kernel cuts the name in status to 15 characters, and "containerd-shim" has exactly 15. The
  // file name of the first argument begins with it, so the longer name is used.
  EXPECT_EQ(ProcessName("Name:\tcontainerd-shim\nState:\tS\n", cmdline), "containerd-shim-runc-v2");
  // The command line is trusted only if it begins with the cut name; otherwise the status name
  // stands.
  EXPECT_EQ(ProcessName("Name:\tcontainerd-shim\n", "other\0"s), "containerd-shim");
  // "bash" is shorter than 15 characters and so was not cut. The command line is not consulted
  // even though it would match.
  EXPECT_EQ(ProcessName("Name:\tbash\n", "/bin/bash-long\0"s), "bash");
  EXPECT_EQ(ProcessName("State:\tS\n", ""), "");
}

TEST(ProcFiles, MemoryCpuUptimeCounters) {
  auto mem = ParseMeminfo("MemTotal:       16314808 kB\nMemFree:         1204236 kB\nMemAvailable: 9 kB\n");
  ASSERT_TRUE(mem);
  // The file counts in kB and the result in bytes. MemAvailable is present in the text but must
  // not be taken for free memory.
  EXPECT_EQ(mem->total, 16314808ull * 1024);
  EXPECT_EQ(mem->free, 1204236ull * 1024);
  EXPECT_FALSE(ParseMeminfo("MemAvailable: 9 kB\n"));

  // A blank line ends one processor and starts the next, so each keeps its own physical id.
  auto cpus = ParseCpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
      "physical id\t: 0\n\nprocessor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nphysical id\t: 1\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].model_name, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpus[0].physical_id, "0");
  EXPECT_EQ(cpus[1].physical_id, "1");
  EXPECT_TRUE(ParseCpuinfo("").empty());

  EXPECT_EQ(ParseUptime("12345.67 23456.78\n").value_or(0), 12345u);
  EXPECT_FALSE(ParseUptime("abc"));

  // The two heading lines are skipped. The eth0 line has no space after the colon, so the name
  // must be split there and not at white space. Received bytes are the first number and sent bytes
  // the ninth.
  auto net = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 5242880     100    0    0    0     0          0         0  1048575     100    0    0    0     0       0          0\n"
      "  eth0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net["lo"].bytes_recv, 5242880u);
  EXPECT_EQ(net["lo"].bytes_sent, 1048575u);
  EXPECT_EQ(net["eth0"].bytes_recv, 1u);
  EXPECT_EQ(net["eth0"].bytes_sent, 9u);
}

TEST(ProcFiles, CpuBusyShare) {
  // Only the summary line counts; cpu0 after it is ignored. Idle (700) and waiting for I/O (100)
  // are not busy, which leaves 200 of 1000.
  auto a = ParseCpuTimes("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = ParseCpuTimes("cpu  200 0 200 1300 300 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->busy, 200u);
  ASSERT_TRUE(BusyPercent(*a, *b));
  // Between the samples the total grows by 1000 and busy time by 200, hence 20 percent.
  EXPECT_DOUBLE_EQ(*BusyPercent(*a, *b), 20.0);
  // Equal samples have no time between them. The result is empty, which avoids a division by zero.
  EXPECT_FALSE(BusyPercent(*a, *a));
  EXPECT_FALSE(ParseCpuTimes("intr 1 2 3\n"));
}

TEST(ProcFiles, PhysicalPartitionsOnly) {
  auto physical = ParsePhysicalFilesystems("nodev\tsysfs\nnodev\ttmpfs\n\text4\nnodev\toverlay\n\tvfat\n");
  EXPECT_EQ(physical, (std::vector<std::string>{"ext4", "vfat"}));
  // The kernel writes a space in a mount point as the octal escape \040, which has to be decoded
  // before the path can be used. Mounts of a type outside the given list are dropped.
  auto parts = ParseMounts(
      "sysfs /sys sysfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
      "/dev/sda2 /mnt/My\\040Disk vfat rw 0 0\n",
      physical);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].device, "/dev/sda1");
  EXPECT_EQ(parts[1].mountpoint, "/mnt/My Disk");
}

TEST(Digest, Sha256OfTextAndFile) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("bash5.2"), Sha256Hex(std::string("bash") + "5.2"));
  // A file that cannot be opened gives no value, not the digest of empty text.
  EXPECT_FALSE(CalculateFileHash("/nonexistent/zel/file"));
}

}  // namespace
}  // namespace zel::inventory
