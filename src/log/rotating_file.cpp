#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "log/fault.h"
#include "os/system.h"
#include "foundation/timestamp.h"

namespace zel {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr int kMaintenanceNice = 10;
constexpr std::string_view kTimeLayout = "0000-00-00T00-00-00.000";  // digits and separators

std::string ErrnoText(int err) { return std::system_category().message(err); }

struct NameParts {
  std::string dir;     // with its trailing slash, empty for a bare name
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // from the last dot of the base name, dot included
};

NameParts SplitName(std::string_view filename) {
  NameParts p;
  size_t slash = filename.rfind('/');
  std::string_view base = filename;
  if (slash != std::string_view::npos) {
    p.dir = std::string(filename.substr(0, slash + 1));
    base = filename.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    p.ext = std::string(base.substr(dot));
    base = base.substr(0, dot);
  }
  p.prefix = std::string(base) + "-";
  return p;
}

std::string DirOf(std::string_view filename) {
  size_t slash = filename.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(filename.substr(0, slash));
}

// mkdir -p with mode 0755.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: {}", dir, ErrnoText(ENOTDIR)));
  }
  if (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(fmt::format("mkdir {}: {}", dir, ErrnoText(errno)));
  return {};
}

Status WriteAll(int fd, std::string_view data, int64_t& written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write: {}", ErrnoText(errno)));
    }
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Compresses src into dst and removes src; src that is already gone (compressed by another
// writer of the same file) is fine.
Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return {};
    return Fail(fmt::format("failed to open log file: {}", ErrnoText(errno)));
  }
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(fmt::format("failed to open compressed log file: {}", ErrnoText(err)));
  }
  KeepOwner(out, st);
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Fail("failed to compress log file: out of memory");
  }
  std::string failure;
  std::vector<char> buf(64 * 1024);
  while (failure.empty()) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = ErrnoText(errno);
    if (n <= 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) failure = "write failed";
  }
  if (::gzclose(gz) != Z_OK && failure.empty()) failure = "write failed";
  ::close(in);
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    return Fail("failed to compress log file: " + failure);
  }
  if (::unlink(src.c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("failed to delete log file: {}", ErrnoText(errno)));
  return {};
}

// The compression and pruning of every log file of the process, done by one thread in turn.
// Passes are asked for by file name and run with the options of the writer that asked last: a
// writer replaced or gone leaves its request to be served all the same, requests made while a
// pass waits are served by that one pass, and two writers of the same file (the logger replaces
// its output while lines are still being written) never compress or delete the same file
// together. Never destroyed: the thread may still be in a pass while the process ends.
struct MaintenanceQueue {
  struct File {
    RotatingFile::Options options;
    uint64_t requested = 0;  // the newest request's number
    uint64_t done = 0;       // requests up to this number are served
  };
  Mutex mu;
  std::condition_variable_any cv;
  uint64_t last ZEL_GUARDED_BY(mu) = 0;                  // numbers requests across files
  std::map<std::string, File> files ZEL_GUARDED_BY(mu);  // with a pass to make, by file name
  bool started ZEL_GUARDED_BY(mu) = false;
};

MaintenanceQueue& Queue() {
  static auto* queue = new MaintenanceQueue;
  return *queue;
}

// Files moved aside before this time are too old to keep; nullopt when there is no age limit:
// none was set, or it reaches back beyond the clock's earliest time.
std::optional<std::chrono::system_clock::time_point> AgeCutoff(
    std::chrono::system_clock::time_point now, std::chrono::hours max_age) {
  using namespace std::chrono;
  if (max_age.count() <= 0) return std::nullopt;
  // In whole hours nothing here can overflow; the limit itself may not fit the clock's
  // nanoseconds even when the time it points back to does.
  auto since = duration_cast<hours>(now.time_since_epoch());
  auto earliest = duration_cast<hours>(system_clock::duration::min());  // rounded towards 0
  if (max_age >= since - earliest) return std::nullopt;
  return system_clock::time_point(since - max_age) + (now.time_since_epoch() - since);
}

struct Backup {
  std::string name;
  std::chrono::system_clock::time_point time;
};

// Moved-aside files of `filename`, newest first.
std::vector<Backup> ListBackups(const std::string& filename) {
  std::vector<Backup> out;
  DIR* d = ::opendir(DirOf(filename).c_str());
  if (d == nullptr) return out;
  std::string dir = DirOf(filename) + "/";
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    if (::lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto t = BackupTime(filename, name)) out.push_back({std::move(name), *t});
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return out;
}

}  // namespace

