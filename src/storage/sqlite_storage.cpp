#include "storage/sqlite_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "foundation/base64.h"
#include "storage/aes.h"

namespace zel::storage {
namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(20);

// Every stored value: "created_at" is the expiry moment (the writing moment when the value does
// not expire), "expires_at" the same or 0 for never, "data" the base64 of the value's JSON text
// or of its sealed form. Readers of existing files depend on this exact layout.
struct StoragePayload {
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Data;
};
constexpr auto Describe(std::type_identity<StoragePayload>) {
  using record::F;
  return record::Record<StoragePayload>(
      "storagePayload", F("CreatedAt", &StoragePayload::CreatedAt, {.json = "created_at"}),
      F("ExpiresAt", &StoragePayload::ExpiresAt, {.json = "expires_at"}),
      F("Data", &StoragePayload::Data, {.json = "data"}));
}

// floor(now + ttl) in Unix seconds, whatever the time-to-live: each is split into whole seconds
// and a rest first, so nothing overflows 64 bits.
int64_t ExpiryUnix(std::chrono::system_clock::time_point now, Duration ttl) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  auto split = [](int64_t ns) {
    int64_t s = ns / kNsPerSecond, rest = ns % kNsPerSecond;
    if (rest < 0) {
      rest += kNsPerSecond;
      --s;
    }
    return std::pair{s, rest};
  };
  const auto [nowS, nowRest] =
      split(std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
  const auto [ttlS, ttlRest] = split(std::chrono::duration_cast<nanoseconds>(ttl).count());
  return nowS + ttlS + (nowRest + ttlRest >= kNsPerSecond ? 1 : 0);
}

// The exact form written by this store, read without building a JSON document (the hot path of
// every read). Anything else, damaged values included, goes through the general parser so that
// its errors are the parser's own.
// What a read needs of an envelope; `Data` points into the stored text or into a holder.
struct PayloadView {
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  std::string_view Data;
};

std::optional<PayloadView> ParseOwnForm(std::string_view s) {
  auto take = [&](std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  };
  auto number = [&](int64_t& v) {
    const bool negative = s.starts_with('-');
    std::string_view digits = s.substr(negative ? 1 : 0);
    if (digits.size() > 1 && digits[0] == '0' && std::isdigit(static_cast<unsigned char>(digits[1])))
      return false;  // JSON allows no leading zeros
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    return true;
  };
  PayloadView p;
  if (!take(R"({"created_at":)") || !number(p.CreatedAt) || !take(R"(,"expires_at":)") ||
      !number(p.ExpiresAt) || !take(R"(,"data":")"))
    return std::nullopt;
  size_t end = s.find('"');
  if (end == std::string_view::npos || s.substr(end + 1) != "}") return std::nullopt;
  std::string_view data = s.substr(0, end);
  for (char c : data)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
  p.Data = data;
  return p;
}

// `holder` keeps the envelope when the general parser had to build it.
Result<PayloadView> ParsePayload(std::string_view stored, StoragePayload& holder) {
  if (auto p = ParseOwnForm(stored)) return *p;
  auto parsed = ParseJson<StoragePayload>(stored);
  if (!parsed) return std::unexpected(parsed.error());
  holder = std::move(*parsed);
  return PayloadView{holder.CreatedAt, holder.ExpiresAt, holder.Data};
}

std::string PayloadText(const StoragePayload& p) {
  return fmt::format(R"({{"created_at":{},"expires_at":{},"data":"{}"}})", p.CreatedAt,
                     p.ExpiresAt, p.Data);
}

bool IsExpired(const PayloadView& p, int64_t now) { return p.ExpiresAt != 0 && p.ExpiresAt < now; }

// The decoder reports no detail beyond the fact.
Error Base64Error() { return Error("illegal base64 data"); }

// The SQL never carries a bucket or key name; they are always bound as blobs.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS buckets(name BLOB PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS entries(bucket BLOB NOT NULL, key BLOB NOT NULL, "
    "value BLOB NOT NULL, PRIMARY KEY(bucket, key)) WITHOUT ROWID;";

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  Status Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
      return Fail(sqlite3_errmsg(db));
    return {};
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// One use of a prepared statement: binds blobs and leaves the statement reset.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use& Bind(std::string_view v) {
    // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
    sqlite3_bind_blob(s_, ++n_, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                      SQLITE_STATIC);
    return *this;
  }
  Use& BindInt(int64_t v) {
    sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  std::string Column(int i) const { return std::string(ColumnView(i)); }
  // Valid until the next step or reset.
  std::string_view ColumnView(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    return std::string_view(static_cast<const char*>(p),
                            p ? static_cast<size_t>(sqlite3_column_bytes(s_, i)) : 0);
  }

 private:
  sqlite3_stmt* s_;
  int n_ = 0;
};

}  // namespace

