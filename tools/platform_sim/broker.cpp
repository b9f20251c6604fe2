#include "platform_sim/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace zel::platform_sim {
namespace {

// A free TCP port on `host`: bound, read back, released.
Result<int> FreePort(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &res) != 0)
    return Fail(fmt::format("broker host \"{}\" is not an IP address", host));
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = -1;
  if (fd >= 0 && ::bind(fd, res->ai_addr, res->ai_addrlen) == 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(res);
  if (port <= 0) return Fail(fmt::format("no free port on {}", host));
  return port;
}

bool Accepts(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(res);
  return ok;
}

constexpr std::string_view kPortTaken = "the port is in use";

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::filesystem::path candidate =
        std::filesystem::path(path.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

Broker::~Broker() { Stop(); }

Status Broker::Start(const Settings& settings, const CertificateFiles& certs) {
  const std::string program = FindProgram(settings.program);
  if (program.empty()) return Fail(fmt::format("\"{}\" not found", settings.program));
  // A port picked free is only free until someone else takes it: another one is picked then.
  constexpr int kPickAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = settings.port;
    if (port_ == 0) {
      auto free = FreePort(settings.host);
      if (!free) return Fail(free.error());
      port_ = *free;
    }
    auto started = StartOnce(program, settings, certs);
    if (started || started.error().Text() != kPortTaken) return started;
    if (settings.port != 0 || attempt == kPickAttempts)
      return Fail(fmt::format("mosquitto could not listen on {}:{}: the port is in use",
                              settings.host, port_));
  }
}

Status Broker::StartOnce(const std::string& program, const Settings& settings,
                         const CertificateFiles& certs) {
  const auto conf = settings.stateDir / "mosquitto.conf";
  const auto log = settings.stateDir / "mosquitto.log";
  {
    std::ofstream out(conf, std::ios::trunc);
    out << "# Written by zel-platform-sim on every start.\n"
        << "per_listener_settings false\n"
        // Sessions and the messages queued in them outlive a restart of the simulator, as they
        // outlive one of a production broker: a request sent to an agent between two windows
        // is still there when the simulator comes back.
        << "persistence true\n"
        << "persistence_location " << (settings.stateDir / "").string() << "\n"
        << "autosave_interval 5\n"
        << "log_dest file " << log.string() << "\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        << "connection_messages true\n"
        // Agents log in with their identity and token; this stand-in takes any login, which is
        // why the listener stays on the address the simulator was told to use (loopback).
        << "allow_anonymous true\n"
        << "listener " << port_ << " " << settings.host << "\n"
        << "cafile " << certs.caCert.string() << "\n"
        << "certfile " << certs.serverCert.string() << "\n"
        << "keyfile " << certs.serverKey.string() << "\n"
        << "tls_version tlsv1.2\n";
    // As root mosquitto would switch to its own user, which cannot read our 0600 key.
    if (::geteuid() == 0) out << "user root\n";
    if (!out) return Fail("cannot write " + conf.string());
  }
  // The log is kept across starts: only what this start adds is read.
  std::error_code ec;
  const auto logFrom = std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;

  std::vector<std::string> argv = {program, "-c", conf.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const auto out = (settings.stateDir / "mosquitto.out").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The simulator blocks its stop signals to take them synchronously; the broker must not
  // inherit that, or it never ends on SIGTERM and is killed without closing its sessions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return Fail(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }

  // Mosquitto says "Opening ... listen socket on port N." before it binds, and "mosquitto
  // version ... running" once every listener is open; a port that accepts may be another
  // process's, so both the line and the port are waited for.
  auto said = [&] {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(logFrom));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream err(out, std::ios::binary);
    text.append((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    return text;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (said().find(" running\n") == std::string::npos || !Accepts(settings.host, port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (said().find("Address already in use") != std::string::npos) return Fail(std::string(kPortTaken));
      return Fail(fmt::format("mosquitto exited at start; see {} and {}", log.string(), out));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return Fail("mosquitto did not open its port within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

void Broker::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace zel::platform_sim
