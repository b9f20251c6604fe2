/*
 * Speaks to the service manager through what it left in the environment: a datagram to its socket
 * for each notice, and a watchdog interval read from text. The two public functions are
 * independent and keep nothing between calls; the environment is read anew each time and the
 * socket lives for one send.
 */
#include "os/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zel {
namespace {

// Succeeds only if the number spans the whole text: "60s" stops at the "s" and fails, as do an
// empty text, a leading space and an overflowing value.
template <typename T>
bool ParseWhole(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return false;
  const std::string_view path(env);
  if (path.size() < 2 || (path[0] != '/' && path[0] != '@')) return false;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A filesystem path keeps a terminating NUL inside sun_path; an abstract name is its exact bytes.
  if (path.size() >= sizeof(addr.sun_path) + (path[0] == '@' ? 1 : 0)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length counts the name without a trailing NUL. For "@foo" it covers four bytes, NUL then
  // "foo"; in an abstract name extra zero bytes would be part of the name and reach a different
  // socket.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

Duration ServiceWatchdogInterval() {
  const char* usecText = std::getenv("WATCHDOG_USEC");
  if (usecText == nullptr) return Duration::zero();
  // A service's child inherits the variables; only the process systemd watches may ping.
  if (const char* pidText = std::getenv("WATCHDOG_PID"); pidText != nullptr && *pidText) {
    pid_t pid = 0;
    if (!ParseWhole(std::string_view(pidText), pid) || pid != ::getpid()) return Duration::zero();
  }
  uint64_t usec = 0;
  if (!ParseWhole(std::string_view(usecText), usec) || usec == 0) return Duration::zero();
  constexpr uint64_t kYear = uint64_t{365} * 24 * 3600 * 1000 * 1000;
  // The cap is applied while the value is still unsigned; a huge one would otherwise not fit the
  // signed count of microseconds.
  return std::chrono::microseconds(std::min(usec, kYear));
}

}  // namespace zel
