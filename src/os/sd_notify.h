#pragma once

// The service manager's notification protocol, spoken directly: one datagram per notice to the
// AF_UNIX socket named by $NOTIFY_SOCKET, and the watchdog interval from $WATCHDOG_USEC. systemd
// documents this protocol as stable for programs that implement it themselves, which spares the
// agent libsystemd and the compression and crypto libraries it loads.
//
//   NotifyServiceManager("READY=1");
//   if (auto every = ServiceWatchdogInterval(); every > Duration::zero()) ...  // ping within it

#include <string_view>

#include "foundation/duration.h"

namespace zel {

// Sends `state` ("READY=1", "STOPPING=1", "WATCHDOG=1", ...) as one datagram to $NOTIFY_SOCKET: a
// filesystem path, or "@name" for the abstract namespace. False when the variable is unset, names
// another kind of socket, or the datagram could not be sent; outside a notify service that is
// the normal case and no error.
bool NotifyServiceManager(std::string_view state);

// The watchdog interval the service manager set for this process ($WATCHDOG_USEC, when
// $WATCHDOG_PID is unset or names this process); zero when there is none or it does not read as a
// positive number of microseconds. Intervals beyond a year read as a year.
Duration ServiceWatchdogInterval();

}  // namespace zel
