#include "inventory/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace zel::inventory {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True once the program has ended. It is not reaped here: while it stays a zombie its id, which
// is also its process group's id, cannot be handed to another process before the group is
// killed.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    if (errno != EINTR) return true;  // nothing left to wait for
  return info.si_pid == pid;
}

enum class Outcome { kFinished, kTimedOut, kStopped, kFailed };

// Reads both pipes at once (a program that fills its standard error must not block while we
// wait on its standard output) until the program has closed them and ended, the time limit has
// passed or `wake_fd` signals the stop.
Outcome Supervise(pid_t pid, int pid_fd, int out_fd, int err_fd, int wake_fd, Duration limit,
                  std::string& out, std::string& err, std::optional<Error>& failure) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  pollfd fds[4] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {pid_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  bool ended = false;
  milliseconds tick(1);
  while (true) {
    bool closed = fds[0].fd < 0 && fds[1].fd < 0;
    if (closed && !ended && fds[3].fd < 0) ended = HasEnded(pid);
    if (closed && ended) return Outcome::kFinished;
    Duration left = limit - (steady_clock::now() - start);
    if (left <= Duration::zero()) return Outcome::kTimedOut;
    auto wait = ceil<milliseconds>(left);
    if (closed && fds[3].fd < 0) {
      // Without a process descriptor the end is looked for at growing intervals; output has
      // closed, so it is normally moments away.
      wait = std::min(wait, tick);
      tick = std::min(tick * 2, milliseconds(50));
    }
    int n = ::poll(fds, 4, static_cast<int>(std::min<milliseconds::rep>(wait.count(), INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Errno("poll", errno);
      return Outcome::kFailed;
    }
    if (fds[2].revents != 0) return Outcome::kStopped;
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      ended = true;
      fds[3].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) {
        failure = Errno("read", errno);
        return Outcome::kFailed;
      }
      if (r == 0) {
        fds[i].fd = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(r));
    }
  }
}

}  // namespace

const Error& ContextCanceled() {
  static const Error kErr("context canceled");
  return kErr;
}

Result<CommandOutput> RunProgram(const std::vector<std::string>& argv, const RunLimits& limits) {
  if (argv.empty()) return Fail("empty command");
  if (limits.stop.stop_requested()) return std::unexpected(ContextCanceled());
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe", errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe", errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return std::unexpected(Errno("eventfd", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  // The agent's threads block SIGTERM and SIGINT and it ignores some signals; a program would
  // inherit both and could then neither be stopped nor see a closed pipe the usual way. Its own
  // process group lets a kill reach whatever it started as well.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Errno(fmt::format("exec: \"{}\"", argv[0]), rc));
  out_w.Reset();
  err_w.Reset();
  Fd pid_fd{OpenPidFd(pid)};

  CommandOutput result;
  std::optional<Error> failure;
  Outcome outcome;
  {
    std::stop_callback wake_on_stop(limits.stop, [fd = wake.fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    outcome = Supervise(pid, pid_fd.fd, out_r.fd, err_r.fd, wake.fd, limits.time_limit, result.out,
                        result.err, failure);
  }
  if (outcome != Outcome::kFinished) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Errno("wait", errno));
  }
  switch (outcome) {
    case Outcome::kFinished: break;
    case Outcome::kTimedOut:
      return Fail(fmt::format("\"{}\" killed: still running after {}", argv[0],
                              FormatDuration(limits.time_limit)));
    case Outcome::kStopped: return std::unexpected(ContextCanceled());
    case Outcome::kFailed: return std::unexpected(*failure);
  }
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_status = 128 + WTERMSIG(status);
  return result;
}

CommandRunner ProgramRunner(std::stop_token stop, Duration time_limit) {
  return [stop = std::move(stop), time_limit](const std::vector<std::string>& argv) {
    return RunProgram(argv, RunLimits{stop, time_limit});
  };
}

Result<std::string> RunForOutput(const CommandRunner& run, const std::vector<std::string>& argv) {
  auto res = run(argv);
  if (!res) return std::unexpected(res.error());
  if (res->exit_status != 0) return Fail(fmt::format("exit status {}", res->exit_status));
  return std::move(res->out);
}

bool LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace zel::inventory
