#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "foundation/duration.h"
#include "foundation/mutex.h"

namespace zel::bus {

struct ExecutorOptions {
  // How long a worker waits for a task before it exits.
  Duration idleTimeout = std::chrono::seconds(10);
  // Up to this many workers, a task that finds no idle worker gets a new one at once. Beyond it a
  // worker is added only when no queued task has been taken for `stallTime`: a burst of short
  // tasks then does not start a thread per task, and blocked workers still never hold the queue
  // up for longer than that.
  size_t eagerWorkers = 16;
  Duration stallTime = std::chrono::milliseconds(1);
  // No more workers than this, however long the queue: a flood waits instead of spawning threads
  // without bound. Normal load never comes near it.
  size_t maxWorkers = 256;
};

// Runs submitted tasks on a pool of threads that grows whenever every worker is busy and shrinks
// when workers stay idle. Bus handlers may block for seconds (nested bus calls, pauses), so a
// fixed-size pool would let a few slow handlers starve every other one.
class Executor {
 public:
  using Task = std::move_only_function<void()>;
  // Receives whatever escaped a task, or the failure to start a worker thread.
  using FaultHandler = std::function<void(std::exception_ptr)>;
  // Told once each time the pool reaches its ceiling with work still waiting (the worker count).
  using LimitHandler = std::function<void(size_t)>;

  explicit Executor(ExecutorOptions options, FaultHandler onFault = {}, LimitHandler onLimit = {});
  Executor() : Executor(ExecutorOptions{}) {}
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
  void supervise();
  // False when no thread could be started or the ceiling is reached. Tells onLimit_ (and
  // onFault_, of a thread that could not start) with mu_ held: neither may call the executor.
  bool spawnLocked() ZEL_REQUIRES(mu_);
  // More tasks queued than workers about to take them.
  bool starvedLocked() const ZEL_REQUIRES(mu_) { return queue_.size() > waiting_ + starting_; }
  void reap(std::vector<std::jthread>& exited);
  void report(std::exception_ptr fault) const;

  const ExecutorOptions options_;
  const FaultHandler onFault_;
  const LimitHandler onLimit_;

  mutable Mutex mu_;
  std::condition_variable_any work_;          // a task was queued, or stopping
  std::condition_variable_any stalled_;       // wakes the supervisor
  mutable std::condition_variable_any idle_;  // a task finished
  std::deque<Task> queue_ ZEL_GUARDED_BY(mu_);
  std::map<uint64_t, std::jthread> workers_ ZEL_GUARDED_BY(mu_);
  // Workers that left; joined by whoever comes next.
  std::vector<std::jthread> exited_ ZEL_GUARDED_BY(mu_);
  uint64_t nextId_ ZEL_GUARDED_BY(mu_) = 0;
  size_t waiting_ ZEL_GUARDED_BY(mu_) = 0;  // workers blocked waiting for a task
  // Workers started that have not yet looked at the queue.
  size_t starting_ ZEL_GUARDED_BY(mu_) = 0;
  size_t running_ ZEL_GUARDED_BY(mu_) = 0;  // tasks being run
  uint64_t taken_ ZEL_GUARDED_BY(mu_) = 0;  // tasks taken from the queue so far
  bool stopping_ ZEL_GUARDED_BY(mu_) = false;
  // The ceiling was reported and the pool has not dropped below it since.
  bool atLimit_ ZEL_GUARDED_BY(mu_) = false;
  bool supervisorQuit_ ZEL_GUARDED_BY(mu_) = false;
  // Started the first time the eager workers are all busy.
  std::jthread supervisor_ ZEL_GUARDED_BY(mu_);
};

}  // namespace zel::bus
