// Many threads on one store, with the sweeper running: no lost update, no torn read.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sqlite_storage.h"
#include "storage/store_fixture.h"

namespace zel::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StoreConcurrency, ReadModifyWriteInUpdateLosesNothing) {
  testing::TempDir dir;
  testing::FakeClock clock;
  StorageOptions options;
  options.now = clock.Fn();
  options.sweep_period = milliseconds(1);
  auto opened = SqliteStorage::Open(dir.File("storage.db"), {"sessions", "tasks"}, options);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  store.SetSecretKey("pq3Zt8vw");
  ASSERT_TRUE(store.Put({"common", "counter"}, Json(0), Duration::zero(), true));

  constexpr int kWriters = 4, kIncrements = 25;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kIncrements; ++i) {
          auto st = store.Update([&](ITransaction& tx) -> Status {
            Json n;
            if (auto got = tx.Get({"common", "counter"}, true, n); !got) return got;
            return tx.Put({"common", "counter"}, Json(n.get<int64_t>() + 1), Duration::zero(),
                          true);
          });
          // Short-lived sessions keep the sweeper busy alongside.
          auto put = store.Put({"sessions", fmt::format("{}-{}", w, i)}, Json(i), seconds(1), false);
          if (!st || !put) failed = true;
          clock.Advance(milliseconds(300));
        }
      });
    }
    threads.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        BucketEntries all;
        auto st = store.GetAllFromBucket("sessions", all);
        Json n;
        if (!store.Get({"common", "counter"}, true, n)) failed = true;
        if (!st && !st.error().Is(kBucketNotFound) && st.error().Text() != "bucket not found: sessions")
          failed = true;
      }
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
  }
  EXPECT_FALSE(failed);
  Json n;
  ASSERT_TRUE(store.Get({"common", "counter"}, true, n));
  EXPECT_EQ(n, kWriters * kIncrements);
  EXPECT_TRUE(store.Close());
}

}  // namespace
}  // namespace zel::storage
