#pragma once

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zel::testing {

// A TCP relay on 127.0.0.1 (port 0) in front of a broker, so a test can cut the link under a
// client (the broker sees the socket die without a DISCONNECT) or freeze it (bytes are held, the
// broker never answers). With target port 0 it only accepts and never answers anything.
class TcpRelay {
 public:
  explicit TcpRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TcpRelay() {
    thread_.request_stop();
    thread_.join();
    ::close(listen_);
    for (int fd : fds_) ::close(fd);
  }

  int Port() const { return port_; }
  std::string Address() const { return "mqtts://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  // Connections whose client side has closed its socket.
  int ClosedByClient() const { return closedByClient_.load(); }

  // Closes every open connection on both sides; new connections are still relayed.
  void Cut() {
    std::lock_guard lock(mu_);
    for (auto& p : pairs_) {
      ::shutdown(p.client, SHUT_RDWR);
      if (p.server >= 0) ::shutdown(p.server, SHUT_RDWR);
      p.done = true;
    }
  }
  // Holds all bytes in both directions while frozen.
  void Freeze(bool on) { frozen_ = on; }
  // At most `open` connections relayed at once (0: any number); one beyond is closed as soon as
  // it is accepted, as a broker at its connection limit does.
  void Limit(int open) { limit_ = open; }
  int Refused() const { return refused_.load(); }

 private:
  struct Pair {
    int client;
    int server;
    bool done = false;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> pfds{{listen_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (auto& p : pairs_) {
          if (p.done) continue;
          pfds.push_back({p.client, static_cast<short>(frozen_ ? 0 : POLLIN), 0});
          if (p.server >= 0) pfds.push_back({p.server, static_cast<short>(frozen_ ? 0 : POLLIN), 0});
        }
      }
      if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
      if (pfds[0].revents & POLLIN) accept();
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < pfds.size(); ++i) {
        if (!pfds[i].revents) continue;
        for (auto& p : pairs_)
          if (!p.done && (pfds[i].fd == p.client || pfds[i].fd == p.server)) pump(p, pfds[i].fd);
      }
    }
  }

  void accept() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (limit_ > 0) {
      std::lock_guard lock(mu_);
      // A client that closed one connection before opening the next (a session rebuilt) must
      // find the first one gone: what it sent before closing is relayed first.
      for (auto& p : pairs_) settle(p);
      if (std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& p) { return !p.done; }) >=
          limit_) {
        ++refused_;
        ::close(c);
        return;
      }
    }
    ++accepted_;
    int s = -1;
    if (target_ != 0) {
      s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        ::close(c);
        return;
      }
    }
    std::lock_guard lock(mu_);
    pairs_.push_back({c, s});
    fds_.push_back(c);
    if (s >= 0) fds_.push_back(s);
  }

  // mu_ held: relays what the client has sent so far, and notes its close.
  void settle(Pair& p) {
    while (!p.done) {
      pollfd fd{p.client, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || !fd.revents) return;
      pump(p, p.client);
    }
  }

  // mu_ held
  void pump(Pair& p, int from) {
    char buf[16384];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) {
      if (from == p.client) ++closedByClient_;
      p.done = true;
      ::shutdown(p.client, SHUT_RDWR);
      if (p.server >= 0) ::shutdown(p.server, SHUT_RDWR);
      return;
    }
    int to = from == p.client ? p.server : p.client;
    if (to < 0) return;  // a silent peer swallows everything
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, n - off);
      if (w <= 0) return;
      off += w;
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<int> limit_{0};
  std::atomic<int> refused_{0};
  std::mutex mu_;
  std::vector<Pair> pairs_;
  std::vector<int> fds_;
  std::jthread thread_;
};

}  // namespace zel::testing
