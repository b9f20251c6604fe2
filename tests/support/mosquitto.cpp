#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zel::testing {

namespace {

// One MQTT CONNECT over TLS to 127.0.0.1:port, the broker's certificate checked against `caFile`:
// true once a CONNACK comes back, whatever its code (a broker with a password file refuses the
// anonymous probe, and that answer is as good as a welcome). Mosquitto logs its listen socket
// before it binds it, and a socket that merely accepts may be another program's; only our own
// broker, serving, answers this.
bool AnswersMqtt(int port, const std::filesystem::path& caFile) {
  // A broker that refuses the probe closes the connection, and a write after that raises SIGPIPE,
  // which would end the test program: held back for this thread while the probe runs, and taken
  // if one came.
  struct SigpipeHeld {
    sigset_t pipe{}, old{};
    bool pendingBefore = false;
    SigpipeHeld() {
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigset_t pending;
      sigpending(&pending);
      pendingBefore = sigismember(&pending, SIGPIPE) == 1;
      pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    ~SigpipeHeld() {
      sigset_t pending;
      sigpending(&pending);
      if (!pendingBefore && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{};
        (void)sigtimedwait(&pipe, nullptr, &none);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  bool answered = false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  if (ctx && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
  }
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // CONNECT, MQTT 3.1.1, clean session, keep-alive 10 s, a client id of its own.
    const std::string id = "zel-test-probe-" + std::to_string(::getpid());
    std::string body("\x00\x04MQTT\x04\x02\x00\x0a", 10);
    body += static_cast<char>(id.size() >> 8);
    body += static_cast<char>(id.size() & 0xff);
    body += id;
    std::string packet = "\x10";
    packet += static_cast<char>(body.size());  // below 128: one length byte
    packet += body;
    unsigned char connack[4] = {};
    int got = 0;
    if (SSL_write(ssl, packet.data(), static_cast<int>(packet.size())) ==
        static_cast<int>(packet.size())) {
      while (got < 4) {
        const int n = SSL_read(ssl, connack + got, 4 - got);
        if (n <= 0) break;
        got += n;
      }
    }
    answered = got == 4 && connack[0] == 0x20 && connack[1] == 0x02;
    if (answered && connack[3] == 0) {  // accepted; a refused one is closed by the broker
      const char disconnect[2] = {'\xe0', '\x00'};
      (void)SSL_write(ssl, disconnect, 2);
    }
    (void)SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  return answered;
}

}  // namespace

int FreeLoopbackPort() {
  // Held for the rest of the program: bound, never listening, with the address-reuse setting that
  // mosquitto and gRPC also set on their listeners. The kernel then hands the port to no other
  // bind to port 0 and to no outgoing connection, and a bind to it without that setting fails,
  // while a child that binds it with the setting (the broker, the agent) still can, again after
  // a restart.
  static std::mutex mu;
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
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
  // The port is reserved, yet a program binding with address reuse may still take it first:
  // then pick another.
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
  // Its clients come back to this port only: should another program have taken it meanwhile
  // (one that binds with address reuse; the port is reserved against the others), wait for it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (start(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A run that did not come up goes, its words kept in the log.
  auto failed = [&] {
    process_->Signal(SIGKILL);
    (void)process_->Wait(std::chrono::seconds(10));
    earlierLog_ += process_->Stderr();
    process_.reset();
    return false;
  };
  while (std::chrono::steady_clock::now() < until) {
    // Exited: most likely the port was taken ("Address already in use").
    if (process_->Wait(std::chrono::milliseconds(0))) return failed();
    const std::string log = process_->Stderr();
    if (log.find("Address already in use") != std::string::npos) return failed();
    // Asked again after the probe: an answer from a broker that then died was not this one's.
    if (log.find("Opening ipv4 listen socket on port " + std::to_string(port)) !=
            std::string::npos &&
        AnswersMqtt(port, ca_.caFile) && !process_->Wait(std::chrono::milliseconds(0))) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return failed();
}

}  // namespace zel::testing
