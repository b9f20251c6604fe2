#include "foundation/callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace zel {
namespace {

TEST(CallbackGate, PassesNestWhileOpenAndNoneEntersOnceClosed) {
  CallbackGate gate;
  {
    CallbackGate::Pass outer(gate);
    ASSERT_TRUE(outer);
    CallbackGate::Pass inner(gate);
    EXPECT_TRUE(inner);
    EXPECT_FALSE(outer.Stop().stop_requested());
  }
  gate.Close();
  EXPECT_FALSE(gate.IsOpen());
  CallbackGate::Pass late(gate);
  EXPECT_FALSE(late);
  gate.Close();  // a second close returns at once
}

// A callback waiting inside its pass is told to stop, and Close returns only after it left.
TEST(CallbackGate, CloseStopsAWaitingPassAndReturnsOnlyAfterItLeft) {
  CallbackGate gate;
  std::latch entered(1);
  std::atomic<bool> left{false};
  std::thread callback([&] {
    CallbackGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    entered.count_down();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, pass.Stop(), [] { return false; });
    left = true;
  });
  entered.wait();
  gate.Close();
  EXPECT_TRUE(left.load());
  callback.join();
}

// Passes from many threads while the gate closes: every one that got through has left when
// Close returns, and none gets through afterwards.
TEST(CallbackGate, NoPassIsAliveAfterClose) {
  CallbackGate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> afterClose{false};
  std::atomic<int> lateEntries{0};
  std::vector<std::jthread> threads;
  std::latch started(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      started.count_down();
      for (int n = 0; n < 2000; ++n) {
        CallbackGate::Pass pass(gate);
        if (!pass) return;
        if (afterClose.load()) lateEntries.fetch_add(1);
        inside.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  started.wait();
  gate.Close();
  afterClose = true;
  EXPECT_EQ(inside.load(), 0);
  threads.clear();
  EXPECT_EQ(lateEntries.load(), 0);
}

}  // namespace
}  // namespace zel