std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(ms);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  NameParts p = SplitName(filename);
  return fmt::format("{}{}{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.dir, p.prefix,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (ms - secs).count(), p.ext);
}

std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view filename,
                                                                std::string_view name) {
  NameParts p = SplitName(filename);
  if (name.ends_with(kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
  if (!name.starts_with(p.prefix) || !name.ends_with(p.ext) ||
      name.size() != p.prefix.size() + kTimeLayout.size() + p.ext.size())
    return std::nullopt;
  std::string_view ts = name.substr(p.prefix.size(), kTimeLayout.size());
  int v[7] = {};  // year, month, day, hour, minute, second, millisecond
  size_t field = 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    char want = kTimeLayout[i];
    bool digit = want == '0';
    if (digit) {
      if (ts[i] < '0' || ts[i] > '9') return std::nullopt;
      v[field] = v[field] * 10 + (ts[i] - '0');
    } else {
      if (ts[i] != want) return std::nullopt;
      ++field;
    }
  }
  // Checked and counted here rather than with timegm, whose time_t has 32 bits on 32-bit ARM.
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[3] > 23 || v[4] > 59 || v[5] > 59)
    return std::nullopt;
  const int64_t days =
      DaysFromCivil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]));
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  if (static_cast<int>(month) != v[1] || static_cast<int>(day) != v[2]) return std::nullopt;
  const int64_t secs = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
  // A date the clock cannot hold (before 1678 or after 2261) is no name this writer gave; it
  // would wrap around and could look ancient to the pruning.
  using std::chrono::system_clock;
  constexpr int64_t kClockSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  if (secs <= -kClockSeconds || secs >= kClockSeconds) return std::nullopt;
  return system_clock::time_point(std::chrono::seconds(secs)) + std::chrono::milliseconds(v[6]);
}

bool WaitForLogMaintenance(std::chrono::milliseconds limit) {
  MaintenanceQueue& q = Queue();
  UniqueLock lock(q.mu);
  return q.cv.wait_for(lock, limit, [&]() ZEL_REQUIRES(q.mu) { return q.files.empty(); });
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  MutexLock lock(mu_);
  (void)CloseLocked();
}

Status RotatingFile::Write(std::string_view line) {
  MutexLock lock(mu_);
  auto len = static_cast<int64_t>(line.size());
  if (len > options_.max_bytes)
    return Fail(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_bytes));
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(len); !opened) return opened;
  }
  if (size_ + len > options_.max_bytes) {
    if (auto rotated = RotateLocked(); !rotated) return rotated;
  }
  return WriteAll(fd_, line, size_);
}

Status RotatingFile::Close() {
  MutexLock lock(mu_);
  return CloseLocked();
}

Status RotatingFile::Rotate() {
  MutexLock lock(mu_);
  return RotateLocked();
}

Status RotatingFile::CloseLocked() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(fmt::format("close {}: {}", options_.filename, ErrnoText(errno)));
  return {};
}

Status RotatingFile::RotateLocked() {
  if (auto closed = CloseLocked(); !closed) return closed;
  if (auto opened = OpenNew(); !opened) return opened;
  RequestMaintenance();
  return {};
}

Status RotatingFile::OpenExistingOrNew(int64_t write_len) {
  // Files left from an earlier run (or an earlier writer) are tidied as soon as logging starts.
  RequestMaintenance();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return Create(0600, nullptr);
    return Fail(fmt::format("error getting log file info: {}", ErrnoText(errno)));
  }
  if (st.st_size + write_len > options_.max_bytes) return RotateLocked();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status RotatingFile::OpenNew() {
  const std::string& name = options_.filename;
  struct stat st {};
  bool existed = ::stat(name.c_str(), &st) == 0;
  if (existed) {
    std::string moved = BackupName(name, options_.now());
    if (::rename(name.c_str(), moved.c_str()) != 0)
      return Fail(fmt::format("can't rename log file: {}", ErrnoText(errno)));
  }
  return Create(existed ? st.st_mode & 07777 : 0600, existed ? &st : nullptr);
}

