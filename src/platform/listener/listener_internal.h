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

struct Listener::Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int running = 0;

  // One pass through the gate: true while the listener is alive. Passes may nest.
  class Pass {
   public:
    explicit Pass(Gate& g) : g_(g) {
      std::lock_guard lock(g_.mu);
      ok_ = g_.open;
      if (ok_) ++g_.running;
    }
    ~Pass() {
      if (!ok_) return;
      std::lock_guard lock(g_.mu);
      if (--g_.running == 0) g_.cv.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    Gate& g_;
    bool ok_ = false;
  };

  // Lets no new pass through and waits for those under way.
  void Close() {
    std::unique_lock lock(mu);
    open = false;
    cv.wait(lock, [&] { return running == 0; });
  }
};

using zel::CutForLog;

template <class T>
std::string Masked(const T& record) {
  return MaskedForLog(record);
}

// The outcome of a subscribe or unsubscribe; its wait is bounded by the session.
Status WaitToken(const mqtt::TokenPtr& token);

}  // namespace zel::platform::listener
