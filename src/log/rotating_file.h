#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>

#include "foundation/error.h"
#include "log/log_output.h"
#include "foundation/mutex.h"

namespace zel {

// A log file limited in size. The file is opened (or created, with its directory) on the first
// write; a write that would make it larger than the limit first moves it aside to
// <base>-<UTC time>.<ext> (zela-2025-12-05T08-42-22.123.log) and starts a new one. Moved files
// are compressed to .gz and deleted beyond the count or age limit by a background thread, so a
// writer never waits for that work. That work outlives the writer: a writer replaced or closed
// right after a rotation (the logger rebuilds its output at every setting) leaves the file it
// moved aside to be compressed all the same, by one thread that serves every writer.
class RotatingFile : public LogOutput {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::string filename;
    int64_t max_bytes = 50 * 1024 * 1024;
    std::chrono::hours max_age{0};  // 0: moved files are kept whatever their age
    int max_backups = 0;            // 0: moved files are kept whatever their number
    bool compress = false;
    Clock now = [] { return std::chrono::system_clock::now(); };
  };

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(std::string_view line) override;
  // Closes the file; the next write opens it again.
  Status Close() override;
  // Moves the current file aside now and starts a new one.
  Status Rotate();
  // Waits until the compression and pruning asked for so far are done.
  void WaitForMaintenance();

 private:
  Status OpenExistingOrNew(int64_t write_len) ZEL_REQUIRES(mu_);
  // Moves the file aside when there is one, then creates it anew.
  Status OpenNew() ZEL_REQUIRES(mu_);
  // Opens the file for appending, creating it with `mode` (and `owner`'s owner) when missing.
  Status Create(mode_t mode, const struct stat* owner) ZEL_REQUIRES(mu_);
  Status RotateLocked() ZEL_REQUIRES(mu_);
  Status CloseLocked() ZEL_REQUIRES(mu_);
  void RequestMaintenance();
  // The one thread of the process that compresses and prunes, for every writer in turn.
  static void MaintenanceLoop();

  // Lock order: mu_ → the maintenance queue's lock (a rotation asks for a pass).
  const Options options_;
  Mutex mu_;
  int fd_ ZEL_GUARDED_BY(mu_) = -1;
  int64_t size_ ZEL_GUARDED_BY(mu_) = 0;
  // This writer's last request. Guarded by the maintenance queue's lock, which lives in the
  // source file, out of the analysis' sight from here.
  uint64_t maintRequested_ = 0;
};

// Waits up to `limit` until the compression and pruning asked for by every writer of this
// process, gone ones included, are done; false when some are still running. The logger waits
// here as it ends, so the files it moved aside last are not left uncompressed.
bool WaitForLogMaintenance(std::chrono::milliseconds limit);

// <dir>/<base>-2025-12-05T08-42-22.123<ext>: the name a file gets when it is moved aside at `t`.
std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point t);

// The time encoded in a moved-aside file's name (with or without ".gz"), or nullopt when
// `name` is not one of `filename`'s moved-aside files.
std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view filename,
                                                                std::string_view name);

}  // namespace zel
