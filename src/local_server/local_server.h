#pragma once

// What the agent's two local gRPC servers (applications, updater) share: how they are built and
// bounded, their listen loop, their stop, and the set of open streams that the stop ends.
//
//   OpenStreams streams;
//   LocalServer server({.name = "zel-app-server", .host = host, .port = port}, log);
//   auto served = server.Serve(stop, {&serviceA, &serviceB},
//       [&](int port) { log.Info().Msgf("... {}", port); },   // listening
//       [&] { streams.CancelAll(); });                           // stopping

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "foundation/retry.h"

namespace zel::local_server {

using namespace std::chrono_literals;

// No message larger than this is taken: gRPC refuses it with RESOURCE_EXHAUSTED.
inline constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;

// Keep-alive of the server's connections. The connection-age grace stays at the library's default
// (unlimited): calls and streams running on an aged connection are never cut off.
struct KeepAlive {
  Duration maxConnectionIdle = 300s;  // a connection without calls is closed
  Duration maxConnectionAge = 600s;   // then the client is asked to open a new one
  Duration time = 120s;               // the server pings a client silent for this long
  Duration timeout = 10s;             // an unanswered ping closes the connection
};

struct Options {
  std::string name;  // the resource quota's name
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (tests)
  // Connections held at once; see AcceptLoop for who gives way at the cap.
  size_t maxConnections = 256;
  // Threads for unary calls; a call beyond them is refused with RESOURCE_EXHAUSTED. Streams run
  // on gRPC's callback API and hold no thread while they wait.
  int maxThreads = 16;
  // Memory the server's connections and calls may take, received messages included. This gRPC
  // reads a message whole before it refuses one over the receive limit; near this bound it stops
  // taking calls and closes connections (any of them) rather than grow further, so the bound sits
  // well above what a few oversized messages take at once.
  size_t maxMemory = 256 * 1024 * 1024;
  KeepAlive keepAlive{};
  // At stop, running calls may finish within this; then they are cancelled.
  Duration stopGrace = 5s;
  // The wait before listen attempt n while the port is taken.
  std::function<Duration(int)> retryDelay = RetryTimeout;
};

// The streams a server has open. A stream never ends by itself, so the stop cancels them all;
// one that starts after that is refused. When most of a crowd of streams has gone, the memory
// they left scattered in the allocator goes back to the system.
class OpenStreams {
 public:
  // False once the stop has come: the stream is to be finished at once.
  bool Enter(grpc::ServerContextBase* ctx);
  void Leave(grpc::ServerContextBase* ctx);
  void CancelAll();
  size_t Size() const;
  // `onChange` runs after every Enter and Leave (and Changed), outside the lock; set it before
  // the first stream.
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // For what a server counts alongside its streams (the sessions bound to them).
  void Changed() const {
    if (onChange_) onChange_();
  }

 private:
  std::function<void()> onChange_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<grpc::ServerContextBase*> open_;
  size_t peak_ = 0;  // the most open at once since memory was last given back
};

// A keep-alive stream: every message read is answered with the one `answer` makes, until the
// client ends the stream or the call is cancelled. Reads and writes take turns, so at most one of
// them is under way; the stream holds no thread while it waits. It deletes itself when gRPC is
// done with it.
template <class In, class Out>
class EchoStream final : public grpc::ServerBidiReactor<In, Out> {
 public:
  struct Handling {
    std::function<void(const In&, Out&)> answer;
    std::function<void()> received;  // each message read, before it is answered
    // The status of a stream whose call was cancelled (the client went away, or the stop).
    grpc::Status cancelled = grpc::Status::CANCELLED;
  };

  // Starts the stream; refused with UNAVAILABLE `stopping` once the stop has come. `handling` is
  // the service's, shared by its streams: it outlives them.
  static EchoStream* Start(grpc::CallbackServerContext* ctx, OpenStreams& streams,
                           const Handling& handling, std::string_view stopping) {
    auto* stream = new EchoStream(ctx, streams, handling);
    if (!streams.Enter(ctx))
      stream->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(stopping)));
    else
      stream->StartRead(&stream->in_);
    return stream;
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A read ends both at the client's end of stream and at a broken or cancelled call.
      this->Finish(ctx_->IsCancelled() ? handling_.cancelled : grpc::Status::OK);
      return;
    }
    if (handling_.received) handling_.received();
    out_.Clear();
    handling_.answer(in_, out_);
    this->StartWrite(&out_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      this->Finish(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "не удалось отправить ответ на ping"));
      return;
    }
    this->StartRead(&in_);
  }

  void OnDone() override {
    streams_.Leave(ctx_);
    delete this;
  }

 private:
  EchoStream(grpc::CallbackServerContext* ctx, OpenStreams& streams, const Handling& handling)
      : ctx_(ctx), streams_(streams), handling_(handling) {}

  grpc::CallbackServerContext* const ctx_;
  OpenStreams& streams_;
  const Handling& handling_;
  In in_;
  Out out_;
};

class LocalServer {
 public:
  LocalServer(Options options, const Logger& log) : options_(std::move(options)), log_(log) {}

  // Listens (waiting out a port another program holds), calls `listening` with the port, serves
  // until the stop signal, calls `stopping` and shuts the server down within the grace. False
  // when the stop came before the server listened. A listen failure other than a taken port is
  // returned: "Ошибка настройки grpc-сервера: …".
  Result<bool> Serve(std::stop_token stop, const std::vector<grpc::Service*>& services,
                     const std::function<void(int)>& listening,
                     const std::function<void()>& stopping);

 private:
  std::unique_ptr<grpc::Server> build(const std::vector<grpc::Service*>& services);

  const Options options_;
  const Logger& log_;
};

}  // namespace zel::local_server
