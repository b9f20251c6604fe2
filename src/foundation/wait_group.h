#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/duration.h"

namespace zel {

// Counts running long-lived components; the drain at shutdown waits for it to reach zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // True when the count reached zero within `limit`.
  bool WaitFor(Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace zel
