/*
 * Runs the agent's hooks as a service process and manages its systemd unit. Run blocks the
 * termination signals, starts the hooks, sleeps until SIGINT or SIGTERM arrives and then stops
 * them. Control is the other path: it writes or removes the unit file and has systemctl, run as a
 * child process, do the rest. The notices and the watchdog period are passed on from the
 * notification functions.
 */
#include "os/service_manager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "os/sd_notify.h"
#include "os/system.h"

extern char** environ;

namespace zel {
namespace {

namespace fs = std::filesystem;

// A variable set to an empty string counts as unset and gives the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Looks for the marker files first, then for known runtime names in the cgroup paths of process 1.
// A file that can't be opened yields no lines, so the answer is then false.
bool InContainer() {
  std::error_code ec;
  if (fs::exists("/.dockerenv", ec) || fs::exists("/run/.containerenv", ec)) return true;
  std::ifstream cgroup("/proc/1/cgroup");
  std::string line;
  while (std::getline(cgroup, line))
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos ||
        line.find("kubepods") != std::string::npos)
      return true;
  return false;
}

}  // namespace

ServiceManager::ServiceManager(ServiceConfig config, ServiceHooks& hooks)
    : config_(std::move(config)), hooks_(hooks) {}

// A parent with PID 1 is read as a start by the init system. Inside a container PID 1 says nothing
// of the kind, so there the answer is true whatever the parent.
bool ServiceManager::Interactive() { return ::getppid() != 1 || InContainer(); }

// New threads inherit the mask of the thread that creates them, so this has to run before others
// start. A thread with the signals unblocked could receive one and, by the default action, end the
// process without the hooks' Stop.
void ServiceManager::BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ServiceManager::NotifyReady() { NotifyServiceManager("READY=1"); }
void ServiceManager::NotifyStopping() { NotifyServiceManager("STOPPING=1"); }
void ServiceManager::NotifyWatchdog() { NotifyServiceManager("WATCHDOG=1"); }

// Half the interval leaves room for a late ping: WatchdogSec=60 gives 30 seconds. Zero stays zero,
// so "no watchdog" still shows.
Duration ServiceManager::WatchdogPeriod() { return ServiceWatchdogInterval() / 2; }

Status ServiceManager::Run() {
  // Comes before Start so that threads made by the hooks inherit the mask. A signal that arrives
  // during Start stays pending, and sigwait picks it up right after.
  BlockTerminationSignals();
  // A failed Start returns at once, without a call to Stop.
  if (auto st = hooks_.Start(Interactive()); !st) return st;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns an error number, with zero for a signal taken, so the loop repeats on failure.
  // Which of the two signals came makes no difference.
  while (sigwait(&set, &sig) != 0) {
  }
  return hooks_.Stop();
}

std::string ServiceManager::UnitPath() const {
  return (fs::path(EnvOr("ZELA_SYSTEMD_UNIT_DIR", "/etc/systemd/system")) /
          (config_.Name + ".service"))
      .string();
}

