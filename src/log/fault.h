#pragma once

// What the agent does with an unexpected fault: hand it to the crash reporter when one is set
// (net/crash_reporter.h installs itself), then log it, and for a fatal one end the process.
//
//   RunGuarded(log, /*fatal=*/true, [&] { loop(stop); });

#include <string>
#include <string_view>

#include "foundation/error.h"
#include "log/logger.h"

namespace zel {

// Receives each fault with its stack before it is logged; process-wide, like the logger's format.
using FaultCapture = void (*)(std::string_view fault, std::string_view stack);
void SetFaultCapture(FaultCapture capture);

// The text of the calling thread's stack.
std::string CurrentStackTrace();

// Reports an unexpected fault: the capture, an error line "<fault>:<stack>", and with `fatal`
// the line "Принудительное завершение сервиса" at fatal level (which ends the process with
// status 1).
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
