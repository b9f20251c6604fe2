#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zel {

// A string-keyed map for many readers and occasional writers.
template <class V>
class SafeMap {
 public:
  void Store(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    data_[key] = std::move(value);
  }
  // The value, or nullopt when absent.
  std::optional<V> Load(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  void Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    data_.erase(key);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, V> data_;
};

}  // namespace zel
