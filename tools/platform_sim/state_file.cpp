/*
 * Holds the file handling that lets separate processes share a state folder: replacing a file
 * whole, reading one whole, and following one that grows. LineFollower remembers how many bytes it
 * has read and the unfinished tail, so its calls build on each other.
 */
#include "platform_sim/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zel::platform_sim {

Status WriteFileAtomically(const std::filesystem::path& file, std::string_view text, int mode) {
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within a filesystem. Its name is fixed, so writers of one file must take turns.
  const auto tmp = std::filesystem::path(file.string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("cannot write " + tmp.string());
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the new name does not come to stand for data not yet on
  // disk.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, file, ec);
  // On failure the old file stays as it was and only the temporary one goes.
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    return Fail("cannot write " + file.string());
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("cannot read " + file.string());
  std::stringstream s;
  // An empty file sets the fail bit of `s`, not of `in`, so it gives an empty string and no error.
  s << in.rdbuf();
  if (in.bad()) return Fail("cannot read " + file.string());
  return s.str();
}

std::vector<std::string> LineFollower::NewLines() {
  // A line this long is nobody's message; dropped rather than kept growing.
  constexpr size_t kMaxLine = size_t{4} << 20;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file_, ec);
  if (ec) return {};
  // The tail belongs to the old content, so it goes together with the offset.
  if (size < offset_) {
    offset_ = 0;
    partial_.clear();
  }
  if (size == offset_) return {};
  std::ifstream in(file_, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(static_cast<size_t>(size - offset_), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<size_t>(in.gcount()));
  // Counts the bytes really read, which may be fewer than the size promised. After "ab\ncd" the
  // call returns "ab" and keeps "cd"; once "ef\n" is appended, the next one returns "cdef".
  offset_ += chunk.size();
  partial_ += chunk;

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(partial_.substr(start, nl - start));
  partial_.erase(0, start);
  if (partial_.size() > kMaxLine) partial_.clear();
  return lines;
}

}  // namespace zel::platform_sim
