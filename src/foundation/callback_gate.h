#pragma once

// The gate that callbacks from other threads pass through to reach a component, so that the
// component can shut them out before it goes.
//
//   CallbackGate gate_;
//   cli.on_message([this] {
//     CallbackGate::Pass pass(gate_);
//     if (!pass) return;               // the component is going: touch nothing
//     waitForRoom(pass.Stop());        // a wait inside a pass ends when the gate closes
//     handle();
//   });
//   ~Component() { gate_.Close(); }    // returns once no pass is alive
//
// Passes may nest (a callback that calls another one on the same thread). Close() must not be
// called from inside a pass of the same gate: it would wait for itself.

#include <condition_variable>
#include <stop_token>

#include "foundation/mutex.h"

namespace zel {

class CallbackGate {
 public:
  class Pass {
   public:
    explicit Pass(CallbackGate& gate) : gate_(gate) {
      MutexLock lock(gate_.mu_);
      ok_ = gate_.open_;
      if (ok_) ++gate_.alive_;
    }
    ~Pass() {
      if (!ok_) return;
      MutexLock lock(gate_.mu_);
      if (--gate_.alive_ == 0) gate_.cv_.notify_all();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // True when the gate was open: the callback may touch the component.
    explicit operator bool() const { return ok_; }
    // Requested once Close() has begun: a pass that waits for something stops waiting.
    std::stop_token Stop() const { return gate_.closing_.get_token(); }

   private:
    CallbackGate& gate_;
    bool ok_ = false;
  };

  CallbackGate() = default;
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;
  ~CallbackGate() { Close(); }

  // Lets no new pass through, asks those under way to stop waiting, and returns once none is
  // alive. Closing again returns at once.
  void Close() {
    closing_.request_stop();
    UniqueLock lock(mu_);
    open_ = false;
    cv_.wait(lock, [this]() ZEL_REQUIRES(mu_) { return alive_ == 0; });
  }

  bool IsOpen() const {
    MutexLock lock(mu_);
    return open_;
  }
  // Requested once Close() has begun; for waits that are not inside a pass of their own.
  std::stop_token Closing() const { return closing_.get_token(); }

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool open_ ZEL_GUARDED_BY(mu_) = true;
  int alive_ ZEL_GUARDED_BY(mu_) = 0;
  std::stop_source closing_;
};

}  // namespace zel
