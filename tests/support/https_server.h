#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace zel::testing {

// An HTTPS server on 127.0.0.1 and a free port, serving with a test CA's server certificate.
// One handler answers every method and path. Handlers that wait must wait on Stopping(), which
// fires before the server shuts down.
class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpsServer(const TestCA& ca, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string BaseUrl() const;
  std::stop_token Stopping() const { return stopping_.get_token(); }
  // Requests answered or being answered so far.
  int Requests() const { return requests_.load(); }

 private:
  std::stop_source stopping_;
  httplib::SSLServer server_;
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 and a free port that accepts connections and never says a word:
// a peer that hangs after the connect.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::jthread thread_;
};

// A TLS server on 127.0.0.1 and a free port whose side of each exchange a test writes itself,
// as a hostile or broken server would behave: it takes the handshake with a server certificate,
// reads the request (head and Content-Length body), then runs the script. The script sends what
// it likes, one TLS record per Send, at the pace it likes; unless it calls CloseNotify the
// connection is then dropped without the TLS goodbye. Connections are served one at a time.
class TlsPeer {
 public:
  class Conn {
   public:
    const std::string& Request() const { return request_; }
    // One TLS record holding `bytes`; false once the client has gone.
    bool Send(std::string_view bytes);
    // The TLS goodbye (close_notify), then the close.
    void CloseNotify();
    // Waits `d`; false, at once, when the peer is being torn down.
    bool Pause(std::chrono::milliseconds d);

   private:
    friend class TlsPeer;
    SSL* ssl_ = nullptr;
    std::stop_token stopping_;
    std::string request_;
    bool closed_ = false;
  };
  using Script = std::function<void(Conn&)>;

  TlsPeer(const TestCA& ca, Script script);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int Port() const { return port_; }
  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Requests read so far (a connection whose handshake failed counts for nothing).
  int Requests() const { return requests_.load(); }

 private:
  void Serve(std::stop_token stop);

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// A port on 127.0.0.1 with nothing listening, reserved for this test program (FreeLoopbackPort):
// no other program starts listening on it while the test expects a refusal.
int RefusingPort();

}  // namespace zel::testing
