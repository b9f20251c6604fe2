/*
 * Lets a retrying thread sleep in Wait, between Begin and End, until another thread's Answer sets
 * the key's flag in the shared map.
 */
#include "platform/listener/outstanding.h"

#include <algorithm>

namespace zel::platform::listener {

bool OutstandingRequests::Begin(const std::string& key) {
  std::lock_guard lock(mu_);
  // An existing entry stays untouched, so a refused duplicate cannot reset its answered flag.
  return requests_.emplace(key, false).second;
}

bool OutstandingRequests::Answer(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(key);
    if (it == requests_.end() || it->second) return false;
    it->second = true;
  }
  // All keys share one condition variable: waking a single waiter could pick the wrong key's.
  cv_.notify_all();
  return true;
}

bool OutstandingRequests::Wait(const std::string& key, Duration limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // An answer recorded before this call returns true at once.
  return cv_.wait_for(lock, stop, limit, [&] {
    auto it = requests_.find(key);
    return it != requests_.end() && it->second;
  });
}

void OutstandingRequests::End(const std::string& key) {
  std::lock_guard lock(mu_);
  if (requests_.erase(key) == 0) return;
  // A key ended again moves to the newest place instead of taking a second of the 16 slots.
  std::erase(recent_, key);
  recent_.push_back(key);
  if (recent_.size() > kRecent) recent_.pop_front();
}

bool OutstandingRequests::Known(const std::string& key) {
  std::lock_guard lock(mu_);
  return requests_.contains(key) || std::find(recent_.begin(), recent_.end(), key) != recent_.end();
}

}  // namespace zel::platform::listener
