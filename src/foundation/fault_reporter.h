#pragma once

#include <string>
#include <string_view>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "foundation/logger.h"

namespace zel {

// The process-wide crash reporter. It sends each fault as a Sentry envelope over HTTPS before
// the capture returns (3-s transport limit). Without an endpoint it is off and captures nothing.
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

// The text of the calling thread's stack.
std::string CurrentStackTrace();

// Reports an unexpected fault: crash reporter, flush (5 s at most), an error line
// "<fault>:<stack>", and with `fatal` the line "Принудительное завершение сервиса" at fatal level
// (which ends the process with status 1).
void SendToSentry(std::string_view fault, bool fatal, const Logger& log);

void HandleServiceControlError(const Error& err, const Logger& log);
void HandleRunError(const Error& err, const Logger& log);

// Runs body; an exception escaping it is handed to SendToSentry with the given flag.
template <class F>
void RunGuarded(const Logger& log, bool fatal, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    SendToSentry(e.what(), fatal, log);
  } catch (...) {
    SendToSentry("unknown fault", fatal, log);
  }
}

}  // namespace zel
