#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "log/logger.h"

namespace zel::platform::listener {

// Runs jobs one at a time, in the order they were posted, on a thread of its own. The queue is
// bounded: a job beyond the limit is refused, so a flood costs memory only up to the limit. The
// thread ends at the stop signal (or when the worker goes); jobs still queued then are dropped.
// A fault escaping a job is reported and the next job runs.
class SerialWorker {
 public:
  SerialWorker(std::stop_token stop, size_t limit, const Logger& log);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // False when the queue is full or the worker has stopped.
  bool Post(std::function<void()> job);
  // Jobs waiting, the one running excluded.
  size_t Queued() const;

 private:
  void run(std::stop_token stop);

  const size_t limit_;
  const Logger& log_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
  // Declared after the thread: deregistered before the thread goes.
  std::stop_callback<std::function<void()>> forward_;
};

}  // namespace zel::platform::listener
