#include "support/https_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/mosquitto.h"

namespace zel::testing {
namespace {

int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

HttpsServer::HttpsServer(const TestCA& ca, Handler handler)
    : server_(ca.serverCert.c_str(), ca.serverKey.c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("HTTPS server: certificate not usable");
  auto counted = [this, handler = std::move(handler)](const httplib::Request& req,
                                                      httplib::Response& res) {
    ++requests_;
    handler(req, res);
  };
  const std::string any = ".*";
  server_.Get(any, counted);
  server_.Post(any, counted);
  server_.Put(any, counted);
  server_.Delete(any, counted);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HTTPS server: bind failed");
  // Listening already: connections made before the thread runs wait in the backlog.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is ignored by a server that has not started its loop yet; never hand out one that
  // could not be stopped.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  stopping_.request_stop();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

SilentListener::SilentListener() {
  fd_ = ListenLoopback(port_);
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      ++accepted_;
    }
  });
}

SilentListener::~SilentListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

int RefusingPort() { return FreeLoopbackPort(); }

}  // namespace zel::testing
