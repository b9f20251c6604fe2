// Port listing, probe and sysfs details on small fake /dev and /sys trees.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "inventory/fakes.h"
#include "inventory/serial.h"

namespace zel::inventory {
namespace {

using testing::TempTree;

TEST(PortPattern, SearchedAnywhereInTheName) {
  struct Case {
    const char* name;
    bool match;
  };
  // At least one digit must follow the prefix, so "ttyS" and "ttyUSBx" fail. Text before it does
  // no harm, as "xttyS5" shows.
  const Case kCases[] = {
      {"ttyS0", true},     {"ttyS1234", true},  {"ttyUSB0", true},   {"ttyACM12", true},
      {"ttyAMA0", true},   {"rfcomm1", true},   {"ttyO2", true},     {"ttymxc3", true},
      {"ttyHS1", true},    {"xttyS5", true},    {"ttyS", false},     {"tty0", false},
      {"console", false},  {"ttyprintk", false}, {"ttyUSBx", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(MatchesPortName(c.name), c.match) << c.name;
}

TEST(PortList, NameOrderProbeOnlyForLegacyPorts) {
  TempTree dev;
  for (const char* n : {"ttyS2", "ttyS10", "ttyS1", "ttyUSB0", "ttyACM0", "tty0", "null", "ttyS1234"})
    dev.Write(n, "");
  dev.Dir("ttyS3");  // a directory never counts
  std::vector<std::string> probed;
  // Records each call and accepts only two of the ports, so the test sees both who was asked and
  // what a refusal does.
  auto probe = [&](const std::string& path) {
    probed.push_back(path);
    return path.ends_with("ttyS10") || path.ends_with("ttyS1234");
  };
  auto ports = nativeGetPortsList(dev.root(), probe);
  ASSERT_TRUE(ports) << ports.error().Text();
  auto p = [&](const char* n) { return (dev.root() / n).string(); };
  // Names sort as text, so ttyS10 comes before ttyS2. ttyS1 and ttyS2 are gone because the probe
  // refused them.
  EXPECT_EQ(*ports, (std::vector<std::string>{p("ttyACM0"), p("ttyS10"), p("ttyS1234"), p("ttyUSB0")}));
  // The USB and ACM ports are listed without being opened, and the directory ttyS3 is dropped
  // before the probe is reached.
  EXPECT_EQ(probed, (std::vector<std::string>{p("ttyS1"), p("ttyS10"), p("ttyS1234"), p("ttyS2")}));
}

TEST(PortList, MissingDevFails) {
  // A missing device directory is an error, not an empty list.
  auto ports = nativeGetDetailedPortsList("/nonexistent/zel-dev", "/sys", [](const std::string&) { return true; });
  ASSERT_FALSE(ports);
  EXPECT_TRUE(ports.error().Text().starts_with("Error while enumerating devices: "));
}

// A pseudo-terminal standing in for a serial port that another program holds open.
class PseudoPort {
 public:
  // If a step fails, holder_ stays at -1 and ok() reports it. The tests must check ok() before
  // using the path or the descriptor.
  PseudoPort() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    // ptsname returns a buffer that its next call may overwrite, so the name is copied at once.
    path_ = ::ptsname(master_);
    holder_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  }
  // Each descriptor is checked by itself, because the constructor may have stopped after opening
  // only the first.
  ~PseudoPort() {
    if (holder_ >= 0) ::close(holder_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return holder_ >= 0; }
  const std::string& path() const { return path_; }
  int holder() const { return holder_; }

 private:
  int master_ = -1;
  int holder_ = -1;  // the other program's descriptor
  std::string path_;
};

// Returns -1 when the query fails, which cannot be mistaken for off (0) or on (1).
int ExclusiveFlag(int fd) {
  int excl = -1;
  if (::ioctl(fd, TIOCGEXCL, &excl) != 0) return -1;
  return excl;
}

TEST(PortProbe, TerminalOpensRegularFileDoesNot) {
  TempTree dev;
  // A regular file opens well enough but is no terminal, so the probe must refuse it.
  EXPECT_FALSE(ProbePort(dev.Write("ttyS0", "").string()));
  EXPECT_FALSE(ProbePort((dev.root() / "ttyS9").string()));

  PseudoPort port;
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(ProbePort(port.path()));
  EXPECT_TRUE(ProbePort(port.path()));  // nothing left behind that keeps it from opening again
  // The exclusive flag belongs to the terminal, not to one descriptor. If the probe left it on, it
  // would show here through the holder.
  EXPECT_EQ(ExclusiveFlag(port.holder()), 0);
}

TEST(PortProbe, LeavesSettingsAndExclusiveUseOfTheHolder) {
  PseudoPort port;
  ASSERT_TRUE(port.ok());
  termios set{};
  ASSERT_EQ(::tcgetattr(port.holder(), &set), 0);
  ::cfmakeraw(&set);
  // The size bits are one value and not separate flags, so they are cleared first. CS7 added on
  // top of CS8 would still read as CS8.
  set.c_cflag = (set.c_cflag & ~(CSIZE | CSTOPB)) | CS7 | PARENB | CSTOPB | CRTSCTS;
  ASSERT_EQ(::cfsetspeed(&set, B115200), 0);
  ASSERT_EQ(::tcsetattr(port.holder(), TCSANOW, &set), 0);
  ASSERT_EQ(::ioctl(port.holder(), TIOCEXCL), 0);
  termios before{};
  // Read back instead of reusing the requested settings, since the driver may not take every bit.
  // The comparison below must start from what was really in force.
  ASSERT_EQ(::tcgetattr(port.holder(), &before), 0);

  // Exclusive use keeps other openers out, except a privileged one (CI runs as root).
  int own = ::open(port.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Being able to open the port now shows that the process may pass exclusive use. The descriptor
  // is closed at once so that it does not affect the probe.
  bool privileged = own >= 0;
  if (own >= 0) ::close(own);
  EXPECT_EQ(ProbePort(port.path()), privileged);
  auto opened = nativeOpen(port.path());
  if (privileged) {
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(::cfgetospeed(&(*opened)->Settings()), B115200);  // read as the holder left it
    EXPECT_TRUE((*opened)->Close());
  } else {
    ASSERT_FALSE(opened);
    // An ordinary user is turned away by the exclusive flag, and that must be reported as a busy
    // port, not as an invalid one.
    EXPECT_EQ(opened.error().Code(), PortErrorCode::kPortBusy);
  }

  termios after{};
  ASSERT_EQ(::tcgetattr(port.holder(), &after), 0);
  EXPECT_EQ(::cfgetispeed(&after), B115200);
  EXPECT_EQ(::cfgetospeed(&after), B115200);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // The control characters are an array, so they are compared by their bytes.
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
  // The holder's exclusive use must still be on, even if the port was opened and closed in
  // between.
  EXPECT_EQ(ExclusiveFlag(port.holder()), 1);
}

TEST(PortOpen, ErrorsCarryTheirCodeText) {
  TempTree dev;
  auto port = nativeOpen(dev.Write("ttyS0", "").string());
  ASSERT_FALSE(port);
  // Opening succeeds; reading the terminal settings is what fails on a regular file. The cause
  // follows the code text after a colon.
  EXPECT_EQ(port.error().Code(), PortErrorCode::kInvalidSerialPort);
  EXPECT_TRUE(port.error().Text().starts_with("Invalid serial port: error getting term settings: "))
      << port.error().Text();

  EXPECT_EQ(PortError(PortErrorCode::kPortBusy).Text(), "Serial port busy");
  // A code outside the known ones still gets a text.
  EXPECT_EQ(PortError(PortErrorCode(42)).Text(), "Other error");
  // Without a cause the text ends after the message, with no colon left over.
  EXPECT_EQ(PortEnumerationError(std::nullopt).Text(), "Error while enumerating devices");
}

// /sys/class/tty/<name>/device links into a device tree whose "subsystem" link names the bus.
class SysTree {
 public:
  // A ttyUSB port: the tty device sits under a usb-serial port below the USB interface.
  void AddUsbSerial(const std::string& name, const std::string& vid, const std::string& pid,
                    const std::optional<std::string>& serial) {
    // The path is fixed, so a second call on the same tree would overwrite the ids of the first
    // device.
    auto usbdev = "devices/usb1/1-1";
    WriteUsbAttrs(usbdev, vid, pid, serial);
    // The port lies two levels below the directory with the ids: device, interface, port.
    std::string port = std::string(usbdev) + "/1-1:1.0/" + name;
    tree.Dir(port);
    tree.Link(tree.root() / "bus/usb-serial", port + "/subsystem");
    tree.Link(tree.root() / port, "class/tty/" + name + "/device");
  }
  // A ttyACM port: the tty device is the USB interface itself.
  void AddUsbAcm(const std::string& name, const std::string& vid, const std::string& pid,
                 const std::optional<std::string>& serial) {
    auto usbdev = "devices/usb2/2-1";
    WriteUsbAttrs(usbdev, vid, pid, serial);
    // Here the ids are only one level up, so the lookup has to climb a different distance than for
    // usb-serial.
    std::string intf = std::string(usbdev) + "/2-1:1.0";
    tree.Dir(intf);
    tree.Link(tree.root() / "bus/usb", intf + "/subsystem");
    tree.Link(tree.root() / intf, "class/tty/" + name + "/device");
  }
  void AddPlatform(const std::string& name) {
    // No id files are written for this device, and the bus is not a USB one, so only the name can
    // be reported.
    std::string dev = "devices/platform/serial8250/" + name;
    tree.Dir(dev);
    tree.Link(tree.root() / "bus/platform", dev + "/subsystem");
    tree.Link(tree.root() / dev, "class/tty/" + name + "/device");
  }
  void WriteUsbAttrs(const std::string& dir, const std::string& vid, const std::string& pid,
                     const std::optional<std::string>& serial) {
    tree.Write(dir + "/idVendor", vid + "\n");
    tree.Write(dir + "/idProduct", pid + "\n");
    // No value means no file at all, while an empty string writes a file with just a newline. The
    // two are different cases for the reader.
    if (serial) tree.Write(dir + "/serial", *serial + "\n");
  }

  // The bus directories must exist, because a link to a missing directory cannot be resolved to a
  // real path.
  SysTree() {
    tree.Dir("bus/usb");
    tree.Dir("bus/usb-serial");
    tree.Dir("bus/platform");
  }
  TempTree tree;
};

PortDetails Details(std::string name, bool usb, std::string vid, std::string pid, std::string serial) {
  PortDetails d;
  d.Name = std::move(name);
  d.IsUSB = usb;
  d.VID = std::move(vid);
  d.PID = std::move(pid);
  d.SerialNumber = std::move(serial);
  return d;
}

TEST(PortDetails, UsbSerialAcmPlatformAndMissing) {
  SysTree sys;
  sys.AddUsbSerial("ttyUSB0", "1a86", "7523", std::nullopt);
  sys.AddUsbAcm("ttyACM0", "2341", "0043", "85736323838351F0B1A1");
  sys.AddPlatform("ttyS0");

  auto usb = nativeGetPortDetails("/dev/ttyUSB0", sys.tree.root());
  ASSERT_TRUE(usb) << usb.error().Text();
  // The missing serial file is not an error; the field just stays empty.
  EXPECT_EQ(*usb, Details("/dev/ttyUSB0", true, "1a86", "7523", ""));

  auto acm = nativeGetPortDetails("/dev/ttyACM0", sys.tree.root());
  ASSERT_TRUE(acm) << acm.error().Text();
  EXPECT_EQ(*acm, Details("/dev/ttyACM0", true, "2341", "0043", "85736323838351F0B1A1"));

  auto uart = nativeGetPortDetails("/dev/ttyS0", sys.tree.root());
  ASSERT_TRUE(uart);
  EXPECT_EQ(*uart, Details("/dev/ttyS0", false, "", "", ""));

  auto none = nativeGetPortDetails("/dev/ttyS7", sys.tree.root());
  ASSERT_TRUE(none);
  // A port without an entry in class/tty succeeds with everything empty, its name included.
  EXPECT_EQ(*none, PortDetails{});
}

TEST(PortDetails, EmptyAttributeFailsTheWholeListing) {
  SysTree sys;
  sys.AddUsbSerial("ttyUSB0", "1a86", "7523", "");
  // Replaces the newline written above with a file of zero bytes. Reading it hits the end at once,
  // and that one error fails the listing for all ports.
  sys.tree.Write("devices/usb1/1-1/serial", "");  // present but empty
  TempTree dev;
  dev.Write("ttyUSB0", "");
  auto ports = nativeGetDetailedPortsList(dev.root(), sys.tree.root(), [](const std::string&) { return true; });
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().Text(), "Error while enumerating devices: EOF");
}

TEST(PortDetails, BrokenDeviceLinkIsAnError) {
  TempTree sys;
  sys.Dir("class/tty/ttyUSB0");
  sys.Dir("devices/x");
  // The device entry exists but its bus cannot be found. Unlike a port with no device entry, this
  // is reported as an error.
  sys.Link(sys.root() / "devices/x", "class/tty/ttyUSB0/device");  // no subsystem link below
  auto details = nativeGetPortDetails("/dev/ttyUSB0", sys.root());
  ASSERT_FALSE(details);
  EXPECT_TRUE(details.error().Text().starts_with("can't determine real path of ")) << details.error().Text();
}

}  // namespace
}  // namespace zel::inventory
