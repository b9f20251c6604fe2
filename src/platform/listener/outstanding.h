#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "foundation/duration.h"

namespace zel::platform::listener {

// The agent's own requests that are repeated until the platform answers, by key. Checking for a
// request and adding it is one step, so of two requests for one key arriving together one is
// the duplicate. Each request takes one answer: a second answer (a duplicate or a replay) finds
// it answered or gone and is refused, which is how answers that nobody asked for are told apart.
class OutstandingRequests {
 public:
  // False when a request for the key is already outstanding.
  bool Begin(const std::string& key);
  // True when the key's request was outstanding without an answer; it has its answer now.
  bool Answer(const std::string& key);
  // Waits at most `limit` for the key's answer, ended early by `stop`; true when answered.
  bool Wait(const std::string& key, Duration limit, std::stop_token stop);
  void End(const std::string& key);
  // True when a request for the key is outstanding or was among the last ones ended: an answer
  // naming it is about the same party even when it comes late or twice.
  bool Known(const std::string& key);

 private:
  static constexpr size_t kRecent = 16;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, bool> requests_;  // key → answered
  std::deque<std::string> recent_;        // keys of ended requests, newest last
};

}  // namespace zel::platform::listener
