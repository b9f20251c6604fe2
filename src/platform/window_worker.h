#pragma once

#include <stop_token>

namespace zel::platform {

// The listener, the sender or the collector of earlier sessions. Start runs one window's work
// and returns once `window` is stopped (the window ended or the service stops), or earlier when
// the work is done; Stop undoes what Start set up on the broker.
class IWindowWorker {
 public:
  virtual ~IWindowWorker() = default;
  virtual void Start(std::stop_token window) = 0;
  virtual void Stop() = 0;
};

}  // namespace zel::platform
