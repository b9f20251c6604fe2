#include "bus/executor.h"

#include <algorithm>
#include <utility>

namespace zel::bus {

Executor::Executor(ExecutorOptions options, FaultHandler onFault, LimitHandler onLimit)
    : options_(options), onFault_(std::move(onFault)), onLimit_(std::move(onLimit)) {}

Executor::~Executor() {
  UniqueLock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  // Tasks still running may submit more work and so start new workers; keep joining until none
  // is left.
  while (!workers_.empty() || !exited_.empty()) {
    std::vector<std::jthread> threads;
    threads.swap(exited_);
    for (auto& [id, thread] : workers_) threads.push_back(std::move(thread));
    workers_.clear();
    lock.unlock();
    reap(threads);
    lock.lock();
  }
  supervisorQuit_ = true;
  stalled_.notify_all();
  std::jthread supervisor = std::move(supervisor_);
  lock.unlock();
  if (supervisor.joinable()) supervisor.join();
}

void Executor::Submit(Task task) {
  std::vector<std::jthread> exited;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    // Every queued task needs a waiting worker of its own; otherwise it could sit behind a
    // handler that blocks for seconds.
    if (!starvedLocked()) {
      work_.notify_one();
    } else if (workers_.size() < std::min(options_.eagerWorkers, options_.maxWorkers)) {
      spawnLocked();
    } else {
      if (!supervisor_.joinable()) {
        try {
          supervisor_ = std::jthread([this] { supervise(); });
        } catch (...) {
          report(std::current_exception());
        }
      }
      stalled_.notify_one();
    }
    exited.swap(exited_);
  }
  reap(exited);
}

size_t Executor::Workers() const {
  MutexLock lock(mu_);
  return workers_.size();
}

size_t Executor::IdleWorkers() const {
  MutexLock lock(mu_);
  return waiting_;
}

bool Executor::WaitIdle(Duration timeout) const {
  UniqueLock lock(mu_);
  return idle_.wait_for(lock, timeout,
                        [&]() ZEL_REQUIRES(mu_) { return queue_.empty() && running_ == 0; });
}

bool Executor::spawnLocked() {
  if (workers_.size() >= options_.maxWorkers) {
    if (!atLimit_ && onLimit_) {
      try {
        onLimit_(workers_.size());
      } catch (...) {
      }
    }
    atLimit_ = true;
    return false;
  }
  if (workers_.size() + 1 < options_.maxWorkers) atLimit_ = false;
  const uint64_t id = nextId_++;
  try {
    workers_.emplace(id, std::jthread([this, id] { run(id); }));
    ++starting_;
    return true;
  } catch (...) {
    // The task stays queued; a worker that comes free, or the next submission, picks it up.
    report(std::current_exception());
    return false;
  }
}

void Executor::run(uint64_t id) {
  UniqueLock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      ++taken_;
      lock.unlock();
      try {
        task();
      } catch (...) {
        report(std::current_exception());
      }
      task = nullptr;  // captured state is released outside the lock
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
      continue;
    }
    if (stopping_) return;  // the destructor joins this thread
    ++waiting_;
    const bool woken =
        work_.wait_for(lock, options_.idleTimeout,
                       [&]() ZEL_REQUIRES(mu_) { return !queue_.empty() || stopping_; });
    --waiting_;
    if (woken) continue;

    // Idle for the whole period: leave. A thread cannot join itself, so it parks its own handle
    // for the next comer and joins the one parked before it.
    auto self = workers_.extract(id);
    if (self.empty()) return;
    std::vector<std::jthread> older;
    older.swap(exited_);
    exited_.push_back(std::move(self.mapped()));
    lock.unlock();
    reap(older);
    return;
  }
}

void Executor::supervise() {
  UniqueLock lock(mu_);
  while (!supervisorQuit_) {
    if (!starvedLocked()) {
      stalled_.wait(lock);
      continue;
    }
    const uint64_t seen = taken_;
    const auto deadline = std::chrono::steady_clock::now() + options_.stallTime;
    const bool moved = stalled_.wait_until(
        lock, deadline,
        [&]() ZEL_REQUIRES(mu_) { return supervisorQuit_ || taken_ != seen || !starvedLocked(); });
    if (moved) continue;
    // Nothing was taken for a whole period: every worker is stuck in a long task. Give each
    // waiting task a worker of its own.
    for (size_t n = queue_.size() - waiting_ - starting_; n > 0; --n) {
      if (spawnLocked()) continue;
      // At the ceiling, or the system refuses threads for now: the queue waits for a worker to
      // come free; retrying every period would only flood the log.
      stalled_.wait_for(lock, std::chrono::seconds(1),
                        [&]() ZEL_REQUIRES(mu_) { return supervisorQuit_ || taken_ != seen; });
      break;
    }
  }
}

void Executor::reap(std::vector<std::jthread>& exited) {
  for (auto& thread : exited)
    if (thread.joinable()) thread.join();
  exited.clear();
}

void Executor::report(std::exception_ptr fault) const {
  if (!onFault_) return;
  try {
    onFault_(std::move(fault));
  } catch (...) {
    // A failing fault handler must not take the worker down with it.
  }
}

}  // namespace zel::bus
