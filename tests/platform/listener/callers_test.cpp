/*
 * Checks the bookkeeping that matches answers to those who wait for them. Callers keeps entries
 * under a key, bounded in number and lifetime, and is tested on a hand-moved clock so that expiry
 * needs no sleeping. OutstandingRequests follows one request per key through Begin, Answer, Wait
 * and End, and is tested with real threads and waits.
 */
#include "platform/listener/callers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/listener/outstanding.h"

namespace zel::platform::listener {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  Callers::TimePoint now{};
  Callers::Clock Fn() {
    // The function reads this object on each call, so the clock must outlive the Callers using it.
    return [this] { return now; };
  }
};

TEST(CallersTest, EachKeyHandsOverItsOwnCallersOnce) {
  ManualClock clock;
  Callers callers(8, 5s, clock.Fn());
  ASSERT_TRUE(callers.Add("a", {"c1"}));
  ASSERT_TRUE(callers.Add("b", {"c2"}));
  ASSERT_TRUE(callers.Add("a", {"c3"}));
  auto a = callers.Take("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].correlation, "c1");
  EXPECT_EQ(a[1].correlation, "c3");
  EXPECT_TRUE(callers.Take("a").empty());
  EXPECT_TRUE(callers.Take("unknown").empty());
  EXPECT_EQ(callers.Size(), 1u);

  // Both key and correlation must match for an entry to go.
  callers.Remove("b", "other");
  EXPECT_EQ(callers.Size(), 1u);
  callers.Remove("b", "c2");
  EXPECT_EQ(callers.Size(), 0u);

  ASSERT_TRUE(callers.Add("x", {"c4"}));
  ASSERT_TRUE(callers.Add("y", {"c5"}));
  auto all = callers.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "x");
  EXPECT_EQ(all[1].second.correlation, "c5");
  EXPECT_EQ(callers.Size(), 0u);
}

TEST(CallersTest, EntriesExpireAndTheLimitHoldsUntilTheyDo) {
  ManualClock clock;
  Callers callers(3, 5s, clock.Fn());
  ASSERT_TRUE(callers.Add("a", {"1"}));
  clock.now += 2s;
  ASSERT_TRUE(callers.Add("b", {"2"}));
  ASSERT_TRUE(callers.Add("c", {"3"}));
  EXPECT_FALSE(callers.Add("d", {"4"}));  // full
  clock.now += 3s;                        // "a" has expired
  // Added at 0s with a 5s lifetime, "a" is gone at exactly 5s. "b" and "c" are 3s old and stay,
  // leaving one of three places for "d".
  EXPECT_TRUE(callers.Take("a").empty());
  EXPECT_TRUE(callers.Add("d", {"4"}));
  clock.now += 10s;
  EXPECT_EQ(callers.Size(), 0u);
  EXPECT_TRUE(callers.TakeAll().empty());
}

TEST(OutstandingRequestsTest, OneRequestPerKeyAndOneAnswerPerRequest) {
  OutstandingRequests r;
  ASSERT_TRUE(r.Begin("k"));
  EXPECT_FALSE(r.Begin("k"));
  EXPECT_FALSE(r.Answer("other"));
  EXPECT_TRUE(r.Answer("k"));
  EXPECT_FALSE(r.Answer("k"));  // a duplicate
  // Returns at once despite the hour, because the answer is kept until End.
  EXPECT_TRUE(r.Wait("k", 1h, {}));
  EXPECT_TRUE(r.Known("k"));
  r.End("k");
  EXPECT_FALSE(r.Answer("k"));  // a replay
  EXPECT_TRUE(r.Known("k"));
  EXPECT_FALSE(r.Known("never"));
  EXPECT_TRUE(r.Begin("k"));
}

TEST(OutstandingRequestsTest, OfManySimultaneousBeginsExactlyOneWins) {
  OutstandingRequests r;
  std::atomic<int> won{0};
  {
    // Leaving this scope joins the threads, so the count is final when read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        if (r.Begin("same")) ++won;
      });
  }
  EXPECT_EQ(won.load(), 1);
}

TEST(OutstandingRequestsTest, AWaitEndsWithTheAnswerTheLimitOrTheStop) {
  OutstandingRequests r;
  ASSERT_TRUE(r.Begin("k"));
  EXPECT_FALSE(r.Wait("k", 1ms, {}));
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return r.Wait("k", 1h, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waiting.get());
  auto answered = std::async(std::launch::async, [&] { return r.Wait("k", 1h, {}); });
  // The timed-out and stopped waits did not end the request, so it can still be answered, even
  // before the new wait has begun.
  ASSERT_TRUE(r.Answer("k"));
  EXPECT_TRUE(answered.get());
}

}  // namespace
}  // namespace zel::platform::listener
