#pragma once

// The process-wide crash reporter. It sends each fault as a Sentry envelope over HTTPS before
// the capture returns (3-s transport limit). Without an endpoint it is off and captures nothing.
// Once set up it receives every fault that log/fault.h reports.

#include <string_view>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/fault.h"

namespace zel {

class CrashReporter {
 public:
  // dsn: https://<public key>@<host>[:port]/<project id>; empty switches reporting off.
  static Status Init(std::string_view dsn);
  static bool Enabled();
  // Sends the fault with its stack trace; errors are swallowed (a crash report must never fail
  // the code that reports it).
  static void CaptureFault(std::string_view fault, std::string_view stack);
  // Waits for reports in flight, at most `limit`. Captures are synchronous, so nothing waits.
  static void Flush(Duration limit);
};

}  // namespace zel
