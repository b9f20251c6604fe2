#include "platform/listener/outstanding.h"

namespace zel::platform::listener {

bool OutstandingRequests::Begin(const std::string& key) {
  std::lock_guard lock(mu_);
  return requests_.emplace(key, false).second;
}

bool OutstandingRequests::Answer(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(key);
    if (it == requests_.end() || it->second) return false;
    it->second = true;
  }
  cv_.notify_all();
  return true;
}

bool OutstandingRequests::Wait(const std::string& key, Duration limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, limit, [&] {
    auto it = requests_.find(key);
    return it != requests_.end() && it->second;
  });
}

void OutstandingRequests::End(const std::string& key) {
  std::lock_guard lock(mu_);
  requests_.erase(key);
}

}  // namespace zel::platform::listener
