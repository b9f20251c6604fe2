#pragma once

// Helpers shared by the listener's source files.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/mask.h"
#include "platform/listener/listener.h"
#include "platform/mqtt/client.h"

namespace zel::platform::listener {

// Key prefixes of the agent's own retried requests; also the bus topics they arrive on.
inline constexpr std::string_view kRegisterRetry = "app.cloudReg.registerRetry.request";
inline constexpr std::string_view kVerifyRetry = "app.cloud.verifyRetry.request";

using zel::CutForLog;

template <class T>
std::string Masked(const T& record) {
  return MaskedForLog(record);
}

// The outcome of a subscribe or unsubscribe; its wait is bounded by the session.
Status WaitToken(const mqtt::TokenPtr& token);

}  // namespace zel::platform::listener
