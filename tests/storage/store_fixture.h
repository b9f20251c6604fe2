/*
 * Runs each test against a real SQLite store on a temporary file, with time that moves only when
 * the test moves it. The fixture opens the store on construction and can close or reopen it on the
 * same path, so a test can check what survives a restart. To look at or alter stored bytes, close
 * the store, work through a raw connection that goes out of scope, then reopen.
 */
#pragma once

#include "support/temp_dir.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/sqlite_storage.h"

namespace zel::storage::testing {

// A clock the test moves by hand, readable from any thread.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::nanoseconds since_epoch = std::chrono::seconds(1'700'000'000))
      : ns_(std::make_shared<std::atomic<int64_t>>(since_epoch.count())) {}
  // The returned function shares ownership of the counter, so it sees later Advance calls and
  // stays usable after this FakeClock is gone.
  std::function<std::chrono::system_clock::time_point()> Fn() const {
    return [ns = ns_] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns->load()));
    };
  }
  // Whole seconds, fraction dropped: 1.5 s after the default start gives 1'700'000'001.
  int64_t Unix() const { return ns_->load() / 1'000'000'000; }
  void Advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

using TempDir = zel::testing::TempDir;

// Direct access to the database file, for inspecting and damaging stored values. Use it while
// no store has the file open.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open");
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // A missing row and an empty stored value both come back as an empty string.
  std::string Value(const std::string& bucket, const std::string& key) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM entries WHERE bucket = ?1 AND key = ?2", -1, &s,
                       nullptr);
    // Bound as blobs because SQLite never treats a blob as equal to text: only rows whose bucket
    // and key are stored as blobs match.
    sqlite3_bind_blob(s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW)
      out.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    sqlite3_finalize(s);
    return out;
  }
  void SetValue(const std::string& bucket, const std::string& key, const std::string& value) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "UPDATE entries SET value = ?3 WHERE bucket = ?1 AND key = ?2", -1,
                       &s, nullptr);
    sqlite3_bind_blob(s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    // An UPDATE that matches nothing still ends in SQLITE_DONE; only the change count shows that
    // the row was there.
    ASSERT_EQ(sqlite3_changes(db_), 1) << "no stored value " << bucket << "/" << key;
    sqlite3_finalize(s);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A store in a temp dir with a hand-moved clock; no sweeper unless a test asks for one.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { Reopen(); }

  StorageOptions Options() const {
    StorageOptions o;
    o.sweep_period = Duration::zero();
    o.now = clock_.Fn();
    return o;
  }
  void Reopen(StorageOptions options, std::vector<std::string> sweep = {"sessions", "tasks"}) {
    // The old store goes first, so two never have the file open at once. If the open then fails,
    // store_ stays null.
    store_.reset();
    auto s = SqliteStorage::Open(path_, std::move(sweep), std::move(options));
    if (!s) throw std::runtime_error("open: " + s.error().Text());
    store_ = std::move(*s);
  }
  void Reopen() { Reopen(Options()); }
  void CloseStore() { store_.reset(); }

  // Declaration order matters: path_ is built from dir_, and store_, declared last, is destroyed
  // before the directory it lives in.
  TempDir dir_;
  std::string path_ = dir_.File("storage.db");
  FakeClock clock_;
  std::unique_ptr<SqliteStorage> store_;
};

}  // namespace zel::storage::testing
