#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace zel::testing {

// Keeps every log line written, for tests that check what was (not) logged.
class CaptureLog : public LogOutput {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing the text.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at debug level writing into a CaptureLog.
struct CapturedLogger {
  std::shared_ptr<CaptureLog> lines = std::make_shared<CaptureLog>();
  Logger log{{Logger::WithLogLevel(LogLevel::kDebug), Logger::WithOutput(lines)}};
};

// Polls a condition until it holds or a generous deadline passes; never used to let time pass.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zel::testing
