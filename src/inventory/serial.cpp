/*
 * Finds serial ports by name in the device directory and looks up their USB identity in sysfs. A
 * listing filters and sorts the directory entries, probes the legacy ports by opening them, and
 * then resolves the sysfs links of the ports that remain to reach the directory holding the
 * vendor, product and serial attributes. The directory roots and the probe come in as parameters,
 * so the same steps can run against another tree. Failures travel back as values, and a failure on
 * one port's details ends the detailed listing.
 */
#include "inventory/serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <utility>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace zel::inventory {
namespace {

Error ErrnoError(int err) { return Error(std::strerror(err)); }

// First line of a sysfs attribute. A missing file reads as empty; anything else that goes
// wrong, an empty file included, is an error.
Result<std::string> ReadFirstLine(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::string();
    return Fail(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
  }
  std::array<char, 4096> buf{};
  // A read that hits the end of the file sets the fail bit even though data arrived, so the byte
  // count decides and only bad() counts as a read error. At most 4096 bytes are looked at.
  in.read(buf.data(), buf.size());
  auto n = static_cast<size_t>(in.gcount());
  if (in.bad()) return Fail(fmt::format("read {}: input/output error", file.string()));
  if (n == 0) return Fail("EOF");
  std::string_view text(buf.data(), n);
  // Without a newline find gives npos and the whole text is kept. A file holding just a newline
  // has n = 1 and so yields an empty string, not the EOF error.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text);
}

Status ReadUsbAttributes(const fs::path& dir, PortDetails& details) {
  auto vid = ReadFirstLine(dir / "idVendor");
  if (!vid) return std::unexpected(vid.error());
  auto pid = ReadFirstLine(dir / "idProduct");
  if (!pid) return std::unexpected(pid.error());
  auto serial = ReadFirstLine(dir / "serial");
  if (!serial) return std::unexpected(serial.error());
  // Filled in only after the three reads have succeeded, so a failure leaves details untouched. A
  // device without a serial file still counts as USB, with an empty SerialNumber.
  details.IsUSB = true;
  details.VID = *vid;
  details.PID = *pid;
  details.SerialNumber = *serial;
  return {};
}

}  // namespace

std::string PortError::EncodedErrorString() const {
  switch (code_) {
    case PortErrorCode::kPortBusy: return "Serial port busy";
    case PortErrorCode::kPortNotFound: return "Serial port not found";
    case PortErrorCode::kInvalidSerialPort: return "Invalid serial port";
    case PortErrorCode::kPermissionDenied: return "Permission denied";
    case PortErrorCode::kInvalidSpeed: return "Port speed invalid or not supported";
    case PortErrorCode::kInvalidDataBits: return "Port data bits invalid or not supported";
    case PortErrorCode::kInvalidParity: return "Port parity invalid or not supported";
    case PortErrorCode::kInvalidStopBits: return "Port stop bits invalid or not supported";
    case PortErrorCode::kInvalidTimeoutValue: return "Timeout value invalid or not supported";
    case PortErrorCode::kErrorEnumeratingPorts: return "Could not enumerate serial ports";
    case PortErrorCode::kPortClosed: return "Port has been closed";
    case PortErrorCode::kFunctionNotImplemented: return "Function not implemented";
  }
  // Reached by values outside the enumerators, such as the -1 set by PortError::Plain, though
  // Text() returns the cause's text for those before it gets here.
  return "Other error";
}

std::string PortError::Text() const {
  if (plain_) return cause_->Text();
  if (!cause_) return EncodedErrorString();
  return fmt::format("{}: {}", EncodedErrorString(), cause_->Text());
}

Error PortEnumerationError(const std::optional<Error>& cause) {
  constexpr std::string_view kText = "Error while enumerating devices";
  if (!cause) return Error(std::string(kText));
  return Error::Wrap(fmt::format("{}: ", kText), *cause);
}

UnixPort::UnixPort(int handle, const termios& settings) : handle_(handle), settings_(settings) {}

UnixPort::~UnixPort() { (void)Close(); }

Status UnixPort::Close() {
  if (handle_ < 0) return {};
  // The handle is set to -1 before close runs, so a second call, or the destructor after an
  // explicit Close, cannot close a descriptor number that the system has since given out again. It
  // stays -1 even when close fails.
  if (::close(std::exchange(handle_, -1)) != 0) return std::unexpected(ErrnoError(errno));
  return {};
}

