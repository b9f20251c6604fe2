#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/aes.h"
#include "storage/storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zel::storage {

struct StorageOptions {
  // How often expired entries of the swept buckets are removed; the first sweep comes one period
  // after opening. Zero turns the sweeper off.
  Duration sweep_period = std::chrono::seconds(1800);
  // How long opening waits for another holder of the database file to let go.
  Duration lock_timeout = std::chrono::seconds(1);
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Runs between the sweep's scan and its removal; lets tests change entries in that gap.
  std::function<void()> after_sweep_scan;
  // Receives an unexpected fault of the sweeper thread, which then carries on.
  std::function<void(std::exception_ptr)> on_fault;
  // Runs before each commit of writes with the number of writes in it; lets tests hold a commit
  // while other writers queue behind it.
  std::function<void(size_t writes)> before_commit;
};

// The store on one SQLite file. The file is created with mode 0600 and held with an exclusive
// lock for the life of the store, so a second opener (process or store) fails with kTimeout.
// Every commit is synced to disk before the operation returns.
//
// Writes are committed in groups: writers that arrive while a commit is being synced queue up,
// and the next of them to run takes the whole queue into one transaction, each write under a
// savepoint of its own. A write that fails is rolled back to its savepoint alone; the others
// commit. Every writer gets its own result once the commit that holds its write is on disk.
class SqliteStorage final : public IStorage {
 public:
  // Opens (creating when absent) the database at `path`; `sweep_buckets` lists the buckets whose
  // expired entries the sweeper removes (empty: every bucket).
  static Result<std::unique_ptr<SqliteStorage>> Open(const std::string& path,
                                                     std::vector<std::string> sweep_buckets,
                                                     StorageOptions options = {});
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  Status Close() override;
  void SetSecretKey(std::string_view text) override;
  Status Update(const std::function<Status(ITransaction& tx)>& fn) override;

  Status Delete(const Key& key) override;
  Status DeleteBucket(const std::string& bucket) override;
  Result<std::string> GetBytes(const Key& key, bool decrypt) override;
  Status GetAllFromBucket(const std::string& bucket, BucketEntries& out) override;
  Result<Page> GetPage(const std::string& bucket, const std::string& afterKey,
                       size_t limit) override;
  Result<std::vector<std::string>> GetKeys(const std::string& bucket) override;
  Status PutJson(const Key& key, const Json& value, Duration ttl, bool encrypt) override;

  // One sweep of the swept buckets, as the sweeper runs it.
  Status CleanupExpired();

  // Writers waiting for a commit to take them, the one being committed not counted.
  size_t QueuedWrites() const;
  struct Counters {
    uint64_t commits = 0;  // write transactions committed
    uint64_t writes = 0;   // writes committed in them
  };
  Counters Committed() const;

 private:
  class Tx;
  struct Statements;
  struct Write;
  using WriteFn = std::function<Status(ITransaction& tx)>;

  SqliteStorage(sqlite3* db, int lock_fd, std::vector<std::string> sweep_buckets,
                StorageOptions options);

  int64_t NowUnix() const;
  // Runs `body` as one transaction under the store's lock.
  template <class R, class F>
  R InTransaction(bool write, F&& body);
  Status Commit();
  void Rollback();
  // Queues one write and waits for the commit that holds it; the writer that finds no commit
  // under way commits the queue itself.
  Status WriteInGroup(const WriteFn& fn);
  // Commits the writes together; under the store's lock.
  void CommitGroup(const std::vector<Write*>& group);
  // One write in a transaction of its own.
  void CommitAlone(Write& w);
  // Runs the write's function, turning a fault into the write's result.
  Status RunWrite(Write& w);

  Result<bool> BucketExists(const std::string& bucket);
  Status DoDelete(const Key& key);
  Status DoDeleteBucket(const std::string& bucket);
  Result<std::string> DoGet(const Key& key, bool decrypt);
  // A listed entry: its value's JSON text and its envelope's "created_at".
  struct Listed {
    std::string value;
    int64_t createdAt = 0;
  };
  // A stored envelope read for a listing; nullopt when it has expired.
  Result<std::optional<Listed>> DecodeListed(std::string_view stored, int64_t now);
  Status DoGetAll(const std::string& bucket, BucketEntries& out);
  Result<Page> DoGetPage(const std::string& bucket, const std::string& afterKey, size_t limit);
  Result<std::vector<std::string>> DoGetKeys(const std::string& bucket);
  Status DoPut(const Key& key, const Json& value, Duration ttl, bool encrypt);

  struct Expired {
    std::string bucket, key;
  };
  Result<std::vector<Expired>> ScanExpired(int64_t now);
  Status RemoveExpired(const std::vector<Expired>& noted, int64_t now);

  void Watch(std::stop_token stop);

  std::mutex mu_;
  // The queue of writes waiting for a commit; `committing_` while a writer is committing or has
  // been told to commit next.
  mutable std::mutex queueMu_;
  std::vector<Write*> queue_;
  bool committing_ = false;
  std::atomic<uint64_t> commits_{0}, writes_{0};
  std::atomic<std::thread::id> owner_;  // thread inside a transaction, for the nested-call check
  sqlite3* db_;
  int lock_fd_;
  std::unique_ptr<Statements> stmts_;
  std::optional<AesGcm> cipher_;  // set by SetSecretKey
  std::vector<std::string> sweep_buckets_;
  StorageOptions options_;
  std::jthread watcher_;
};

}  // namespace zel::storage
