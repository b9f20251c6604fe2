// Store Put/Get per second, plain and encrypted, next to bare SQLite doing the same work with the
// same settings (WAL, synchronous=FULL, one transaction per operation) on the same disk; and
// writes per second with 1, 4, 16 and 32 concurrent writers, next to bare SQLite committing one
// row per commit and as many rows per commit as there are writers.
//
//   storage_bench [--benchmark_filter=Get]      files go to $ZEL_BENCH_DIR or the temp directory

#include <sqlite3.h>
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "storage/sqlite_storage.h"

namespace {

using zel::Json;
using zel::storage::SqliteStorage;

// Size of the key set that the fills and the loops share; `i++ % kKeys` wraps, so operation 1000
// uses session-0000 again.
constexpr int kKeys = 1000;

// A session record of typical size.
const Json kValue = {{"session_id", "3f1c9a4e-8b7d-4e52-a1c0-6d2f9e8b7a10"},
                     {"id", "b2c4d6e8-0a1b-4c3d-9e8f-7a6b5c4d3e2f"},
                     {"app_name", "pos-bench"},
                     {"version", "1.4.2"}};

// A fresh directory for one benchmark run, removed with its contents on destruction. Declare it
// before the database objects that live in it: locals are destroyed in reverse order, so the files
// are closed before they are deleted.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("ZEL_BENCH_DIR");
    std::string tmpl = (std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
                        "zel-storage-bench-XXXXXX")
                           .string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
    // `tmpl` holds the real path only after the call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(fmt::format("session-{:04}", i));
  return keys;
}

// Opens a store that is ready for both modes: the key is set before the store is handed out, so
// callers may ask for encryption from the first Put. A failed open throws.
std::unique_ptr<SqliteStorage> OpenStore(const std::string& path) {
  zel::storage::StorageOptions options;
  options.sweep_period = zel::Duration::zero();
  auto store = SqliteStorage::Open(path, {"sessions", "tasks"}, options);
  if (!store) throw std::runtime_error(store.error().Text());
  (*store)->SetSecretKey("bench key");
  // The pointer sits inside the result object, so it must be moved out explicitly; a unique_ptr
  // cannot be copied.
  return std::move(*store);
}