std::expected<std::unique_ptr<UnixPort>, PortError> nativeOpen(const std::string& path) {
  // Another program (a fiscal printer driver, say) may be using the port: its speed, framing
  // and exclusive lock are its own, so nothing here sets attributes or touches exclusive use.
  int h = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (h < 0) {
    int err = errno;
    if (err == EBUSY) return std::unexpected(PortError(PortErrorCode::kPortBusy));
    if (err == EACCES) return std::unexpected(PortError(PortErrorCode::kPermissionDenied));
    return std::unexpected(PortError::Plain(ErrnoError(err)));
  }
  termios settings{};
  if (::tcgetattr(h, &settings) != 0) {
    // Saved first because the close below may overwrite errno. No UnixPort owns the descriptor
    // yet, so it has to be closed by hand on this path.
    int err = errno;
    ::close(h);
    return std::unexpected(PortError(PortErrorCode::kInvalidSerialPort,
                                     Error::Wrap("error getting term settings: ", ErrnoError(err))));
  }
  return std::make_unique<UnixPort>(h, settings);
}

bool MatchesPortName(std::string_view name) {
  static const std::regex kPattern("(ttyS|ttyHS|ttyUSB|ttyACM|ttyAMA|rfcomm|ttyO|ttymxc)[0-9]{1,3}");
  return std::regex_search(name.begin(), name.end(), kPattern);
}

bool ProbePort(const std::string& path) {
  auto port = nativeOpen(path);
  if (!port) return false;
  (void)(*port)->Close();
  return true;
}

Result<std::vector<std::string>> nativeGetPortsList(const fs::path& dev_root,
                                                    const PortProbe& probe) {
  std::error_code ec;
  fs::directory_iterator it(dev_root, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dev_root.string(), ec.message()));
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // Follows symbolic links, so a link to a directory is dropped too. If the type cannot be found
    // out the call gives false, and the entry goes on to the name check.
    if (entry.is_directory(type_ec)) continue;
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The order is by
  // characters: ttyS1, ttyS10, ttyS2.
  std::sort(names.begin(), names.end());

  std::vector<std::string> ports;
  for (const auto& name : names) {
    if (!MatchesPortName(name)) continue;
    std::string path = (dev_root / name).string();
    // Comes after the name check so that the probe opens nothing but matching legacy names;
    // ttyUSB0 is listed without being opened.
    if (name.starts_with("ttyS") || name.starts_with("ttyHS")) {
      if (!probe(path)) continue;
    }
    ports.push_back(std::move(path));
  }
  return ports;
}

Result<PortDetails> nativeGetPortDetails(const std::string& path, const fs::path& sys_root) {
  std::string name = fs::path(path).filename().string();
  fs::path device = sys_root / "class" / "tty" / name / "device";
  std::error_code ec;
  if (!fs::exists(device, ec)) return PortDetails{};

  fs::path real = fs::canonical(device, ec);
  if (ec)
    return Fail(fmt::format("can't determine real path of {}: {}", device.string(), ec.message()));
  fs::path subsystem_link = real / "subsystem";
  fs::path subsystem_path = fs::canonical(subsystem_link, ec);
  if (ec)
    return Fail(fmt::format("can't determine real path of {}: {}", subsystem_link.string(),
                            ec.message()));
  std::string subsystem = subsystem_path.filename().string();

  PortDetails details;
  details.Name = path;
  fs::path usb_dir;
  // The attributes belong to the USB device, which lies above the node the link leads to. For the
  // usb subsystem that node is an interface such as 1-1:1.0, one level below device 1-1; for
  // usb-serial it is 1-1/1-1:1.0/ttyUSB0, two levels below. Other subsystems return with Name
  // alone.
  if (subsystem == "usb")
    usb_dir = real.parent_path();
  else if (subsystem == "usb-serial")
    usb_dir = real.parent_path().parent_path();
  else
    return details;
  if (auto st = ReadUsbAttributes(usb_dir, details); !st) return std::unexpected(st.error());
  return details;
}

Result<std::vector<PortDetails>> nativeGetDetailedPortsList(const fs::path& dev_root,
                                                            const fs::path& sys_root,
                                                            const PortProbe& probe) {
  auto ports = nativeGetPortsList(dev_root, probe);
  if (!ports) return std::unexpected(PortEnumerationError(ports.error()));
  std::vector<PortDetails> result;
  result.reserve(ports->size());
  for (const auto& port : *ports) {
    auto details = nativeGetPortDetails(port, sys_root);
    if (!details) return std::unexpected(PortEnumerationError(details.error()));
    result.push_back(std::move(*details));
  }
  return result;
}

}  // namespace zel::inventory