// The one unit text: `--service install` writes it with this executable's path, the Debian
// package ships it with /usr/bin/zel-agent.
//
// The sandbox keeps what the agent's work allows. Left out on purpose: PrivateDevices=,
// DeviceAllow= and ProtectClock= (which implies a device allow-list) would hide the serial ports
// the inventory probes, and a driver loaded later would stay outside any list; ProtectHome=yes
// would cover a separate /home partition, so its usage would read as that of /run; ProtectProc=
// and ProcSubset= would hide processes and /proc/meminfo; PrivateUsers=, PrivateNetwork= and
// IPAddressDeny= would cut the agent off from files it owns and from the platform.
std::string ServiceManager::UnitText(const std::string& executable) const {
  // Arguments by position: {0} is the description, {1} the executable's path, {2} the service
  // name, which also names the man page, the defaults file and the runtime directory. A literal
  // brace added to this text must be doubled, or fmt takes it for a placeholder.
  return fmt::format(
      "[Unit]\n"
      "Description={0}\n"
      "Documentation=man:{2}(8)\n"
      "ConditionFileIsExecutable={1}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={1}\n"
      "# No per-thread malloc caches: freed memory of every thread is reused by all.\n"
      "Environment=GLIBC_TUNABLES=glibc.malloc.tcache_count=0\n"
      "EnvironmentFile=-/etc/default/{2}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# Pinged at half this interval, and only after a request has gone through the bus and\n"
      "# both local servers have answered a call.\n"
      "WatchdogSec=60\n"
      "# Settings and store, and the log: created with these modes, writable in the sandbox.\n"
      "ConfigurationDirectory=zel/agent\n"
      "ConfigurationDirectoryMode=0750\n"
      "LogsDirectory=zel/agent\n"
      "LogsDirectoryMode=0750\n"
      "# The status file `{2} status` reads; it holds no secret.\n"
      "RuntimeDirectory={2}\n"
      "RuntimeDirectoryMode=0755\n"
      "UMask=0027\n"
      "# Descriptors to spare: the local servers' connection bounds take a few thousand at most.\n"
      "LimitNOFILE=65536\n"
      "# Above the local servers' memory bounds (320 MiB together) and the rest of the agent; a\n"
      "# flood that still gets past them ends in a restart, not in the device's swap.\n"
      "MemoryMax=512M\n"
      "TasksMax=512\n"
      "# Root with file access only: serial ports, and settings or logs another owner made.\n"
      "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=full\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=yes\n"
      "PrivateMounts=yes\n"
      "ProtectHostname=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      config_.Description, executable, config_.Name);
}

Status ServiceManager::systemctl(const std::vector<std::string>& args) const {
  std::string program = EnvOr("ZELA_SYSTEMCTL", "systemctl");
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawnp wants pointers to mutable characters, hence the copy. It is complete before the
  // first pointer is taken: growing the vector later could move the strings and leave argv
  // dangling. The list must end with a null pointer.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns its error number, whereas waitpid below reports through errno.
  if (rc != 0) return Fail(fmt::format("{}: {}", program, std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Fail(fmt::format("{}: {}", program, std::strerror(errno)));
  // Success means a normal exit with status 0. A child ended by a signal has no exit status and is
  // reported as -1; a refused reload reads like "systemctl daemon-reload" failed: exit status 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    return Fail(fmt::format("\"{}{}\" failed: exit status {}", program, joined,
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

Status ServiceManager::Control(const std::string& action) {
  const std::string unit = config_.Name + ".service";
  if (action == "start") return systemctl({"start", unit});
  if (action == "stop") return systemctl({"stop", unit});
  if (action == "restart") return systemctl({"restart", unit});
  if (action == "install") {
    std::string path = UnitPath();
    std::error_code ec;
    // An existing unit is never overwritten, so local edits survive; changing the text takes an
    // uninstall first.
    if (fs::exists(path, ec)) return Fail(fmt::format("Init already exists: {}", path));
    auto exe = GetExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    std::ofstream out(path, std::ios::trunc);
    out << UnitText(*exe);
    // Closing flushes the buffer, so the check after it also catches a write that fails only then,
    // on a full disk for instance.
    out.close();
    if (!out) return Fail(fmt::format("cannot write {}", path));
    // Set explicitly, so the mode doesn't depend on the umask of whoever runs the install.
    fs::permissions(path, fs::perms(0644), ec);
    // systemd has to reread its unit files to know the new one. Enabling then links it for the
    // next boot through WantedBy; it doesn't start the service now.
    if (auto st = systemctl({"daemon-reload"}); !st) return st;
    return systemctl({"enable", unit});
  }
  if (action == "uninstall") {
    std::string path = UnitPath();
    std::error_code ec;
    if (!fs::exists(path, ec)) return Fail(fmt::format("Init not installed: {}", path));
    // Disabling goes first, while the unit file with its [Install] section is still there to tell
    // which links to remove. It doesn't stop a running service.
    if (auto st = systemctl({"disable", unit}); !st) return st;
    fs::remove(path, ec);
    if (ec) return Fail(fmt::format("cannot remove {}: {}", path, ec.message()));
    // Makes systemd drop the removed unit's definition.
    return systemctl({"daemon-reload"});
  }
  return Fail(fmt::format("Unknown action {}", action));
}

}  // namespace zel
