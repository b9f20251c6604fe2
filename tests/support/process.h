/*
 * Runs a program with posix_spawn, its output going to two files, and collects its exit status
 * once. The constructor does not throw when the spawn fails: the pid stays -1, and Signal and the
 * destructor then send nothing. Read the output after Wait has returned a status, since before
 * that the child may still be writing. A child without a collected status is killed and reaped by
 * the destructor.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zel::testing {

// A child process with its own environment additions and its output in files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          const std::filesystem::path& outDir, const std::filesystem::path& cwd = {})
      : out_(outDir / "stdout.txt"), err_(outDir / "stderr.txt") {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // An inherited variable is dropped when env names it too, so the child sees one value per
      // name: "PATH=/bin" is compared as "PATH".
      if (!env.contains(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // These arrays point into envStrings and argv, so both must be complete by now: a later
    // push_back could move the strings. posix_spawn finds the end of each array by its null
    // pointer.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order, so a relative outDir is resolved before the child changes its
    // directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // The child starts with default signal handling whatever the test runner blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(10));
    }
  }

  pid_t Pid() const { return pid_; }
  // Never with a pid of -1: that would signal every process of the user.
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // A reaped child cannot be waited for again, so later calls answer from the stored status.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      // Checked after waitpid, so even a limit of zero looks once.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace zel::testing
