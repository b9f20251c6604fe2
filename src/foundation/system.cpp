/*
 * Gives the agent its fixed folders and the few system services it needs on Linux: the root check,
 * the path of the running binary, file creation and strict number parsing. The functions keep no
 * state and can be called in any order. Creating a file first builds its missing parent folders.
 */
#include "foundation/system.h"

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
  // Fails when the binary's file has been removed or replaced while running, since Linux then adds
  // " (deleted)" to the link's target.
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
  // Collects missing folders from the deepest up, stopping at the first that exists or cannot be
  // examined. A relative path ends at the empty parent; the root is its own parent, hence the
  // extra break.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Backwards, so parents come first: with only /a present, /a/b/c makes /a/b, then /a/b/c.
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

}  // namespace

// True when the file was already there, false when this call created it, empty.
Result<bool> CheckOrCreateFile(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (auto made = MakeDirs(p.parent_path()); !made) return std::unexpected(made.error());
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return true;  // exists but cannot be examined
  // O_EXCL makes the call fail if the file appeared since the stat, so false is returned only for
  // a file made here.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", p.string(), std::strerror(errno)));
  ::close(fd);
  return false;
}

Result<std::vector<int>> Atoi(const std::vector<std::string>& values) {
  std::vector<int> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    int n = 0;
    const char* begin = v.data();
    // from_chars takes a minus but no plus, so the plus is skipped by hand: "+7" gives 7. The test
    // below then refuses "+" and "+-5", and also "12x", where parsing stops before the end. One
    // bad value fails the whole list.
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
