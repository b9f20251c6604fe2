// Many threads on one store, with the sweeper running: no lost update, no torn read.

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sqlite_storage.h"
#include "storage/store_fixture.h"

namespace zel::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Four writers each add one to a shared counter 25 times while a reader lists and reads and the
// sweeper deletes. Each lost update would leave the total below 100.
TEST(StoreConcurrency, ReadModifyWriteInUpdateLosesNothing) {
  testing::TempDir dir;
  testing::FakeClock clock;
  StorageOptions options;
  options.now = clock.Fn();
  // The sweep period runs in real time, while expiry follows the fake clock that the writers
  // advance.
  options.sweep_period = milliseconds(1);
  auto opened = SqliteStorage::Open(dir.File("storage.db"), {"sessions", "tasks"}, options);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  store.SetSecretKey("pq3Zt8vw");
  // The counter has to exist before the threads start, because writers and reader treat a failed
  // read of it as a failure.
  ASSERT_TRUE(store.Put({"common", "counter"}, Json(0), Duration::zero(), true));

  constexpr int kWriters = 4, kIncrements = 25;
  std::atomic<bool> failed{false};
  {
    // Leaving this block requests a stop and joins whatever still runs, so the flag is final when
    // it is checked below.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kIncrements; ++i) {
          // Read and write share one transaction. As two separate store calls, two threads could
          // both read 7 and both write 8.
          auto st = store.Update([&](ITransaction& tx) -> Status {
            Json n;
            if (auto got = tx.Get({"common", "counter"}, true, n); !got) return got;
            return tx.Put({"common", "counter"}, Json(n.get<int64_t>() + 1), Duration::zero(),
                          true);
          });
          // Short-lived sessions keep the sweeper busy alongside.
          auto put = store.Put({"sessions", fmt::format("{}-{}", w, i)}, Json(i), seconds(1), false);
          if (!st || !put) failed = true;
          // A hundred steps of 300 ms make 30 fake seconds, so the one-second sessions expire
          // during the run.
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
        // Until the first session is written the bucket does not exist, so that one listing error
        // is allowed.
        if (!st && !st.error().Is(kBucketNotFound) && st.error().Text() != "bucket not found: sessions")
          failed = true;
      }
    });
    // Joins the writers only. The reader, last in the vector, loops until its stop is requested at
    // the end of the block.
    for (int w = 0; w < kWriters; ++w) threads[w].join();
  }
  EXPECT_FALSE(failed);
  Json n;
  ASSERT_TRUE(store.Get({"common", "counter"}, true, n));
  EXPECT_EQ(n, kWriters * kIncrements);
  EXPECT_TRUE(store.Close());
}