struct SqliteStorage::Statements {
  Stmt begin_read, begin_write, commit, rollback, savepoint, release, rollback_to;
  Stmt bucket_exists, bucket_create, bucket_delete, buckets;
  Stmt get, put, del, keys, entries, page, entries_delete;

  Status Prepare(sqlite3* db) {
    const std::pair<Stmt*, const char*> all[] = {
        {&begin_read, "BEGIN"},
        {&begin_write, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&savepoint, "SAVEPOINT w"},
        {&release, "RELEASE w"},
        {&rollback_to, "ROLLBACK TO w"},
        {&bucket_exists, "SELECT 1 FROM buckets WHERE name = ?1"},
        {&bucket_create, "INSERT OR IGNORE INTO buckets(name) VALUES (?1)"},
        {&bucket_delete, "DELETE FROM buckets WHERE name = ?1"},
        {&buckets, "SELECT name FROM buckets ORDER BY name"},
        {&get, "SELECT value FROM entries WHERE bucket = ?1 AND key = ?2"},
        {&put, "INSERT OR REPLACE INTO entries(bucket, key, value) VALUES (?1, ?2, ?3)"},
        {&del, "DELETE FROM entries WHERE bucket = ?1 AND key = ?2"},
        {&keys, "SELECT key FROM entries WHERE bucket = ?1 ORDER BY key"},
        {&entries, "SELECT key, value FROM entries WHERE bucket = ?1 ORDER BY key"},
        {&page,
         "SELECT key, value FROM entries WHERE bucket = ?1 AND key > ?2 ORDER BY key LIMIT ?3"},
        {&entries_delete, "DELETE FROM entries WHERE bucket = ?1"},
    };
    for (auto [stmt, sql] : all)
      if (auto st = stmt->Prepare(db, sql); !st) return st;
    return {};
  }
};

// Operations of one `Update`; the store's lock is held for its whole life.
class SqliteStorage::Tx final : public ITransaction {
 public:
  explicit Tx(SqliteStorage& s) : s_(s) {}
  Status Delete(const Key& key) override { return s_.DoDelete(key); }
  Status DeleteBucket(const std::string& bucket) override { return s_.DoDeleteBucket(bucket); }
  Result<std::string> GetBytes(const Key& key, bool decrypt) override {
    return s_.DoGet(key, decrypt);
  }
  Status GetAllFromBucket(const std::string& bucket, BucketEntries& out) override {
    return s_.DoGetAll(bucket, out);
  }
  Result<Page> GetPage(const std::string& bucket, const std::string& afterKey,
                       size_t limit) override {
    return s_.DoGetPage(bucket, afterKey, limit);
  }
  Result<std::vector<std::string>> GetKeys(const std::string& bucket) override {
    return s_.DoGetKeys(bucket);
  }
  Status PutJson(const Key& key, const Json& value, Duration ttl, bool encrypt) override {
    return s_.DoPut(key, value, ttl, encrypt);
  }

 private:
  SqliteStorage& s_;
};

namespace {

// The process holding the lock on the open file, from the kernel's table of locks; 0 when it
// cannot be told (another mount namespace, or the lock went meanwhile).
int64_t LockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  // Lines read "1: FLOCK  ADVISORY  WRITE 4242 fe:01:1316 0 EOF"; waiters carry "->".
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                     static_cast<uint64_t>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string n, kind, mode, access, pid, file;
    if (!(fields >> n >> kind >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || file != id || line.find("->") != std::string::npos) continue;
    int64_t holder = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), holder);
    if (ec == std::errc() && holder != ::getpid()) return holder;
  }
  return 0;
}

