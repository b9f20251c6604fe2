#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/duration.h"

namespace zel::bus {

// Runs submitted tasks on a pool of threads that grows whenever every worker is busy and shrinks
// when workers stay idle. Bus handlers may block for seconds (nested bus calls, pauses), so a
// fixed-size pool would let a few slow handlers starve every other one.
class Executor {
 public:
  using Task = std::move_only_function<void()>;
  // Receives whatever escaped a task, or the failure to start a worker thread.
  using FaultHandler = std::function<void(std::exception_ptr)>;

  static constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(10);

  explicit Executor(Duration idleTimeout = kDefaultIdleTimeout, FaultHandler onFault = {});
  // Runs what is still queued, then joins every worker.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Never waits for a running task: a task goes to an idle worker or to a new one.
  void Submit(Task task);

  size_t Workers() const;      // worker threads that have not exited
  size_t IdleWorkers() const;  // workers waiting for a task
  // Waits until nothing is queued or running; false when the timeout passed first.
  bool WaitIdle(Duration timeout) const;

 private:
  void run(uint64_t id);
  void spawnLocked();
  void reap(std::vector<std::jthread>& exited);
  void report(std::exception_ptr fault) const;

  const Duration idleTimeout_;
  const FaultHandler onFault_;

  mutable std::mutex mu_;
  std::condition_variable work_;          // a task was queued, or stopping
  mutable std::condition_variable idle_;  // a task finished
  std::deque<Task> queue_;
  std::map<uint64_t, std::jthread> workers_;
  std::vector<std::jthread> exited_;  // workers that left; joined by whoever comes next
  uint64_t nextId_ = 0;
  size_t waiting_ = 0;  // workers blocked waiting for a task
  size_t running_ = 0;  // tasks being run
  bool stopping_ = false;
};

}  // namespace zel::bus
