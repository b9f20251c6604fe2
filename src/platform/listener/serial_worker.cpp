/*
 * Hands jobs from posting threads to one consumer thread through a deque guarded by a mutex, with
 * a condition variable to wake it.
 */
#include "platform/listener/serial_worker.h"

#include "log/fault.h"

namespace zel::platform::listener {

// An already signalled stop fires the callback during construction, so forward_ must be
// initialised after thread_.
SerialWorker::SerialWorker(std::stop_token stop, size_t limit, const Logger& log)
    : limit_(limit),
      log_(log),
      thread_([this](std::stop_token own) { run(own); }),
      forward_(stop, std::function<void()>([this] { thread_.request_stop(); })) {}

SerialWorker::~SerialWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // With a limit of 2 and two jobs waiting, a third is refused; the running job takes no place.
    if (thread_.get_stop_token().stop_requested() || jobs_.size() >= limit_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

size_t SerialWorker::Queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void SerialWorker::run(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
        jobs_.clear();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with mu_ released, so a job may itself call Post without deadlocking.
    RunGuarded(log_, /*fatal=*/false, job);
  }
}

}  // namespace zel::platform::listener
