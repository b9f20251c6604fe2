/*
 * Checks the worker pool that runs submitted tasks: when it adds threads, when it reuses or
 * retires them, and what it does at its ceiling, on a fault and on destruction. Tasks are held at
 * a gate so that the number of workers can be read while they are known to be busy. A test then
 * opens the gate and waits for the pool to go idle before it reads the final counts. Pools are
 * declared after the state their callbacks use, or in an inner block, so they are gone before it.
 */
#include "bus/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bus/test_support.h"

namespace zel::bus {
namespace {

using testing::Eventually;
using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a task that arrives after the gate has opened
    // passes straight through.
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Executor, EveryTaskGetsAWorkerWhileOthersBlock) {
  Executor ex({.idleTimeout = 10s});
  Gate gate;
  std::atomic<int> started = 0;
  constexpr int kBlocked = 6;
  for (int i = 0; i < kBlocked; ++i)
    ex.Submit([&] {
      ++started;
      gate.Wait();
    });
  // All of them run at once: none waits behind another blocked task.
  EXPECT_TRUE(Eventually([&] { return started == kBlocked; }));
  EXPECT_EQ(ex.Workers(), size_t{kBlocked});
  gate.Open();
  EXPECT_TRUE(ex.WaitIdle(20s));
}

TEST(Executor, BeyondTheEagerWorkersStuckTasksStillGetWorkers) {
  // Only two of the seven blocked tasks fall within the eager workers; the other five depend on
  // the 1 ms stall time to get theirs.
  Executor ex({.idleTimeout = 10s, .eagerWorkers = 2, .stallTime = 1ms});
  Gate gate;
  std::atomic<int> started = 0;
  constexpr int kBlocked = 7;
  for (int i = 0; i < kBlocked; ++i)
    ex.Submit([&] {
      ++started;
      gate.Wait();
    });
  EXPECT_TRUE(Eventually([&] { return started == kBlocked; }));
  EXPECT_EQ(ex.Workers(), size_t{kBlocked});
  gate.Open();
  EXPECT_TRUE(ex.WaitIdle(20s));
}

TEST(Executor, CeilingHoldsAndQueuedWorkWaitsForAFreeWorker) {
  std::atomic<int> limitCalls = 0;
  std::atomic<size_t> limitSeen = 0;
  Executor ex({.idleTimeout = 10s, .eagerWorkers = 2, .stallTime = 1ms, .maxWorkers = 4}, {},
              [&](size_t workers) {
                ++limitCalls;
                limitSeen = workers;
              });
  Gate gate;
  std::atomic<int> started = 0;
  constexpr int kTasks = 10;
  for (int i = 0; i < kTasks; ++i)
    ex.Submit([&] {
      ++started;
      gate.Wait();
    });
  // Waits for both conditions because the fourth task may start before the limit is reported; the
  // checks below read both values.
  EXPECT_TRUE(Eventually([&] { return started == 4 && limitCalls > 0; }));
  EXPECT_EQ(ex.Workers(), 4u);
  EXPECT_EQ(limitCalls, 1);  // told once, not once per queued task
  EXPECT_EQ(limitSeen, 4u);
  // The rest were queued, not dropped: they run as workers come free.
  gate.Open();
  EXPECT_TRUE(ex.WaitIdle(20s));
  EXPECT_EQ(started, kTasks);
  EXPECT_LE(ex.Workers(), 4u);
}

TEST(Executor, IdleWorkerIsReused) {
  Executor ex({.idleTimeout = 10s});
  std::atomic<int> done = 0;
  ex.Submit([&] { ++done; });
  // Waits for an idle worker and not for the counter, which rises while the task is still running.
  // A submit in that gap could find no free worker and start a second one.
  ASSERT_TRUE(Eventually([&] { return ex.IdleWorkers() == 1; }));
  ex.Submit([&] { ++done; });
  EXPECT_TRUE(ex.WaitIdle(20s));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(ex.Workers(), 1u);
}

TEST(Executor, IdleWorkersExit) {
  Executor ex({.idleTimeout = 20ms});
  Gate gate;
  for (int i = 0; i < 4; ++i) ex.Submit([&] { gate.Wait(); });
  // Seeing four workers first makes the later zero a real shrink and not a pool that never grew.
  ASSERT_TRUE(Eventually([&] { return ex.Workers() == 4; }));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ex.Workers() == 0; }));
  // The pool grows again after shrinking to nothing.
  std::atomic<bool> ran = false;
  ex.Submit([&] { ran = true; });
  EXPECT_TRUE(ex.WaitIdle(20s));
  EXPECT_TRUE(ran);
}

TEST(Executor, DestructionRunsQueuedAndNestedTasksAndJoins) {
  std::atomic<int> done = 0;
  Gate gate;
  {
    Executor ex({.idleTimeout = 10s});
    for (int i = 0; i < 3; ++i)
      ex.Submit([&] {
        gate.Wait();
        // Work handed over while the pool shuts down still runs.
        ex.Submit([&] { ++done; });
        ++done;
      });
    // Leaving the block right after the gate opens makes the destructor run while tasks may still
    // be submitting. Three outer tasks and one nested task from each give 6.
    ASSERT_TRUE(Eventually([&] { return ex.Workers() == 3; }));
    gate.Open();
  }
  EXPECT_EQ(done, 6);
}

TEST(Executor, FaultOfATaskIsReportedAndTheWorkerCarriesOn) {
  std::mutex mu;
  std::vector<std::string> faults;
  Executor ex({.idleTimeout = 10s}, [&](std::exception_ptr fault) {
    try {
      // An exception_ptr cannot be read directly; rethrowing it inside the handler is how the
      // message is obtained.
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      std::lock_guard lock(mu);
      faults.emplace_back(e.what());
    }
  });
  ex.Submit([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(ex.WaitIdle(20s));
  std::atomic<bool> ran = false;
  ex.Submit([&] { ran = true; });
  ASSERT_TRUE(ex.WaitIdle(20s));
  EXPECT_TRUE(ran);
  std::lock_guard lock(mu);
  EXPECT_EQ(faults, std::vector<std::string>{"boom"});
}

}  // namespace
}  // namespace zel::bus