// Holds the first commit until `queued` other writers wait behind it, then lets every commit go;
// records how many writes each commit carried.
class HeldFirstCommit {
 public:
  explicit HeldFirstCommit(size_t queued) : queued_(queued) {}
  // The hook keeps a pointer to this object, so the object must outlive the store opened with
  // these options; the tests declare it first.
  void Attach(StorageOptions& options) {
    options.before_commit = [this](size_t writes) {
      if (!store_) return;  // not watching yet
      {
        std::lock_guard lock(mu_);
        sizes_.push_back(writes);
        // Later commits are recorded but not held. Eight writes queued behind one held write give
        // the sizes 1 and 8.
        if (sizes_.size() > 1) return;
      }
      // Set after the mutex is released, so Sizes() is not blocked during the wait.
      holding_ = true;
      // The store is set before the first write starts.
      const auto deadline = std::chrono::steady_clock::now() + seconds(60);
      while (store_.load()->QueuedWrites() < queued_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    };
  }
  // Commits before this are let go at once.
  void Watch(SqliteStorage& store) { store_ = &store; }
  bool Holding() const { return holding_; }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  size_t queued_;
  // Atomic because the hook reads it on whichever thread commits.
  std::atomic<SqliteStorage*> store_ = nullptr;
  std::atomic<bool> holding_{false};
  std::mutex mu_;
  std::vector<size_t> sizes_;
};

// Starts `first` and, once it holds its commit, every one of `rest`, each in its own thread.
void RunHeld(HeldFirstCommit& held, const std::function<void()>& first,
             const std::vector<std::function<void()>>& rest) {
  // The vector joins its threads on return, so callers may read what the functions wrote without
  // further locking.
  std::vector<std::jthread> threads;
  threads.emplace_back(first);
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!held.Holding() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (const auto& fn : rest) threads.emplace_back(fn);
}

// One commit is held while eight writers queue, so the grouping does not depend on timing: the
// held write goes alone and the other eight go together.
TEST(StoreGroupCommit, WritesQueuedBehindACommitShareTheNextOne) {
  testing::TempDir dir;
  constexpr size_t kWriters = 8;
  HeldFirstCommit held(kWriters);
  StorageOptions options;
  // No sweeper, so the commit counters move for the test's own writes only.
  options.sweep_period = Duration::zero();
  held.Attach(options);
  auto opened = SqliteStorage::Open(dir.File("storage.db"), {}, options);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  store.SetSecretKey("pq3Zt8vw");
  // Written before Watch(), so its commit is neither held nor recorded.
  ASSERT_TRUE(store.Put({"tasks", "old"}, Json(0), Duration::zero(), false));
  held.Watch(store);

  std::atomic<int> ok{0};
  std::vector<std::function<void()>> rest;
  for (size_t i = 0; i < kWriters; ++i)
    rest.push_back([&, i] {
      Status st;
      // Mixes the kinds of write in one group: 0, 3 and 6 put sessions, 1, 4 and 7 run
      // transactions, 2 deletes and 5 puts a task.
      switch (i % 3) {
        case 0: st = store.Put({"sessions", fmt::format("s{}", i)}, Json(i), seconds(1800), false); break;
        case 1: st = store.Update([&](ITransaction& tx) {
                  return tx.Put({"outbox", fmt::format("o{}", i)}, Json(i), Duration::zero(), true);
                });
                break;
        default: st = i == 2 ? store.Delete({"tasks", "old"})
                             : store.Put({"tasks", fmt::format("t{}", i)}, Json(i), seconds(60), false);
      }
      if (st) ++ok;
    });
  const auto before = store.Committed();
  RunHeld(held, [&] { if (store.Put({"sessions", "first"}, Json(1), seconds(1800), false)) ++ok; }, rest);

  EXPECT_EQ(ok, static_cast<int>(kWriters + 1));
  const auto after = store.Committed();
  EXPECT_EQ(after.commits - before.commits, 2u);
  EXPECT_EQ(after.writes - before.writes, kWriters + 1);
  EXPECT_EQ(held.Sizes().back(), kWriters);
  for (size_t i = 0; i < kWriters; ++i) {
    Json v;
    const std::string bucket = i % 3 == 0 ? "sessions" : i % 3 == 1 ? "outbox" : "tasks";
    const char prefix = bucket[0] == 's' ? 's' : bucket[0] == 'o' ? 'o' : 't';
    if (i == 2) {
      EXPECT_FALSE(store.Get({"tasks", "old"}, false, v));
      continue;
    }
    // The decrypt flag follows how the entry was written: only outbox values are encrypted.
    ASSERT_TRUE(store.Get({bucket, fmt::format("{}{}", prefix, i)}, bucket == "outbox", v)) << i;
    EXPECT_EQ(v, i);
  }
}

// Six writers queue behind a held commit and four of them fail in different ways. Each failure
// must reach its own caller and undo its own writes only.
TEST(StoreGroupCommit, AFailedWriteInAGroupCostsTheOthersNothing) {
  testing::TempDir dir;
  HeldFirstCommit held(6);
  StorageOptions options;
  options.sweep_period = Duration::zero();
  held.Attach(options);
  auto opened = SqliteStorage::Open(dir.File("storage.db"), {}, options);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  held.Watch(store);

  // Each result is written by one thread and read after RunHeld() has joined them all.
  Status good1, refused, badKey, nested, good2;
  bool threw = false;
  auto put = [&](const char* key, ITransaction& tx) {
    return tx.Put({"apps", key}, Json(key), Duration::zero(), false);
  };
  RunHeld(held, [&] { ASSERT_TRUE(store.Put({"apps", "first"}, Json(0), Duration::zero(), false)); },
          {
              [&] { good1 = store.Update([&](ITransaction& tx) { return put("good1", tx); }); },
              [&] {
                // The put succeeds before the refusal, so there is a write to undo.
                refused = store.Update([&](ITransaction& tx) -> Status {
                  if (auto st = put("refused", tx); !st) return st;
                  return Fail("refused by its writer");
                });
              },
              [&] {
                // Caught inside the thread's own function, since an exception leaving it would end
                // the process.
                try {
                  (void)store.Update([&](ITransaction& tx) -> Status {
                    if (auto st = put("threw", tx); !st) return st;
                    throw std::runtime_error("writer fault");
                  });
                } catch (const std::runtime_error&) {
                  threw = true;
                }
              },
              [&] { badKey = store.Put({"apps", ""}, Json(1), Duration::zero(), false); },
              [&] {
                nested = store.Update([&](ITransaction& tx) -> Status {
                  if (auto st = put("nested", tx); !st) return st;
                  // On whichever thread runs it, the store itself refuses instead of hanging.
                  return store.Put({"apps", "inner"}, Json(1), Duration::zero(), false);
                });
              },
              [&] { good2 = store.Update([&](ITransaction& tx) { return put("good2", tx); }); },
          });

  EXPECT_TRUE(good1);
  EXPECT_TRUE(good2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refused by its writer");
  EXPECT_TRUE(threw);
  EXPECT_FALSE(badKey);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().Is(kNestedTransaction));
  EXPECT_EQ(held.Sizes().back(), 2u);  // the two good writes; the others left nothing behind
  auto keys = store.GetKeys("apps");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"first", "good1", "good2"}));
}

}  // namespace
}  // namespace zel::storage
