#pragma once

// Serial ports under /dev and their USB details from sysfs. Legacy ports (ttyS, ttyHS) are
// probed by opening and closing them, because the kernel creates those nodes whether or not a
// UART is behind them; nothing is ever read from or written to a port.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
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

enum class Parity : int { kNone = 0, kOdd, kEven, kMark, kSpace };
enum class StopBits : int { kOne = 0, kOnePointFive, kTwo };

struct Mode {
  int BaudRate = 0;  // 0 stands for 9600
  int DataBits = 0;  // 0 stands for 8
  ::zel::inventory::Parity Parity = ::zel::inventory::Parity::kNone;
  ::zel::inventory::StopBits StopBits = ::zel::inventory::StopBits::kOne;
};

// An open terminal device. Only the probe uses it: open, then Close.
class UnixPort {
 public:
  UnixPort(int handle, int signal_rd, int signal_wr);
  ~UnixPort();
  UnixPort(const UnixPort&) = delete;
  UnixPort& operator=(const UnixPort&) = delete;
  Status Close();

 private:
  int handle_;
  int closeSignalRd_, closeSignalWr_;
  std::shared_mutex closeLock_;
  std::atomic<bool> opened_{true};
};

std::expected<std::unique_ptr<UnixPort>, PortError> nativeOpen(const std::string& path,
                                                               const Mode& mode);

// The name pattern, searched anywhere in the name (so ttyS1234 matches through ttyS123).
bool MatchesPortName(std::string_view name);

// Opens and closes a legacy port; false when it cannot be opened as a terminal.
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
