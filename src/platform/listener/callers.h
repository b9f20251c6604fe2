#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/event_bus.h"
#include "foundation/duration.h"

namespace zel::platform::listener {

// Bus callers waiting for an answer that comes back over MQTT, by the key the answer will carry
// (a temporary id, an application id, a notice id). The platform's answers carry no bus
// correlation, so this is what hands each answer to the call that asked for it. Several callers
// may wait under one key. Bounded, and short-lived: a caller gives up after its own time-out and
// its entry goes soon after.
class Callers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  Callers(size_t limit, Duration expiry, Clock now = &std::chrono::steady_clock::now);

  // False when the map is full even after dropping what has expired.
  bool Add(const std::string& key, bus::Meta caller);
  // The callers waiting under the key (oldest first), removed.
  std::vector<bus::Meta> Take(const std::string& key);
  // Every caller still waiting, with its key, removed.
  std::vector<std::pair<std::string, bus::Meta>> TakeAll();
  // One caller that will get no answer (its request never left).
  void Remove(const std::string& key, const std::string& correlation);
  // True when a caller under the key was added less than `givesUp` ago: its own call still
  // waits (its entry outlives the call a little).
  bool Waiting(const std::string& key, Duration givesUp);
  // Callers still waiting.
  size_t Size();

 private:
  struct Entry {
    std::string key;
    bus::Meta caller;
    TimePoint added;
    TimePoint expires;
  };
  void expire();  // mu_ held

  const size_t limit_;
  const Duration expiry_;
  const Clock now_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first, hence also in order of expiry
};

}  // namespace zel::platform::listener