Status RotatingFile::Create(mode_t mode, const struct stat* owner) {
  if (auto made = MakeDirs(DirOf(options_.filename)); !made)
    return Fail(Error::Wrap("can't make directories for new logfile: ", made.error()));
  const std::string& name = options_.filename;
  // Never truncated: another writer of the same file (an output this one replaced, finishing its
  // last lines) may have made it a moment ago, and its lines stay. O_APPEND keeps both whole.
  int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0)
    return Fail(fmt::format("can't open new logfile: open {}: {}", name, ErrnoText(errno)));
  struct stat now {};
  size_ = ::fstat(fd, &now) == 0 ? now.st_size : 0;
  if (owner) KeepOwner(fd, *owner);
  fd_ = fd;
  return {};
}

void RotatingFile::RequestMaintenance() {
  if (options_.max_backups <= 0 && options_.max_age.count() <= 0 && !options_.compress) return;
  MaintenanceQueue& q = Queue();
  {
    MutexLock lock(q.mu);
    auto& file = q.files[options_.filename];
    file.options = options_;
    file.requested = ++q.last;
    maintRequested_ = file.requested;
    if (!q.started) {
      q.started = true;
      std::thread(MaintenanceLoop).detach();
    }
  }
  q.cv.notify_all();
}

void RotatingFile::WaitForMaintenance() {
  MaintenanceQueue& q = Queue();
  UniqueLock lock(q.mu);
  const uint64_t target = maintRequested_;
  q.cv.wait(lock, [&]() ZEL_REQUIRES(q.mu) {
    auto it = q.files.find(options_.filename);
    return it == q.files.end() || it->second.done >= target;
  });
}

namespace {

void MaintainOnce(const RotatingFile::Options& options);

}  // namespace

void RotatingFile::MaintenanceLoop() {
  // Compressing tens of megabytes is housekeeping: it yields the CPU to the agent's own work
  // (on Linux a thread id here sets the niceness of this thread alone).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kMaintenanceNice);
  MaintenanceQueue& q = Queue();
  UniqueLock lock(q.mu);
  while (true) {
    q.cv.wait(lock, [&]() ZEL_REQUIRES(q.mu) {
      return std::any_of(q.files.begin(), q.files.end(),
                         [](const auto& f) { return f.second.requested > f.second.done; });
    });
    auto it = std::find_if(q.files.begin(), q.files.end(),
                           [](const auto& f) { return f.second.requested > f.second.done; });
    const std::string name = it->first;
    const Options options = it->second.options;
    const uint64_t target = it->second.requested;  // requests made meanwhile: the next pass
    lock.unlock();
    {
      // A fault in a pass (a failing clock, memory running out) is reported in the log file
      // itself and ends only that pass: logging goes on and the next rotation tries again. The
      // report goes through a plain writer of the file: the one that asked may be gone.
      Options plain;
      plain.filename = options.filename;
      plain.max_bytes = options.max_bytes;
      const Logger fault_log({Logger::WithOutput(std::make_shared<RotatingFile>(plain))});
      RunGuarded(fault_log, /*fatal=*/false, [&] { MaintainOnce(options); });
    }
    lock.lock();
    auto& file = q.files[name];
    file.done = target;
    if (file.requested == file.done) q.files.erase(name);
    q.cv.notify_all();
  }
}

namespace {

void MaintainOnce(const RotatingFile::Options& options) {
  std::vector<Backup> files = ListBackups(options.filename);
  std::vector<Backup> remove;
  auto strip = [](std::string_view n) {
    return std::string(n.ends_with(kCompressSuffix) ? n.substr(0, n.size() - kCompressSuffix.size())
                                                    : n);
  };
  if (options.max_backups > 0) {
    // A file and its compressed copy (while compression runs) count as one.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      kept.insert(strip(f.name));
      if (static_cast<int>(kept.size()) > options.max_backups)
        remove.push_back(std::move(f));
      else
        remaining.push_back(std::move(f));
    }
    files = std::move(remaining);
  }
  if (auto cutoff = AgeCutoff(options.now(), options.max_age)) {
    std::vector<Backup> remaining;
    for (auto& f : files) (f.time < *cutoff ? remove : remaining).push_back(std::move(f));
    files = std::move(remaining);
  }
  std::string dir = DirOf(options.filename) + "/";
  for (const auto& f : remove) ::unlink((dir + f.name).c_str());
  if (!options.compress) return;
  for (const auto& f : files) {
    if (f.name.ends_with(kCompressSuffix)) continue;
    std::string path = dir + f.name;
    // A failure leaves the file as it was; the next pass tries it again.
    (void)CompressFile(path, path + std::string(kCompressSuffix));
  }
}

}  // namespace

}  // namespace zel
