/*
 * Checks the agent's side of the service manager protocol against real sockets and environment
 * variables, with no service manager running. A scoped guard sets the variable that the code under
 * test reads, and a datagram listener in the same process stands in for the receiving end. The
 * notification tests send first and read afterwards, which works on one thread because the kernel
 * queues datagrams on the bound socket. The table-driven tests walk through unusable socket names
 * and watchdog settings, setting the environment afresh for each row.
 */
#include "os/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "os/service_manager.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change below, since setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive the scope;
  // the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The service manager's end: a datagram socket bound to `name` (a path, or "@name").
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // There is no length check: the name must be non-empty and fit in sun_path, which is 108 bytes
    // on Linux.
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length covers exactly the name's bytes, because in an abstract address trailing zeros
    // would count as part of the name. "@ab" binds the three bytes NUL, a, b.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // Bounds recv, so a notice that never arrives makes Next() return "<nothing>" after 5 seconds
    // instead of hanging the test.
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifyListener() { ::close(fd_); }
  bool Bound() const { return bound_; }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyServiceManager, NoticesArriveAsDatagramsOnAPathOrAnAbstractSocket) {
  testing::TempDir dir;
  const std::string names[] = {dir.File("notify"),
                               "@zel-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    ASSERT_TRUE(listener.Bound());
    ScopedEnv env("NOTIFY_SOCKET", name);
    ServiceManager::NotifyReady();
    ServiceManager::NotifyWatchdog();
    ServiceManager::NotifyStopping();
    EXPECT_EQ(listener.Next(), "READY=1");
    EXPECT_EQ(listener.Next(), "WATCHDOG=1");
    EXPECT_EQ(listener.Next(), "STOPPING=1");
  }
}

TEST(NotifyServiceManager, NothingIsSentWithoutAUsableSocket) {
  testing::TempDir dir;
  const struct {
    const char* name;
    std::optional<std::string> socket;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", "notify"},
      {"other socket kind", "vsock:2:9999"},
      {"nobody listening", dir.File("absent")},
      {"path longer than an address holds", "/" + std::string(200, 'x')},
      {"abstract name longer than an address holds", "@" + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NOTIFY_SOCKET", c.socket);
    EXPECT_FALSE(NotifyServiceManager("READY=1")) << c.name;
  }
}

TEST(ServiceWatchdogInterval, ReadsTheIntervalSetForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* name;
    std::optional<std::string> usec, pid;
    Duration want;
  } cases[] = {
      {"no watchdog", std::nullopt, std::nullopt, Duration::zero()},
      {"for this process", "60000000", self, 60s},
      {"no process named", "60000000", std::nullopt, 60s},
      {"empty process", "60000000", "", 60s},
      {"for another process", "60000000", std::to_string(::getpid() + 1), Duration::zero()},
      {"process not a number", "60000000", "init", Duration::zero()},
      {"zero", "0", self, Duration::zero()},
      {"negative", "-5", self, Duration::zero()},
      {"trailing text", "60s", self, Duration::zero()},
      {"empty", "", self, Duration::zero()},
      {"beyond a year", "18446744073709551615", self, std::chrono::hours(24 * 365)},
  };
  for (const auto& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(ServiceWatchdogInterval(), c.want) << c.name;
    // The period is half the interval: 60000000 microseconds give 60 s and so 30 s, while the
    // largest 64-bit value is capped at 8760 hours and gives 4380.
    EXPECT_EQ(ServiceManager::WatchdogPeriod(), c.want / 2) << c.name;
  }
}

}  // namespace
}  // namespace zel
