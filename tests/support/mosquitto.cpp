#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zel::testing {

namespace {

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Mosquitto::Mosquitto(const TestCA& ca, const std::filesystem::path& dir)
    : Mosquitto(ca, dir, Options{}) {}

Mosquitto::Mosquitto(const TestCA& ca, const std::filesystem::path& dir, Options options)
    : ca_(ca), dir_(dir), options_(std::move(options)) {
  std::filesystem::create_directories(dir_);
  if (!options_.user.empty()) {
    Process passwd({"/usr/bin/mosquitto_passwd", "-b", "-c", (dir_ / "passwd").string(),
                    options_.user, options_.password},
                   {}, dir_);
    if (passwd.Wait(std::chrono::seconds(30)) != 0)
      throw std::runtime_error("mosquitto_passwd failed: " + passwd.Stderr());
  }
  // Another process may take the port between the pick and the bind: pick again.
  for (int attempt = 0; attempt < 10; ++attempt)
    if (start(FreeLoopbackPort())) return;
  throw std::runtime_error("mosquitto did not start: " + Log());
}

Mosquitto::~Mosquitto() { Stop(); }

void Mosquitto::Stop(int signal) {
  if (!process_) return;
  process_->Signal(signal);
  if (!process_->Wait(std::chrono::seconds(10))) process_->Signal(SIGKILL);
  (void)process_->Wait(std::chrono::seconds(10));
  earlierLog_ += process_->Stderr();
  process_.reset();
}

void Mosquitto::Restart() {
  Stop();
  // The port was the broker's a moment ago; another process may still take it in between.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (start(port_)) return;
    earlierLog_ += Process::ReadFile(dir_ / "stderr.txt");
    process_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mosquitto did not start again on port " + std::to_string(port_) + ": " +
                           Log());
}

std::string Mosquitto::Address() const { return "mqtts://127.0.0.1:" + std::to_string(port_); }

std::string Mosquitto::Log() const {
  return earlierLog_ + (process_ ? process_->Stderr() : std::string());
}

bool Mosquitto::start(int port) {
  auto conf = dir_ / "mosquitto.conf";
  {
    std::ofstream out(conf, std::ios::trunc);
    if (::geteuid() == 0) out << "user root\n";
    out << "per_listener_settings false\n"
        << (options_.persistence ? "persistence true\npersistence_location " + dir_.string() + "/\n"
                                 : std::string("persistence false\n"))
        << "log_dest stderr\n"
        << "log_type all\n"
        << "connection_messages true\n"
        << "log_timestamp false\n"
        << "listener " << port << " 127.0.0.1\n"
        << "cafile " << ca_.caFile.string() << "\n"
        << "certfile " << ca_.serverCert.string() << "\n"
        << "keyfile " << ca_.serverKey.string() << "\n";
    if (options_.user.empty()) {
      out << "allow_anonymous true\n";
    } else {
      out << "allow_anonymous false\n"
          << "password_file " << (dir_ / "passwd").string() << "\n";
    }
    out << options_.extraConfig << "\n";
  }
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf.string()},
      std::map<std::string, std::string>{}, dir_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (process_->Wait(std::chrono::milliseconds(0))) return false;  // exited: port taken?
    if (Log().find("Opening ipv4 listen socket on port " + std::to_string(port)) !=
            std::string::npos &&
        CanConnect(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process_->Signal(SIGKILL);
  return false;
}

}  // namespace zel::testing
