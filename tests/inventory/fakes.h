#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/capture_log.h"
#include "foundation/duration.h"
#include "inventory/clock.h"
#include "inventory/command.h"

namespace zel::inventory::testing {

// Keeps every log line so tests can look for a text.
class CapturedLog : public zel::testing::CaptureLog {
 public:
  bool Contains(std::string_view text) const { return Has(text); }
};

struct TestLogger {
  std::shared_ptr<CapturedLog> out = std::make_shared<CapturedLog>();
  Logger log{{Logger::WithLogLevel(LogLevel::kDebug), Logger::WithOutput(out)}};
};

// A temporary directory removed at the end of the test.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  const std::filesystem::path& root() const { return root_; }
  // Writes a file, creating its directories.
  std::filesystem::path Write(const std::filesystem::path& rel, std::string_view content) const;
  std::filesystem::path Dir(const std::filesystem::path& rel) const;
  void Link(const std::filesystem::path& target, const std::filesystem::path& rel) const;

 private:
  std::filesystem::path root_;
};

// A wall clock and a monotonic clock the test moves: together as time passes, or the wall
// clock alone as when someone sets it.
struct FakeClocks {
  TimePoint wall = TimePoint(std::chrono::hours(24 * 365 * 50));
  MonotonicTime mono = MonotonicTime(std::chrono::hours(1));
  void Pass(Duration d) {
    wall += d;
    mono += d;
  }
  Clock Wall() {
    return [this] { return wall; };
  }
  MonotonicClock Mono() {
    return [this] { return mono; };
  }
};

// Answers program runs from a table and records each call.
class FakeRunner {
 public:
  using Handler = std::function<Result<CommandOutput>(const std::vector<std::string>&)>;
  void On(std::vector<std::string> prefix, Handler h) { handlers_.push_back({std::move(prefix), std::move(h)}); }
  void OnOutput(std::vector<std::string> argv, std::string out, int status = 0);
  CommandRunner Runner();
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<CommandOutput> Run(const std::vector<std::string>& argv);
  std::vector<std::pair<std::vector<std::string>, Handler>> handlers_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace zel::inventory::testing
