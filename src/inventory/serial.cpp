#include "inventory/serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace zel::inventory {
namespace {

Error ErrnoError(int err) { return Error(std::strerror(err)); }

struct SpeedEntry {
  int baud;
  speed_t constant;
};
constexpr SpeedEntry kSpeeds[] = {
    {0, B9600},         {50, B50},           {75, B75},           {110, B110},
    {134, B134},        {150, B150},         {200, B200},         {300, B300},
    {600, B600},        {1200, B1200},       {1800, B1800},       {2400, B2400},
    {4800, B4800},      {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},    {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},  {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Applies speed, data bits, parity and stop bits; the error code tells which one is wrong.
std::optional<PortErrorCode> ApplyMode(termios& t, const Mode& mode) {
  speed_t speed = 0;
  bool known = false;
  for (const auto& e : kSpeeds)
    if (e.baud == mode.BaudRate) {
      speed = e.constant;
      known = true;
    }
  // Rates outside the table would need the kernel's custom-rate interface, which nothing here
  // uses; such a mode is refused rather than silently run at another speed.
  if (!known) return PortErrorCode::kInvalidSpeed;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);

  tcflag_t size = 0;
  switch (mode.DataBits) {
    case 0: case 8: size = CS8; break;
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    default: return PortErrorCode::kInvalidDataBits;
  }
  t.c_cflag &= ~CSIZE;
  t.c_cflag |= size;

  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  t.c_iflag &= ~INPCK;
  switch (mode.Parity) {
    case Parity::kNone: break;
    case Parity::kOdd: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case Parity::kEven: t.c_cflag |= PARENB; t.c_iflag |= INPCK; break;
    case Parity::kMark: t.c_cflag |= PARENB | PARODD | CMSPAR; t.c_iflag |= INPCK; break;
    case Parity::kSpace: t.c_cflag |= PARENB | CMSPAR; t.c_iflag |= INPCK; break;
    default: return PortErrorCode::kInvalidParity;
  }

  switch (mode.StopBits) {
    case StopBits::kOne: t.c_cflag &= ~CSTOPB; break;
    case StopBits::kOnePointFive: return PortErrorCode::kInvalidStopBits;
    case StopBits::kTwo: t.c_cflag |= CSTOPB; break;
    default: return PortErrorCode::kInvalidStopBits;
  }
  return std::nullopt;
}

void MakeRaw(termios& t) {
  t.c_cflag |= CREAD | CLOCAL;
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP | IGNBRK | BRKINT | INLCR |
                 IGNCR | ICRNL | IUCLC);
  t.c_oflag &= ~OPOST;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cflag &= ~CRTSCTS;
}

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
  in.read(buf.data(), buf.size());
  auto n = static_cast<size_t>(in.gcount());
  if (in.bad()) return Fail(fmt::format("read {}: input/output error", file.string()));
  if (n == 0) return Fail("EOF");
  std::string_view text(buf.data(), n);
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

UnixPort::UnixPort(int handle, int signal_rd, int signal_wr)
    : handle_(handle), closeSignalRd_(signal_rd), closeSignalWr_(signal_wr) {}

UnixPort::~UnixPort() { (void)Close(); }

Status UnixPort::Close() {
  bool expected = true;
  if (!opened_.compare_exchange_strong(expected, false)) return {};
  ::ioctl(handle_, TIOCNXCL);
  Status result;
  if (::close(handle_) != 0) result = std::unexpected(ErrnoError(errno));
  // Wakes any reader blocked on the port before the pipe goes away.
  char zero = 0;
  (void)!::write(closeSignalWr_, &zero, 1);
  std::unique_lock lock(closeLock_);
  ::close(closeSignalRd_);
  ::close(closeSignalWr_);
  return result;
}

std::expected<std::unique_ptr<UnixPort>, PortError> nativeOpen(const std::string& path,
                                                               const Mode& mode) {
  int h = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (h < 0) {
    int err = errno;
    if (err == EBUSY) return std::unexpected(PortError(PortErrorCode::kPortBusy));
    if (err == EACCES) return std::unexpected(PortError(PortErrorCode::kPermissionDenied));
    return std::unexpected(PortError::Plain(ErrnoError(err)));
  }
  auto fail = [h](PortErrorCode code, std::optional<Error> cause = std::nullopt) {
    ::close(h);
    return std::unexpected(PortError(code, std::move(cause)));
  };
  auto invalid = [&](std::string_view what, int err) {
    return fail(PortErrorCode::kInvalidSerialPort,
                Error::Wrap(fmt::format("{}: ", what), ErrnoError(err)));
  };

  termios t{};
  if (::tcgetattr(h, &t) != 0) return invalid("error getting term settings", errno);
  MakeRaw(t);
  if (::tcsetattr(h, TCSANOW, &t) != 0) return invalid("error setting term settings", errno);
  if (auto code = ApplyMode(t, mode)) return fail(*code);
  if (::tcsetattr(h, TCSANOW, &t) != 0) return invalid("error configuring port", errno);

  int flags = ::fcntl(h, F_GETFL);
  if (flags >= 0) ::fcntl(h, F_SETFL, flags & ~O_NONBLOCK);
  ::ioctl(h, TIOCEXCL);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return invalid("error opening signaling pipe", errno);
  return std::make_unique<UnixPort>(h, pipe_fds[0], pipe_fds[1]);
}

bool MatchesPortName(std::string_view name) {
  static const std::regex kPattern("(ttyS|ttyHS|ttyUSB|ttyACM|ttyAMA|rfcomm|ttyO|ttymxc)[0-9]{1,3}");
  return std::regex_search(name.begin(), name.end(), kPattern);
}

bool ProbePort(const std::string& path) {
  auto port = nativeOpen(path, Mode{});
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
    if (entry.is_directory(type_ec)) continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> ports;
  for (const auto& name : names) {
    if (!MatchesPortName(name)) continue;
    std::string path = (dev_root / name).string();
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