// Times single-threaded writes. The benchmark argument selects plain (0) or encrypted (1). The
// first 1000 operations insert new keys and the later ones overwrite them.
void StorePut(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  BenchDir dir;
  auto store = OpenStore(dir.File("storage.db"));
  const auto keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    auto st = store->PutJson({"sessions", keys[i++ % kKeys]}, kValue, std::chrono::seconds(1800),
                             encrypt);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void StoreGet(benchmark::State& state) {
  const bool decrypt = state.range(0) != 0;
  BenchDir dir;
  auto store = OpenStore(dir.File("storage.db"));
  const auto keys = Keys();
  // All keys are written before timing starts, with the same mode the reads use, so each timed Get
  // looks up a key that was put.
  for (const auto& k : keys) (void)store->PutJson({"sessions", k}, kValue, {}, decrypt);
  size_t i = 0;
  for (auto _ : state) {
    Json value;
    auto st = store->Get({"sessions", keys[i++ % kKeys]}, decrypt, value);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    // Keeps the compiler from treating the parsed value as unused and dropping work from the
    // measured loop.
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

// The stored JSON text without parsing it into a value.
void StoreGetBytes(benchmark::State& state) {
  const bool decrypt = state.range(0) != 0;
  BenchDir dir;
  auto store = OpenStore(dir.File("storage.db"));
  const auto keys = Keys();
  for (const auto& k : keys) (void)store->PutJson({"sessions", k}, kValue, {}, decrypt);
  size_t i = 0;
  for (auto _ : state) {
    auto bytes = store->GetBytes({"sessions", keys[i++ % kKeys]}, decrypt);
    if (!bytes) state.SkipWithError(bytes.error().Text().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

// Bare SQLite: one table of (bucket, key, value) with the value's JSON text, the same pragmas,
// BEGIN IMMEDIATE ... COMMIT per write and BEGIN ... COMMIT per read.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                  SQLITE_OPEN_NOMUTEX, nullptr));
    // The table has to exist before the statements below are prepared, since preparing them
    // resolves its name and columns.
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
         "CREATE TABLE entries(bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, "
         "PRIMARY KEY(bucket, key)) WITHOUT ROWID;");
    Prepare(&begin_read_, "BEGIN");
    // IMMEDIATE takes the write lock at the start of the transaction instead of at the first
    // insert.
    Prepare(&begin_write_, "BEGIN IMMEDIATE");
    Prepare(&commit_, "COMMIT");
    Prepare(&put_, "INSERT OR REPLACE INTO entries(bucket, key, value) VALUES (?1, ?2, ?3)");
    Prepare(&get_, "SELECT value FROM entries WHERE bucket = ?1 AND key = ?2");
  }
  ~RawDb() {
    // Statements go before the connection: sqlite3_close refuses to close while prepared
    // statements remain. Finalizing a null pointer does nothing.
    for (auto* s : {begin_read_, begin_write_, commit_, put_, get_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void Put(const std::string& key, const std::string& value) { PutRows(&key, 1, value); }
  // `n` rows from `keys` in one commit.
  void PutRows(const std::string* keys, size_t n, const std::string& value) {
    Step(begin_write_);
    for (size_t i = 0; i < n; ++i) {
      Bind(put_, 1, "sessions");
      Bind(put_, 2, keys[i]);
      Bind(put_, 3, value);
      Step(put_);
    }
    Step(commit_);
  }
  std::string Get(const std::string& key) {
    Step(begin_read_);
    Bind(get_, 1, "sessions");
    Bind(get_, 2, key);
    std::string out;
    // The primary key allows at most one row, so one step is enough. The bytes are copied out
    // before the reset, which invalidates the column pointer. Without a row the result stays an
    // empty string.
    if (sqlite3_step(get_) == SQLITE_ROW)
      out.assign(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(get_, 0)));
    // Ends the SELECT before the COMMIT, so the read does not stay open past its transaction.
    sqlite3_reset(get_);
    Step(commit_);
    return out;
  }

 private:
  // Accepts the three success codes because it serves both plain calls, which return OK, and Step,
  // which passes on DONE or ROW.
  void Check(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  void Prepare(sqlite3_stmt** s, const char* sql) {
    Check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr));
  }
  static void Bind(sqlite3_stmt* s, int i, std::string_view v) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must stay valid
    // until the statement has been stepped. Callers bind and step within the same call, while
    // their arguments are alive.
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void Step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // Reset comes before the check, so a failing statement is not left in mid-execution when the
    // exception is thrown.
    sqlite3_reset(s);
    Check(rc);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_read_ = nullptr, *begin_write_ = nullptr, *commit_ = nullptr,
               *put_ = nullptr, *get_ = nullptr;
};

void RawPut(benchmark::State& state) {
  BenchDir dir;
  RawDb db(dir.File("raw.db"));
  const auto keys = Keys();
  // Serialized once outside the loop, so the bare side does not pay for turning the value into
  // text on each write.
  const std::string value = kValue.dump();
  size_t i = 0;
  for (auto _ : state) db.Put(keys[i++ % kKeys], value);
  state.SetItemsProcessed(state.iterations());
}

void RawGet(benchmark::State& state) {
  BenchDir dir;
  RawDb db(dir.File("raw.db"));
  const auto keys = Keys();
  const std::string value = kValue.dump();
  for (const auto& k : keys) db.Put(k, value);
  size_t i = 0;
  for (auto _ : state) {
    auto v = db.Get(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Raw and store operations in alternating batches, so both see the same load on a busy
// machine; reports each side's rate by wall clock and by thread CPU time, and store/raw ratios.
struct Clocks {
  std::chrono::steady_clock::time_point wall;
  timespec cpu;
  static Clocks Now() {
    Clocks c{std::chrono::steady_clock::now(), {}};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c.cpu);
    return c;
  }
  // (wall seconds, cpu seconds) since `start`.
  std::pair<double, double> Since(const Clocks& start) const {
    double wall_s = std::chrono::duration<double>(wall - start.wall).count();
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s it is
    // 1 + (-0.8) = 0.2 s.
    double cpu_s = static_cast<double>(cpu.tv_sec - start.cpu.tv_sec) +
                   static_cast<double>(cpu.tv_nsec - start.cpu.tv_nsec) / 1e9;
    return {wall_s, cpu_s};
  }
};

// Each iteration runs `batch` raw operations and then `batch` store operations, reading the clocks
// only at the borders so their cost is spread over the batch. Both sides get the same indexes, n
// to n + batch - 1, and so the same keys in the same order.
template <class RawOp, class StoreOp>
void Paired(benchmark::State& state, int batch, RawOp raw_op, StoreOp store_op) {
  double raw_wall = 0, raw_cpu = 0, store_wall = 0, store_cpu = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clocks::Now();
    for (int i = 0; i < batch; ++i) raw_op(n + i);
    auto t1 = Clocks::Now();
    for (int i = 0; i < batch; ++i) store_op(n + i);
    auto t2 = Clocks::Now();
    auto [rw, rc] = t1.Since(t0);
    auto [sw, sc] = t2.Since(t1);
    raw_wall += rw, raw_cpu += rc, store_wall += sw, store_cpu += sc;
    n += batch;
  }
  const auto d = static_cast<double>(n);
  state.counters["raw_per_s"] = d / raw_wall;
  state.counters["store_per_s"] = d / store_wall;
  // Both sides did the same number of operations, so dividing raw time by store time gives store
  // speed relative to raw: 1 s against 2 s is 0.5, the store running at half the speed.
  state.counters["ratio_wall"] = raw_wall / store_wall;
  state.counters["ratio_cpu"] = raw_cpu / store_cpu;
}

void PairedPut(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  BenchDir dir;
  RawDb raw(dir.File("raw.db"));
  auto store = OpenStore(dir.File("storage.db"));
  const auto keys = Keys();
  const std::string value = kValue.dump();
  Paired(
      state, 20, [&](int64_t i) { raw.Put(keys[i % kKeys], value); },
      [&](int64_t i) {
        (void)store->PutJson({"sessions", keys[i % kKeys]}, kValue, std::chrono::seconds(1800),
                             encrypt);
      });
}

void PairedGet(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  BenchDir dir;
  RawDb raw(dir.File("raw.db"));
  auto store = OpenStore(dir.File("storage.db"));
  const auto keys = Keys();
  const std::string value = kValue.dump();
  // Both databases are filled with the same keys before timing, so the two sides read equally
  // large tables.
  for (const auto& k : keys) {
    raw.Put(k, value);
    (void)store->PutJson({"sessions", k}, kValue, {}, encrypt);
  }
  Paired(
      state, 500, [&](int64_t i) { benchmark::DoNotOptimize(raw.Get(keys[i % kKeys])); },
      [&](int64_t i) {
        // A new Json for each read, so no operation reuses what an earlier one left in the value.
        Json v;
        (void)store->Get({"sessions", keys[i % kKeys]}, encrypt, v);
        benchmark::DoNotOptimize(v);
      });
}

// The stored JSON text only, without parsing it into a value (what the bare SELECT returns).
void PairedGetBytes(benchmark::State& state) {
  const bool encrypt = state.range(0) != 0;
  BenchDir dir;
  RawDb raw(dir.File("raw.db"));
  auto store = OpenStore(dir.File("storage.db"));
  const auto keys = Keys();
  const std::string value = kValue.dump();
  for (const auto& k : keys) {
    raw.Put(k, value);
    (void)store->PutJson({"sessions", k}, kValue, {}, encrypt);
  }
  Paired(
      state, 500, [&](int64_t i) { benchmark::DoNotOptimize(raw.Get(keys[i % kKeys])); },
      [&](int64_t i) {
        benchmark::DoNotOptimize(store->GetBytes({"sessions", keys[i % kKeys]}, encrypt));
      });
}

// Writers each putting their own sessions at once, as concurrent Connects do; beside them bare
// SQLite in one thread, one row per commit and `writers` rows per commit, on the same disk in
// alternating rounds. rows_per_commit is what the store's group commit achieved.
void ConcurrentWriters(benchmark::State& state) {
  const auto writers = static_cast<size_t>(state.range(0));
  // At least 256 rows, and at least 32 per writer: 1 and 4 writers give 256, 16 give 512, 32 give
  // 1024. Each is a multiple of the writer count, so groups and threads divide evenly.
  const size_t perRound = std::max<size_t>(256, writers * 32);
  BenchDir dir;
  RawDb raw(dir.File("raw.db"));
  auto store = OpenStore(dir.File("storage.db"));
  std::vector<std::string> keys;
  // Four rounds' worth of keys, matching the four iterations registered below, so each round gets
  // a slice of its own.
  for (size_t i = 0; i < 4 * perRound; ++i) keys.push_back(fmt::format("session-{:06}", i));
  const std::string value = kValue.dump();
  double raw1 = 0, rawN = 0, stored = 0;
  size_t n = 0, offset = 0;
  // Read before the loop and subtracted at the end, so commits made while opening the store do not
  // count.
  const auto start = store->Committed();
  for (auto _ : state) {
    auto seconds = [](auto since) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    auto t = std::chrono::steady_clock::now();
    for (size_t i = 0; i < perRound; ++i) raw.Put(keys[(offset + i) % keys.size()], value);
    raw1 += seconds(t);
    t = std::chrono::steady_clock::now();
    // PutRows reads consecutive strings, which must not run past the end of `keys`. The offset is
    // a multiple of perRound and keys.size() is four times perRound, so a round's slice never
    // wraps in the middle; min keeps the last group inside the round.
    for (size_t i = 0; i < perRound; i += writers)
      raw.PutRows(&keys[(offset + i) % keys.size()], std::min(writers, perRound - i), value);
    rawN += seconds(t);
    t = std::chrono::steady_clock::now();
    {
      // The inner block is what ends the measurement: leaving it joins the jthreads, so the time
      // read after it covers all their writes, as well as starting them.
      std::vector<std::jthread> threads;
      for (size_t w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
          // Writers stride through the round: with 4 writers, writer 1 takes rows 1, 5, 9 and so
          // on. Each row is written once and no two threads share a key.
          for (size_t i = w; i < perRound; i += writers)
            if (!store->PutJson({"sessions", keys[(offset + i) % keys.size()]}, kValue,
                                std::chrono::seconds(1800), false))
              std::abort();
        });
    }
    stored += seconds(t);
    n += perRound;
    offset += perRound;
  }
  const auto end = store->Committed();
  const auto d = static_cast<double>(n);
  state.counters["store_per_s"] = d / stored;
  state.counters["raw_1_per_commit_per_s"] = d / raw1;
  state.counters["raw_n_per_commit_per_s"] = d / rawN;
  // Above 1 means the store outpaced bare SQLite committing the same number of rows at a time from
  // one thread.
  state.counters["store_vs_raw_n"] = rawN / stored;
  // Writes divided by commits over the measured rounds: 1024 writes in 64 commits give 16.
  state.counters["rows_per_commit"] =
      static_cast<double>(end.writes - start.writes) / static_cast<double>(end.commits - start.commits);
}

// Fixed at 40 batches of 20, which is 800 writes a side: below kKeys, so each write inserts a new
// key. Real time is used because a synced commit mostly waits for the disk.
BENCHMARK(PairedPut)->ArgName("encrypted")->Arg(0)->Arg(1)->Iterations(40)->UseRealTime();
// 100 batches of 500 are 50,000 reads a side, so each of the 1000 keys is read 50 times.
BENCHMARK(PairedGet)->ArgName("encrypted")->Arg(0)->Arg(1)->Iterations(100)->UseRealTime();
BENCHMARK(PairedGetBytes)->ArgName("encrypted")->Arg(0)->Arg(1)->Iterations(100)->UseRealTime();

// The iteration count is tied to the key set built in the benchmark: a fifth round would go back
// to keys already written.
BENCHMARK(ConcurrentWriters)->ArgName("writers")->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Iterations(4)->UseRealTime();

// Synced writes are slow, so at least two seconds are asked for to gather enough of them for a
// steady average.
BENCHMARK(RawPut)->UseRealTime()->MinTime(2.0);
BENCHMARK(StorePut)->ArgName("encrypted")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(RawGet)->UseRealTime();
BENCHMARK(StoreGet)->ArgName("encrypted")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(StoreGetBytes)->ArgName("encrypted")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
