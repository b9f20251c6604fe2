#include "os/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace zel {

namespace fs = std::filesystem;

std::string GetLogDir() { return (fs::path("/var") / "log" / "zel" / "agent").string(); }
std::string GetConfigDir() { return (fs::path("/etc") / "zel" / "agent").string(); }

Result<bool> HasAdminPrivileges() { return ::geteuid() == 0; }

Result<std::string> GetExecutablePath() {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return Fail(fmt::format("не удалось получить путь к исполняемому файлу: {}", ec.message()));
  fs::path resolved = fs::canonical(link, ec);
  if (ec)
    return Fail(fmt::format("не удалось обработать путь к исполняемому файлу: {}", ec.message()));
  return resolved.string();
}

namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Creates `dir` with its missing parents, each one 0750 whatever the umask; folders that already
// exist keep their mode.
Status MakeDirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: not ours to change
      return Fail(fmt::format("mkdir {}: {}", it->string(), ErrnoText(errno)));
    }
    if (::chmod(it->c_str(), 0750) != 0)
      return Fail(fmt::format("chmod {}: {}", it->string(), ErrnoText(errno)));
  }
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", path, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", dir, ErrnoText(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(fmt::format("sync {}: {}", dir, ErrnoText(err)));
  return {};
}

// The file a path names: a symbolic link is followed, so the link itself stays in place and its
// target is the file replaced.
std::string ResolvedTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target.string();
}

}  // namespace

Result<bool> CheckOrCreateFile(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (auto made = MakeDirs(p.parent_path()); !made) return std::unexpected(made.error());
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return true;  // exists but cannot be examined
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", p.string(), std::strerror(errno)));
  ::close(fd);
  return false;
}

void KeepOwner(int fd, const struct stat& like) {
  if (::fchown(fd, like.st_uid, like.st_gid) != 0) {
    // Not root: the file keeps this process's owner.
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string target = ResolvedTarget(path);
  const std::string tmp = target + ".tmp";
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (!existed && errno != ENOENT)
    return Fail(fmt::format("stat {}: {}", target, ErrnoText(errno)));

  // A temporary file left by an interrupted save is ours to replace; O_EXCL then makes sure the
  // data goes into a fresh regular file, never through a link planted under that name.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("remove {}: {}", tmp, ErrnoText(errno)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  existed ? 0600 : mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, ErrnoText(errno)));
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (existed && S_ISREG(st.st_mode)) {
    // Owner first: a change of owner may clear set-id bits that the mode then puts back.
    KeepOwner(fd, st);
    if (::fchmod(fd, st.st_mode & 07777) != 0)
      return fail(Error(fmt::format("chmod {}: {}", tmp, ErrnoText(errno))));
  }
  if (auto written = WriteAll(fd, data, tmp); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(Error(fmt::format("sync {}: {}", tmp, ErrnoText(errno))));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Error(fmt::format("close {}: {}", tmp, ErrnoText(errno))));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(Error(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(errno))));
  // The rename itself is durable only once the folder is.
  std::string dir = fs::path(target).parent_path().string();
  return SyncDir(dir.empty() ? "." : dir);
}

Result<std::vector<int>> Atoi(const std::vector<std::string>& values) {
  std::vector<int> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    int n = 0;
    const char* begin = v.data();
    if (!v.empty() && v[0] == '+') ++begin;
    auto r = std::from_chars(begin, v.data() + v.size(), n);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() ||
        (begin != v.data() && (begin == v.data() + v.size() || *begin == '-')))
      return Fail(fmt::format("parsing \"{}\": {}", v,
                              r.ec == std::errc::result_out_of_range ? "value out of range"
                                                                     : "invalid syntax"));
    out.push_back(n);
  }
  return out;
}

}  // namespace zel