// Takes the exclusive lock on the open file, retrying until `timeout` has passed. A lock held
// elsewhere to the end is named with its holder: most often the agent already running.
Status LockFile(int fd, const std::string& path, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(fmt::format("lock: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      int64_t holder = LockHolder(fd);
      return Fail(Error::Wrap(
          fmt::format("хранилище {} занято другим процессом{}: ", path,
                      holder > 0 ? fmt::format(" (pid {})", holder) : std::string()),
          kTimeout));
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

Status ExecScript(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return Fail(err);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SqliteStorage>> SqliteStorage::Open(const std::string& path,
                                                           std::vector<std::string> sweep_buckets,
                                                           StorageOptions options) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (auto st = LockFile(fd, path, options.lock_timeout); !st) {
    ::close(fd);
    return std::unexpected(st.error());
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Status st;
  if (rc != SQLITE_OK)
    st = Fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  // A successful write must survive a crash or power loss: every commit is synced (FULL).
  if (st) st = ExecScript(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  // Pages the store reads stay in the system's file cache anyway; SQLite's own copy of them
  // (2 MB by default) would grow with the tasks kept for a day and stay in the agent's heap.
  if (st) st = ExecScript(db, "PRAGMA cache_size=-512;");
  if (st) st = ExecScript(db, kSchema);
  auto stmts = std::make_unique<Statements>();
  if (st) st = stmts->Prepare(db);
  if (!st) {
    stmts.reset();
    sqlite3_close_v2(db);
    ::close(fd);
    return std::unexpected(st.error());
  }
  std::unique_ptr<SqliteStorage> store(
      new SqliteStorage(db, fd, std::move(sweep_buckets), std::move(options)));
  store->stmts_ = std::move(stmts);
  if (store->options_.sweep_period > Duration::zero())
    store->watcher_ = std::jthread([s = store.get()](std::stop_token stop) { s->Watch(stop); });
  return store;
}

SqliteStorage::SqliteStorage(sqlite3* db, int lock_fd, std::vector<std::string> sweep_buckets,
                             StorageOptions options)
    : db_(db),
      lock_fd_(lock_fd),
      sweep_buckets_(std::move(sweep_buckets)),
      options_(std::move(options)) {}

SqliteStorage::~SqliteStorage() { (void)Close(); }

Status SqliteStorage::Close() {
  if (owner_.load() == std::this_thread::get_id()) return Fail(kNestedTransaction);
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::lock_guard lock(mu_);
  if (!db_) return {};
  stmts_.reset();
  int rc = sqlite3_close(db_);
  Status st;
  if (rc != SQLITE_OK) {
    st = Fail(sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  ::close(lock_fd_);  // releases the file lock
  lock_fd_ = -1;
  return st;
}

void SqliteStorage::SetSecretKey(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string key = Sha256(text);
  auto cipher = AesGcm::New(key);
  OPENSSL_cleanse(key.data(), key.size());
  // Only an allocation failure inside OpenSSL gets here; encryption then reports a missing key.
  if (cipher)
    cipher_ = std::move(*cipher);
  else
    cipher_.reset();
}

int64_t SqliteStorage::NowUnix() const {
  return std::chrono::floor<std::chrono::seconds>(options_.now().time_since_epoch()).count();
}

Status SqliteStorage::Commit() {
  int rc = Use(stmts_->commit).Step();
  if (rc == SQLITE_DONE) return {};
  Error err(sqlite3_errmsg(db_));
  Rollback();
  return Fail(err);
}

void SqliteStorage::Rollback() {
  // SQLite may already have rolled back on its own (disk full, I/O error).
  if (!sqlite3_get_autocommit(db_)) Use(stmts_->rollback).Step();
}

namespace {
// Marks the thread inside a transaction for as long as it lasts.
struct OwnerMark {
  explicit OwnerMark(std::atomic<std::thread::id>& o) : owner(o) {
    owner = std::this_thread::get_id();
  }
  ~OwnerMark() { owner = std::thread::id(); }
  std::atomic<std::thread::id>& owner;
};
}  // namespace

struct SqliteStorage::Write {
  explicit Write(const WriteFn& f) : fn(&f) {}
  const WriteFn* fn;
  Status result;
  std::exception_ptr fault;  // what the function threw, thrown again in the writer's thread
  bool kept = false;         // went well inside the group's transaction
  // Under queueMu_: the result is final, or this writer is to commit the queue next.
  bool done = false;
  bool lead = false;
  std::condition_variable wake;  // told when either is set
};

template <class R, class F>
R SqliteStorage::InTransaction(bool write, F&& body) {
  const auto self = std::this_thread::get_id();
  if (owner_.load() == self) return Fail(kNestedTransaction);
  std::lock_guard lock(mu_);
  if (!db_) return Fail(kDatabaseNotOpen);
  if (Use(write ? stmts_->begin_write : stmts_->begin_read).Step() != SQLITE_DONE)
    return Fail(sqlite3_errmsg(db_));
  OwnerMark mark(owner_);
  R result = [&]() -> R {
    try {
      return body();
    } catch (...) {
      Rollback();
      throw;
    }
  }();
  if (!result) {
    Rollback();
    return result;
  }
  if (auto st = Commit(); !st) return std::unexpected(st.error());
  return result;
}

Status SqliteStorage::RunWrite(Write& w) {
  Tx tx(*this);
  try {
    return (*w.fn)(tx);
  } catch (...) {
    w.fault = std::current_exception();
    return Fail("сбой записи в хранилище");
  }
}

void SqliteStorage::CommitAlone(Write& w) {
  if (Use(stmts_->begin_write).Step() != SQLITE_DONE) {
    w.result = Fail(sqlite3_errmsg(db_));
    return;
  }
  OwnerMark mark(owner_);
  w.result = RunWrite(w);
  if (!w.result) {
    Rollback();
    return;
  }
  if (options_.before_commit) options_.before_commit(1);
  if (auto st = Commit(); !st) {
    w.result = std::move(st);
    return;
  }
  commits_.fetch_add(1, std::memory_order_relaxed);
  writes_.fetch_add(1, std::memory_order_relaxed);
}

void SqliteStorage::CommitGroup(const std::vector<Write*>& group) {
  if (!db_) {
    for (auto* w : group) w->result = Fail(kDatabaseNotOpen);
    return;
  }
  if (group.size() == 1) return CommitAlone(*group.front());
  if (Use(stmts_->begin_write).Step() != SQLITE_DONE) {
    const Error err(sqlite3_errmsg(db_));
    for (auto* w : group) w->result = Fail(err);
    return;
  }
  // Writes before `next` have run: each either kept or failed on its own.
  size_t next = 0, kept = 0;
  bool lost = false;
  {
    OwnerMark mark(owner_);
    for (; next < group.size(); ++next) {
      Write& w = *group[next];
      if (Use(stmts_->savepoint).Step() != SQLITE_DONE) {
        lost = true;
        break;
      }
      w.result = RunWrite(w);
      if (sqlite3_get_autocommit(db_)) {
        // SQLite gave up the whole transaction (disk full, I/O error): this write has failed,
        // and the ones kept before it went with the transaction.
        if (w.result) w.result = Fail(sqlite3_errmsg(db_));
        ++next;
        lost = true;
        break;
      }
      if (w.result) {
        Use(stmts_->release).Step();
        w.kept = true;
        ++kept;
      } else {
        Use(stmts_->rollback_to).Step();
        Use(stmts_->release).Step();
      }
    }
    if (!lost && kept > 0) {
      if (options_.before_commit) options_.before_commit(kept);
      if (Use(stmts_->commit).Step() != SQLITE_DONE) lost = true;
    }
    // Nothing kept: nothing to commit.
    if (lost || kept == 0) Rollback();
  }
  if (!lost && kept == 0) return;
  if (!lost) {
    commits_.fetch_add(1, std::memory_order_relaxed);
    writes_.fetch_add(kept, std::memory_order_relaxed);
    return;
  }
  // Whatever sank the group's transaction must not sink the writes that went well in it: each of
  // them, and each not run yet, is committed again in a transaction of its own.
  for (size_t i = 0; i < group.size(); ++i) {
    Write& w = *group[i];
    if (i < next && !w.kept) continue;
    w.kept = false;
    w.fault = nullptr;
    w.result = {};
    CommitAlone(w);
  }
}

Status SqliteStorage::WriteInGroup(const WriteFn& fn) {
  if (owner_.load() == std::this_thread::get_id()) return Fail(kNestedTransaction);
  Write w(fn);
  std::unique_lock lock(queueMu_);
  queue_.push_back(&w);
  // With no commit under way this writer commits at once; else it waits to be told that its
  // write is done or that it commits the queue next.
  if (committing_)
    w.wake.wait(lock, [&] { return w.done || w.lead; });
  else
    committing_ = true;
  if (!w.done) {
    std::vector<Write*> group = std::exchange(queue_, {});
    lock.unlock();
    std::exception_ptr fault;
    try {
      std::lock_guard store(mu_);
      CommitGroup(group);
    } catch (...) {
      fault = std::current_exception();
    }
    lock.lock();
    // The next leader is told first: its commit starts while the others wake. Each is told
    // under the lock, since a writer that sees its result returns and its `wake` goes with it.
    if (!queue_.empty()) {
      queue_.front()->lead = true;
      queue_.front()->wake.notify_one();
    } else {
      committing_ = false;
    }
    for (auto* g : group) {
      if (fault && !g->fault) g->fault = fault;
      g->done = true;
      if (g != &w) g->wake.notify_one();
    }
  }
  lock.unlock();
  if (w.fault) std::rethrow_exception(w.fault);
  return std::move(w.result);
}

size_t SqliteStorage::QueuedWrites() const {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

SqliteStorage::Counters SqliteStorage::Committed() const {
  return Counters{commits_.load(std::memory_order_relaxed),
                  writes_.load(std::memory_order_relaxed)};
}

Status SqliteStorage::Update(const std::function<Status(ITransaction& tx)>& fn) {
  return WriteInGroup(fn);
}

Status SqliteStorage::Delete(const Key& key) {
  return WriteInGroup([&](ITransaction& tx) { return tx.Delete(key); });
}

Status SqliteStorage::DeleteBucket(const std::string& bucket) {
  return WriteInGroup([&](ITransaction& tx) { return tx.DeleteBucket(bucket); });
}

Result<std::string> SqliteStorage::GetBytes(const Key& key, bool decrypt) {
  return InTransaction<Result<std::string>>(false, [&] { return DoGet(key, decrypt); });
}

Status SqliteStorage::GetAllFromBucket(const std::string& bucket, BucketEntries& out) {
  return InTransaction<Status>(false, [&] { return DoGetAll(bucket, out); });
}

Result<Page> SqliteStorage::GetPage(const std::string& bucket, const std::string& afterKey,
                                    size_t limit) {
  return InTransaction<Result<Page>>(false, [&] { return DoGetPage(bucket, afterKey, limit); });
}

Result<std::vector<std::string>> SqliteStorage::GetKeys(const std::string& bucket) {
  return InTransaction<Result<std::vector<std::string>>>(false,
                                                         [&] { return DoGetKeys(bucket); });
}

Status SqliteStorage::PutJson(const Key& key, const Json& value, Duration ttl, bool encrypt) {
  return WriteInGroup([&](ITransaction& tx) { return tx.PutJson(key, value, ttl, encrypt); });
}

Result<bool> SqliteStorage::BucketExists(const std::string& bucket) {
  Use q(stmts_->bucket_exists);
  switch (q.Bind(bucket).Step()) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return Fail(sqlite3_errmsg(db_));
  }
}

namespace {
Error BucketNotFound(const std::string& bucket) {
  return Error::Wrap(bucket + ": ", kBucketNotFound);
}
}  // namespace

Status SqliteStorage::DoDelete(const Key& key) {
  auto exists = BucketExists(key.Bucket);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Fail(BucketNotFound(key.Bucket));
  Use q(stmts_->del);
  if (q.Bind(key.Bucket).Bind(key.Name).Step() != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
  return {};
}

Status SqliteStorage::DoDeleteBucket(const std::string& bucket) {
  auto exists = BucketExists(bucket);
  if (!exists) return Fail(Error::Wrap(bucket + ": ", exists.error()));
  if (!*exists) return Fail(BucketNotFound(bucket));
  for (const Stmt* s : {&stmts_->entries_delete, &stmts_->bucket_delete}) {
    Use q(*s);
    if (q.Bind(bucket).Step() != SQLITE_DONE)
      return Fail(Error::Wrap(bucket + ": ", Error(sqlite3_errmsg(db_))));
  }
  return {};
}

Result<std::string> SqliteStorage::DoGet(const Key& key, bool decrypt) {
  Use q(stmts_->get);
  switch (q.Bind(key.Bucket).Bind(key.Name).Step()) {
    case SQLITE_ROW: break;
    case SQLITE_DONE: {
      // An entry implies its bucket, so the bucket is looked up only when the entry is missing.
      auto exists = BucketExists(key.Bucket);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) return Fail(BucketNotFound(key.Bucket));
      return Fail(Error::Wrap(key.Name + ": ", kKeyNotFound));
    }
    default: return Fail(sqlite3_errmsg(db_));
  }
  StoragePayload holder;
  auto payload = ParsePayload(q.ColumnView(0), holder);
  if (!payload) return std::unexpected(payload.error());
  if (IsExpired(*payload, NowUnix())) return Fail(kValueExpired);
  auto bytes = Base64Decode(payload->Data);
  if (!bytes) return Fail(Error::Wrap(Base64Error().Text() + ": ", kBase64DecodeFailed));
  if (!decrypt) return std::move(*bytes);
  if (!cipher_) return Fail(kInvalidSecretKeyLength);
  return cipher_->Open(*bytes);
}

Result<std::optional<SqliteStorage::Listed>> SqliteStorage::DecodeListed(std::string_view stored,
                                                                         int64_t now) {
  StoragePayload holder;
  auto payload = ParsePayload(stored, holder);
  if (!payload) return std::unexpected(payload.error());
  if (IsExpired(*payload, now)) return std::nullopt;
  auto bytes = Base64Decode(payload->Data);
  if (!bytes) return Fail(Error::Wrap("base64 decode: ", Base64Error()));
  // Plain and encrypted values share buckets; whatever does not open with the key is plain.
  if (cipher_) {
    if (auto plain = cipher_->Open(*bytes)) bytes = std::move(*plain);
  }
  return Listed{std::move(*bytes), payload->CreatedAt};
}

Status SqliteStorage::DoGetAll(const std::string& bucket, BucketEntries& out) {
  auto exists = BucketExists(bucket);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Fail(fmt::format("bucket not found: {}", bucket));

  const int64_t now = NowUnix();
  Use q(stmts_->entries);
  q.Bind(bucket);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    auto listed = DecodeListed(q.ColumnView(1), now);
    if (!listed) return std::unexpected(listed.error());
    if (*listed) out[q.Column(0)] = std::move((*listed)->value);
  }
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
  return {};
}

Result<Page> SqliteStorage::DoGetPage(const std::string& bucket, const std::string& afterKey,
                                      size_t limit) {
  if (limit == 0) return Fail("page limit required");
  auto exists = BucketExists(bucket);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Fail(BucketNotFound(bucket));

  const int64_t now = NowUnix();
  const auto rows = static_cast<int64_t>(
      std::min<size_t>(limit, static_cast<size_t>(std::numeric_limits<int64_t>::max())));
  Page page;
  int64_t seen = 0;
  Use q(stmts_->page);
  q.Bind(bucket).Bind(afterKey).BindInt(rows);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    ++seen;
    page.Next = q.Column(0);
    auto listed = DecodeListed(q.ColumnView(1), now);
    if (!listed) return Fail(Error::Wrap(page.Next + ": ", listed.error()));
    if (*listed)
      page.Entries.push_back(PageEntry{.Key = page.Next,
                                       .Value = std::move((*listed)->value),
                                       .CreatedAt = (*listed)->createdAt});
  }
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
  if (seen < rows) page.Next.clear();  // nothing after this page
  return page;
}

Result<std::vector<std::string>> SqliteStorage::DoGetKeys(const std::string& bucket) {
  auto exists = BucketExists(bucket);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Fail(BucketNotFound(bucket));
  std::vector<std::string> keys;
  Use q(stmts_->keys);
  q.Bind(bucket);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) keys.push_back(q.Column(0));
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
  return keys;
}

Status SqliteStorage::DoPut(const Key& key, const Json& value, Duration ttl, bool encrypt) {
  if (key.Bucket.empty()) return Fail("bucket name required");
  if (key.Name.empty()) return Fail("key required");

  std::string bytes = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (encrypt) {
    if (!cipher_) return Fail(kInvalidSecretKeyLength);
    auto sealed = cipher_->Seal(bytes);
    if (!sealed) return std::unexpected(sealed.error());
    bytes = std::move(*sealed);
  }

  StoragePayload payload;
  payload.CreatedAt = ExpiryUnix(options_.now(), ttl);
  payload.ExpiresAt = ttl > Duration::zero() ? payload.CreatedAt : 0;
  payload.Data = Base64Encode(bytes);
  const std::string stored = PayloadText(payload);

  {
    Use q(stmts_->bucket_create);
    if (q.Bind(key.Bucket).Step() != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
  }
  Use q(stmts_->put);
  if (q.Bind(key.Bucket).Bind(key.Name).Bind(stored).Step() != SQLITE_DONE)
    return Fail(sqlite3_errmsg(db_));
  return {};
}

Result<std::vector<SqliteStorage::Expired>> SqliteStorage::ScanExpired(int64_t now) {
  return InTransaction<Result<std::vector<Expired>>>(
      false, [&]() -> Result<std::vector<Expired>> {
        std::vector<std::string> buckets;
        if (sweep_buckets_.empty()) {
          Use q(stmts_->buckets);
          int rc;
          while ((rc = q.Step()) == SQLITE_ROW) buckets.push_back(q.Column(0));
          if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
        } else {
          buckets = sweep_buckets_;
        }
        std::vector<Expired> noted;
        for (const auto& bucket : buckets) {
          Use q(stmts_->entries);
          q.Bind(bucket);
          int rc;
          while ((rc = q.Step()) == SQLITE_ROW) {
            StoragePayload holder;
            auto payload = ParsePayload(q.ColumnView(1), holder);
            if (payload && IsExpired(*payload, now)) noted.push_back({bucket, q.Column(0)});
          }
          if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
        }
        return noted;
      });
}

Status SqliteStorage::RemoveExpired(const std::vector<Expired>& noted, int64_t now) {
  return InTransaction<Status>(true, [&]() -> Status {
    for (const auto& e : noted) {
      // The entry may have been rewritten since the scan; only what is still expired goes.
      std::string stored;
      {
        Use q(stmts_->get);
        int rc = q.Bind(e.bucket).Bind(e.key).Step();
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return Fail(sqlite3_errmsg(db_));
        stored = q.Column(0);
      }
      StoragePayload holder;
      auto payload = ParsePayload(stored, holder);
      if (!payload || !IsExpired(*payload, now)) continue;
      Use q(stmts_->del);
      if (q.Bind(e.bucket).Bind(e.key).Step() != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
    }
    return {};
  });
}

Status SqliteStorage::CleanupExpired() {
  const int64_t now = NowUnix();
  auto noted = ScanExpired(now);
  if (!noted) return std::unexpected(noted.error());
  if (noted->empty()) return {};
  if (options_.after_sweep_scan) options_.after_sweep_scan();
  return RemoveExpired(*noted, now);
}

void SqliteStorage::Watch(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, options_.sweep_period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      (void)CleanupExpired();  // a failed sweep is retried at the next period
    } catch (...) {
      if (options_.on_fault) options_.on_fault(std::current_exception());
    }
  }
}

}  // namespace zel::storage
