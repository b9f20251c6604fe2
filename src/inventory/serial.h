#pragma once

// Serial ports under /dev and their USB details from sysfs. Legacy ports (ttyS, ttyHS) are
// probed by opening them and reading their terminal settings, because the kernel creates those
// nodes whether or not a UART is behind them; nothing is ever read from or written to a port,
// and its settings and exclusive-use flag stay as another program may have set them.

#include <termios.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace zel::inventory {

struct PortDetails {
  std::string Name;  // device path; empty when the port has no device entry in sysfs
  bool IsUSB = false;
  std::string VID, PID, SerialNumber;
  std::string Product, Path, RootDevice;  // not filled
  friend bool operator==(const PortDetails&, const PortDetails&) = default;
};

enum class PortErrorCode : int {
  kPortBusy = 0,
  kPortNotFound = 1,
  kInvalidSerialPort = 2,
  kPermissionDenied = 3,
  kInvalidSpeed = 4,
  kInvalidDataBits = 5,
  kInvalidParity = 6,
  kInvalidStopBits = 7,
  kInvalidTimeoutValue = 8,
  kErrorEnumeratingPorts = 9,
  kPortClosed = 10,
  kFunctionNotImplemented = 11,
};

class PortError {
 public:
  explicit PortError(PortErrorCode code, std::optional<Error> cause = std::nullopt)
      : code_(code), cause_(std::move(cause)) {}
  // A failure of the operating system that has no code of its own; its text is the cause's.
  static PortError Plain(Error cause) {
    PortError e(PortErrorCode(-1), std::move(cause));
    e.plain_ = true;
    return e;
  }
  PortErrorCode Code() const { return code_; }
  std::string EncodedErrorString() const;
  std::string Text() const;  // the code's text, then ": <cause>" when there is one
  Error AsError() const { return cause_ ? Error::WithCause(Text(), *cause_) : Error(Text()); }

 private:
  PortErrorCode code_;
  std::optional<Error> cause_;
  bool plain_ = false;
};

// "Error while enumerating devices", then ": <cause>".
Error PortEnumerationError(const std::optional<Error>& cause);

// An open terminal device, only ever looked at: opened without becoming the controlling
// terminal, its settings read, closed again.
class UnixPort {
 public:
  UnixPort(int handle, const termios& settings);
  ~UnixPort();
  UnixPort(const UnixPort&) = delete;
  UnixPort& operator=(const UnixPort&) = delete;
  // The terminal settings as they were found when the port was opened.
  const termios& Settings() const { return settings_; }
  Status Close();

 private:
  int handle_;
  termios settings_;
};

// Opens the port read-write, non-blocking, and reads its settings; it changes none of them.
std::expected<std::unique_ptr<UnixPort>, PortError> nativeOpen(const std::string& path);

// The name pattern, searched anywhere in the name (so ttyS1234 matches through ttyS123).
bool MatchesPortName(std::string_view name);

// Opens a legacy port, reads its settings and closes it; false when it cannot be opened as a
// terminal.
using PortProbe = std::function<bool(const std::string& path)>;
bool ProbePort(const std::string& path);

Result<std::vector<std::string>> nativeGetPortsList(const std::filesystem::path& dev_root = "/dev",
                                                    const PortProbe& probe = ProbePort);
Result<PortDetails> nativeGetPortDetails(const std::string& path,
                                         const std::filesystem::path& sys_root = "/sys");
Result<std::vector<PortDetails>> nativeGetDetailedPortsList(
    const std::filesystem::path& dev_root = "/dev", const std::filesystem::path& sys_root = "/sys",
    const PortProbe& probe = ProbePort);

}  // namespace zel::inventory
