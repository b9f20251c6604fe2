/*
 * Provides loopback servers for testing clients against normal answers, silence and hand-written
 * TLS exchanges. Each one gets its port from the kernel and does its work on a background thread
 * that the constructor starts and the destructor joins. The two raw-socket servers poll in short
 * steps, so their threads notice a stop request without needing a new connection to wake them.
 */
#include "support/https_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/retry.h"
#include "support/mosquitto.h"

namespace zel::testing {
namespace {

// Binds but does not listen; the caller calls listen() and owns the descriptor. Port 0 lets the
// kernel choose, and getsockname reads the choice back into `port`.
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
  // Each registration copies `counted` and the handler inside it, so state the handler holds by
  // value is separate per method; share it by reference or pointer.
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
  // Comes before stop() and the join so that handlers waiting on Stopping() return; the join waits
  // for handlers still running.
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
      // Waits at most 20 ms at a time; a plain blocking accept would never see the stop request.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // Kept open until the destructor: closing it here would show the client an end of stream
      // instead of a hang.
      conns_.push_back(c);
      ++accepted_;
    }
  });
}

SilentListener::~SilentListener() {
  // The thread is joined before any descriptor is closed, so it can't poll a closed one, and
  // conns_ needs no lock by then.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

// Ignoring SIGPIPE applies to the whole process and is not undone by the destructor.
TlsPeer::TlsPeer(const TestCA& ca, Script script) : script_(std::move(script)) {
  // The peer writes on connections the client may have dropped.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, ca.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Also reached when SSL_CTX_new failed; freeing a null context does nothing.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("TLS peer: certificate not usable");
  }
  fd_ = ListenLoopback(port_);
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    // A constructor that throws gets no destructor call, so the context and socket are released by
    // hand.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("listen failed");
  }
  // Started last, since Serve uses the context, socket and script at once.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

TlsPeer::~TlsPeer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

// The stop token is checked only between connections, so teardown waits for the current script to
// return; long scripts should wait with Pause and leave when it gives false.
void TlsPeer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A client that goes quiet must not hold the peer's thread past its teardown for long.
    timeval limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    Conn conn;
    // Borrowed: Serve frees the SSL object once the script returns, so a script must not keep its
    // Conn.
    conn.ssl_ = ssl;
    conn.stopping_ = stop;
    bool ok = SSL_accept(ssl) == 1;
    size_t headEnd = std::string::npos;
    while (ok) {
      char buf[4096];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      conn.request_.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) headEnd = conn.request_.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      size_t length = 0;
      // 16 is the length of "Content-Length: ", and stoul stops at the line's end. The spelling
      // must match exactly and lie within the head; otherwise the body length counts as 0.
      if (auto at = conn.request_.find("Content-Length: "); at != std::string::npos && at < headEnd)
        length = std::stoul(conn.request_.substr(at + 16));
      // The 4 is the blank-line marker itself: with headEnd at 100 and a length of 20, reading
      // stops at 124 bytes.
      if (conn.request_.size() >= headEnd + 4 + length) break;
    }
    // A complete head is enough: if the client stops midway through the body, the script still
    // runs with what arrived. The count rises first, so a client that has a reply is already
    // counted.
    if (ok && headEnd != std::string::npos) {
      ++requests_;
      script_(conn);
    }
    // Without CloseNotify the connection ends as a crashed server's does: no TLS goodbye.
    SSL_free(ssl);
    ::close(c);
  }
}

// A TLS record carries at most 16384 bytes, so a 20000-byte call goes out as two records.
bool TlsPeer::Conn::Send(std::string_view bytes) {
  return !closed_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

// Sends close_notify without waiting for the client's. Later Sends return false, and the socket
// itself closes after the script returns.
void TlsPeer::Conn::CloseNotify() {
  if (closed_) return;
  closed_ = true;
  SSL_shutdown(ssl_);
}

bool TlsPeer::Conn::Pause(std::chrono::milliseconds d) { return SleepFor(stopping_, d); }

// The port's socket is bound but never listens, so a connect is refused at once.
int RefusingPort() { return FreeLoopbackPort(); }

}  // namespace zel::testing
