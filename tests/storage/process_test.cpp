// The store against other processes: the file lock, and durability when the writer dies.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/sqlite_storage.h"
#include "storage/store_fixture.h"

namespace zel::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

StorageOptions NoSweep() {
  StorageOptions o;
  o.sweep_period = Duration::zero();
  return o;
}

// A forked child running `body`; killed and reaped when the test ends early.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the child; its wait status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

struct Pipe {
  int fd[2]{-1, -1};
  Pipe() {
    if (pipe(fd) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  bool Send(const void* p, size_t n) { return write(fd[1], p, n) == static_cast<ssize_t>(n); }
  // Reads exactly n bytes; false at end of stream.
  bool Receive(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = read(fd[0], b, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
};

TEST(StoreProcess, OpenFailsAfterOneSecondWhileAnotherProcessHoldsTheFile) {
  testing::TempDir dir;
  const std::string path = dir.File("storage.db");
  Pipe ready, release;
  Child holder([&] {
    ready.CloseRead();
    release.CloseWrite();
    auto store = SqliteStorage::Open(path, {"sessions", "tasks"}, NoSweep());
    char c = store && (*store)->Put({"common", "auid"}, std::string("A1"), Duration::zero(), false)
                 ? 'y'
                 : 'n';
    ready.Send(&c, 1);
    release.Receive(&c, 1);  // holds the store until the test lets go
    return 0;
  });
  ready.CloseWrite();
  release.CloseRead();
  char c = 0;
  ASSERT_TRUE(ready.Receive(&c, 1));
  ASSERT_EQ(c, 'y');

  const auto start = std::chrono::steady_clock::now();
  auto second = SqliteStorage::Open(path, {}, NoSweep());  // the default one-second limit
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  // The holder is named, so an operator sees at once which process keeps the store.
  EXPECT_EQ(second.error().Text(), fmt::format("хранилище {} занято другим процессом (pid {}): timeout",
                                               path, holder.pid()));
  EXPECT_TRUE(second.error().Is(kTimeout));
  EXPECT_GE(waited, milliseconds(990));
  EXPECT_LT(waited, seconds(30));

  release.CloseWrite();
  int status = holder.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto after = SqliteStorage::Open(path, {}, NoSweep());
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ((*after)->GetBytes({"common", "auid"}, false).value(), "\"A1\"");
}

// A writer acknowledges each finished write through a pipe and is killed mid-stream: after
// reopening, everything acknowledged is there, and every transaction is whole.
TEST(StoreProcess, AcknowledgedWritesSurviveAKilledWriter) {
  testing::TempDir dir;
  const std::string path = dir.File("storage.db");
  constexpr int64_t kAcksBeforeKill = 120;
  Pipe acks;
  Child writer([&] {
    acks.CloseRead();
    auto opened = SqliteStorage::Open(path, {"sessions", "tasks"}, NoSweep());
    if (!opened) return 1;
    auto& store = **opened;
    store.SetSecretKey("pq3Zt8vw");
    for (int64_t i = 0; i < 1'000'000; ++i) {
      const std::string key = fmt::format("{:08}", i);
      if (!store.Put({"common", "counter"}, Json(i), Duration::zero(), true)) return 2;
      auto pair = store.Update([&](ITransaction& tx) -> Status {
        if (auto st = tx.Put({"tasks", key}, Json(i), seconds(3600), false); !st) return st;
        return tx.Put({"pending", key}, Json(-i), Duration::zero(), true);
      });
      if (!pair) return 3;
      if (!acks.Send(&i, sizeof i)) return 4;
    }
    return 0;
  });
  acks.CloseWrite();

  int64_t acked = -1, n = 0;
  while (acked + 1 < kAcksBeforeKill && acks.Receive(&n, sizeof n)) acked = n;
  ASSERT_EQ(acked + 1, kAcksBeforeKill) << "the writer stopped early";
  kill(writer.pid(), SIGKILL);
  int status = writer.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  while (acks.Receive(&n, sizeof n)) acked = n;  // sent before the kill: acknowledged too

  auto reopened = SqliteStorage::Open(path, {}, NoSweep());
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto& store = **reopened;
  store.SetSecretKey("pq3Zt8vw");

  Json counter;
  ASSERT_TRUE(store.Get({"common", "counter"}, true, counter));
  EXPECT_GE(counter.get<int64_t>(), acked);
  auto tasks = store.GetKeys("tasks").value();
  auto pending = store.GetKeys("pending").value();
  EXPECT_EQ(tasks, pending) << "a transaction is kept whole or not at all";
  ASSERT_GE(static_cast<int64_t>(tasks.size()), acked + 1);
  for (int64_t i = 0; i <= acked; ++i) {
    const std::string key = fmt::format("{:08}", i);
    Json t, p;
    ASSERT_TRUE(store.Get({"tasks", key}, false, t)) << key;
    ASSERT_TRUE(store.Get({"pending", key}, true, p)) << key;
    EXPECT_EQ(t, i);
    EXPECT_EQ(p, -i);
  }
}

}  // namespace
}  // namespace zel::storage
