#pragma once

#include <condition_variable>

#include "foundation/duration.h"
#include "foundation/mutex.h"

namespace zel {

// Counts running long-lived components; the drain at shutdown waits for it to reach zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // True when the count reached zero within `limit`.
  bool WaitFor(Duration limit) {
    UniqueLock lock(mu_);
    return cv_.wait_for(lock, limit, [&]() ZEL_REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int count_ ZEL_GUARDED_BY(mu_) = 0;
};

}  // namespace zel
