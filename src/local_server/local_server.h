#pragma once

// What the agent's two local gRPC servers (applications, updater) share: how they are built and
// bounded, how their calls are driven, their stop, and the set of open streams that the stop ends.
//
// Every method runs on gRPC's asynchronous API. A few completion-queue threads of the server's
// own (a fixed number, whatever the core count) take each call as it comes; a unary call's
// handler then runs on the server's bounded workers, and a stream's reactions run where gRPC
// reports them and hold no thread while they wait.
//
//   OpenStreams streams;
//   LocalServer server({.name = "zel-app-server", .host = host, .port = port}, workers, log);
//   server.Unary(service, &Service::AsyncService::RequestConnect,
//                [&](auto* ctx, auto* request, auto* reply) { return handler.Connect(ctx, ...); });
//   server.Bidi(service, &Service::AsyncService::RequestPing, [&] { return NewPingStream(); });
//   auto served = server.Serve(stop, {&service},
//       [&](int port) { log.Info().Msgf("... {}", port); },   // listening
//       [&] { streams.CancelAll(); });                           // stopping

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bus/executor.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"
#include "foundation/retry.h"

namespace zel::local_server {

using namespace std::chrono_literals;

// No message larger than this is taken: gRPC refuses it with RESOURCE_EXHAUSTED.
inline constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;

// Unary calls of one connection that run at once; its other admitted calls wait their turn.
inline constexpr int kRunningPerConnection = 4;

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
  // Unary calls being handled at once (queued for a worker or running on one); a call beyond them
  // is refused with RESOURCE_EXHAUSTED at once. Streams are not counted: they hold no worker.
  int maxCalls = 16;
  // Of those, at most this many from one connection (beyond them its calls are refused), and of
  // those at most `kRunningPerConnection` run at once while the rest wait their turn: a program
  // that floods one connection never holds every place, and another program's call waits behind a
  // few of the flood's, never behind all of them.
  int maxCallsPerConnection = 8;
  // Threads that take the server's calls and stream events from gRPC. They only hand work on, so
  // one or two serve any load; the number never follows the core count.
  int queueThreads = 1;
  // The completion-queue threads' name (at most 15 characters), as `ps -L` and /proc show it.
  std::string threadName = "grpc-queue";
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

// An info line logged for every stream opened or closed. Any program may open streams by the
// thousand, so of each interval only the first `burst` lines go out as they are; the rest are
// counted, and the count is told in one line when a later line comes after the interval, or at
// `Flush` (the server's stop).
class StreamLines {
 public:
  explicit StreamLines(const Logger& log, size_t burst = 20, Duration interval = 10s)
      : log_(log), burst_(burst), interval_(interval) {}
  ~StreamLines() { Flush(); }
  StreamLines(const StreamLines&) = delete;
  StreamLines& operator=(const StreamLines&) = delete;

  // `kind` names the line in the count's summary; one limiter serves any number of kinds.
  void Info(std::string_view kind, std::string_view text);
  void Flush();

 private:
  struct Kind {
    std::chrono::steady_clock::time_point start{};
    size_t logged = 0;
    uint64_t held = 0;  // lines counted, not logged, since `start`
  };
  void tellLocked(const std::string& kind, Kind& k, std::chrono::steady_clock::time_point now);

  const Logger& log_;
  const size_t burst_;
  const Duration interval_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Kind>> kinds_;  // a handful of kinds: a list is enough
};

// What a thread did before it handed a tag to gRPC happens before the queue thread that takes the
// tag back. gRPC's queue orders the two inside its library, which ThreadSanitizer cannot see (it
// is built without it); under the sanitizer the order is told to it here.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void* HandOver(void* tag) {
  __tsan_release(tag);
  return tag;
}
inline void TakeBack(void* tag) { __tsan_acquire(tag); }
#else
inline void* HandOver(void* tag) { return tag; }
inline void TakeBack(void*) {}
#endif

// One event on a completion queue: the call it belongs to and which of its operations ended.
class Call;
struct Tag {
  Call* call;
  int op;
};

class Call {
 public:
  virtual ~Call() = default;
  // On a completion-queue thread, once for every tag the call handed to gRPC.
  virtual void Proceed(int op, bool ok) = 0;
};

class LocalServer;

// What every call record needs of its server: the queue, the workers, the count of records alive
// (the queue is shut only when none is left), the admission of unary calls.
class Dispatch {
 public:
  grpc::ServerCompletionQueue* Queue() const { return queue_.get(); }
  bus::Executor& Work() const { return work_; }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // A unary call of the connection `peer` may be handled: `start` runs now or, while the
  // connection has its share of calls running, once one of them is released. False beyond the
  // bounds (`start` is dropped). Each call admitted is released once, when its handler is done.
  bool Admit(const std::string& peer, std::move_only_function<void()> start);
  void Release(const std::string& peer);
  void Born();
  void Died();

 private:
  friend class LocalServer;
  Dispatch(bus::Executor& work, int maxCalls, int maxPerConnection)
      : work_(work), maxCalls_(maxCalls), maxPerConnection_(std::max(1, maxPerConnection)) {}
  void waitForNone();

  bus::Executor& work_;
  const int maxCalls_;
  const int maxPerConnection_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::atomic<bool> stopping_{false};
  struct Connection {
    int admitted = 0;
    int running = 0;
    std::deque<std::move_only_function<void()>> waiting;
  };
  std::mutex callsMu_;
  int calls_ = 0;
  std::map<std::string, Connection, std::less<>> connections_;  // those with calls admitted
  std::mutex mu_;
  std::condition_variable none_;
  size_t alive_ = 0;
};

// A method the server takes calls of: it keeps a few requests for new calls posted.
class Method {
 public:
  virtual ~Method() = default;
  // Posts one request for the method's next call (nothing once the server stops).
  virtual void Post() = 0;
};

// The operations of one call record, and the rule of its end: the record goes once every tag it
// handed to gRPC has come back. `pending` counts them; the done-notification's tag is counted from
// the request on, since it may come back on another queue thread the moment the call starts.
enum Op : int { kRequested, kRead, kWritten, kFinished, kDone };

// A stream whose reactions mirror those of gRPC's callback reactors, driven by the asynchronous
// API: at most one read and one write under way, then Finish; OnDone comes last, once gRPC is done
// with the call and the stream was finished. A subclass never blocks in a reaction: what must wait
// goes to the server's workers. Reactions of one stream may run at the same time on different
// queue threads (a read's end and a write's end), as with the callback API.
template <class In, class Out>
class BidiStream : public Call {
 public:
  using Request = std::function<void(grpc::ServerContext*, grpc::ServerAsyncReaderWriter<Out, In>*,
                                     grpc::ServerCompletionQueue*, void*)>;

  // The call has come; the stream reads, writes or finishes from here on.
  virtual void OnStart() = 0;
  virtual void OnReadDone(bool /*ok*/) {}
  virtual void OnWriteDone(bool /*ok*/) {}
  // The call was cancelled: the client went away or reset it, or the server's stop.
  virtual void OnCancel() {}
  // The last reaction; also the only one of a stream whose call never came (the server stopped
  // first). The stream may delete itself here.
  virtual void OnDone() = 0;

  // Called by the server's method; not for subclasses.
  void Begin(Dispatch& dispatch, Method& method, const Request& request) {
    dispatch_ = &dispatch;
    method_ = &method;
    dispatch.Born();
    pending_ = 2;  // the request and the done-notification
    ctx_.AsyncNotifyWhenDone(HandOver(&doneTag_));
    request(&ctx_, &io_, dispatch.Queue(), HandOver(&requestTag_));
  }

 protected:
  grpc::ServerContext* Context() { return &ctx_; }

  void StartRead(In* message) {
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      ++pending_;
    }
    io_.Read(message, HandOver(&readTag_));
  }
  // gRPC reads the message before Write returns and may hand the tag back to a queue thread
  // meanwhile; the lock is held across it because that thread frees the call only under it
  // (settle), and the lock is what a race detector can see (gRPC's own hand-over it cannot).
  // Completions never run inside Write, so nothing waits for this lock there.
  void StartWrite(const Out* message) {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    ++pending_;
    writing_ = true;
    io_.Write(*message, HandOver(&writeTag_));
  }
  // A write under way is let finish first: the status goes out after it.
  void Finish(grpc::Status status) {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    finishing_ = true;
    if (writing_) {
      deferred_ = std::move(status);
      return;
    }
    ++pending_;
    io_.Finish(status, HandOver(&finishTag_));  // under the lock, as StartWrite says
  }

 private:
  void Proceed(int op, bool ok) override {
    switch (op) {
      case kRequested:
        if (!ok) {  // the server stopped before a call came: no done-notification follows
          Dispatch& dispatch = *dispatch_;
          OnDone();  // may delete this
          dispatch.Died();
          return;
        }
        method_->Post();
        OnStart();
        break;
      case kRead:
        OnReadDone(ok);
        break;
      case kWritten: {
        {
          std::lock_guard lock(mu_);
          writing_ = false;
          if (deferred_) {
            ++pending_;
            io_.Finish(*deferred_, HandOver(&finishTag_));  // under the lock, as StartWrite says
            deferred_.reset();
          }
        }
        OnWriteDone(ok);
        break;
      }
      case kDone:
        if (ctx_.IsCancelled()) OnCancel();
        break;
      default:
        break;
    }
    settle();
  }

  void settle() {
    {
      std::lock_guard lock(mu_);
      if (--pending_ > 0 || !finishing_) return;
    }
    Dispatch& dispatch = *dispatch_;
    OnDone();  // may delete this
    dispatch.Died();
  }

  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<Out, In> io_{&ctx_};
  Dispatch* dispatch_ = nullptr;
  Method* method_ = nullptr;
  Tag requestTag_{this, kRequested}, readTag_{this, kRead}, writeTag_{this, kWritten},
      finishTag_{this, kFinished}, doneTag_{this, kDone};
  std::mutex mu_;
  int pending_ = 0;
  bool finishing_ = false;
  bool writing_ = false;
  std::optional<grpc::Status> deferred_;  // a finish waiting for the write under way
};

// A keep-alive stream: every message read is answered with the one `answer` makes, until the
// client ends the stream or the call is cancelled. Reads and writes take turns, so at most one of
// them is under way; the stream holds no thread while it waits, and its answers are made on the
// queue thread (they wait for nothing). It deletes itself when gRPC is done with it.
template <class In, class Out>
class EchoStream final : public BidiStream<In, Out> {
 public:
  struct Handling {
    std::function<void(const In&, Out&)> answer;
    std::function<void()> received;  // each message read, before it is answered
    std::function<void()> started;   // each stream, when its call has come
    // The status of a stream whose call was cancelled (the client went away, or the stop).
    grpc::Status cancelled = grpc::Status::CANCELLED;
  };

  // A stream refused with UNAVAILABLE `stopping` once the stop has come. `handling` is the
  // service's, shared by its streams: it outlives them.
  EchoStream(OpenStreams& streams, const Handling& handling, std::string_view stopping)
      : streams_(streams), handling_(handling), stopping_(stopping) {}

  void OnStart() override {
    if (handling_.started) handling_.started();
    entered_ = streams_.Enter(this->Context());
    if (!entered_)
      this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(stopping_)));
    else
      this->StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A read ends both at the client's end of stream and at a broken or cancelled call.
      this->Finish(cancelled_ ? handling_.cancelled : grpc::Status::OK);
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

  void OnCancel() override {
    cancelled_ = true;
    this->Finish(handling_.cancelled);
  }

  void OnDone() override {
    if (entered_) streams_.Leave(this->Context());
    delete this;
  }

 private:
  OpenStreams& streams_;
  const Handling& handling_;
  const std::string_view stopping_;
  std::atomic<bool> entered_{false}, cancelled_{false};
  In in_;
  Out out_;
};

// Where a unary handler runs: on the server's workers (anything that may wait: the store, the
// bus), or at once on the queue thread (an answer made from nothing, such as a refusal).
enum class Run { kOnWorkers, kInline };

class LocalServer {
 public:
  // `work` runs the unary handlers; it outlives the server.
  LocalServer(Options options, bus::Executor& work, const Logger& log);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  template <class Req, class Resp>
  using UnaryHandler = std::function<grpc::Status(grpc::ServerContext*, const Req*, Resp*)>;

  // The methods are named before Serve. `service` is one of those Serve registers.
  template <class Service, class Base, class Req, class Resp>
  void Unary(Service& service,
             void (Base::*request)(grpc::ServerContext*, Req*,
                                   grpc::ServerAsyncResponseWriter<Resp>*, grpc::CompletionQueue*,
                                   grpc::ServerCompletionQueue*, void*),
             std::type_identity_t<UnaryHandler<Req, Resp>> handle, Run run = Run::kOnWorkers);

  // `make` makes the stream for the method's next call; the stream owns itself from then on.
  template <class Service, class Base, class In, class Out>
  void Bidi(Service& service,
            void (Base::*request)(grpc::ServerContext*, grpc::ServerAsyncReaderWriter<Out, In>*,
                                  grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
            std::type_identity_t<std::function<BidiStream<In, Out>*()>> make);

  // Streaming methods of the contract that are not served: each call is answered `status` at once.
  template <class Service, class Base, class Req, class Resp>
  void Refuse(Service& service,
              void (Base::*request)(grpc::ServerContext*, Req*, grpc::ServerAsyncWriter<Resp>*,
                                    grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
              grpc::Status status);
  template <class Service, class Base, class Req, class Resp>
  void Refuse(Service& service,
              void (Base::*request)(grpc::ServerContext*, grpc::ServerAsyncReader<Resp, Req>*,
                                    grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
              grpc::Status status);
  template <class Service, class Base, class Out, class In>
  void Refuse(Service& service,
              void (Base::*request)(grpc::ServerContext*, grpc::ServerAsyncReaderWriter<Out, In>*,
                                    grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*),
              grpc::Status status);

  // Listens (waiting out a port another program holds), calls `listening` with the port, serves
  // until the stop signal, calls `stopping` and shuts the server down within the grace. False
  // when the stop came before the server listened. A listen failure other than a taken port is
  // returned: "Ошибка настройки grpc-сервера: …". Returns once no call is left.
  Result<bool> Serve(std::stop_token stop, const std::vector<grpc::Service*>& services,
                     const std::function<void(int)>& listening,
                     const std::function<void()>& stopping);

 private:
  std::unique_ptr<grpc::Server> build(const std::vector<grpc::Service*>& services);
  void drive();

  const Options options_;
  const Logger& log_;
  Dispatch dispatch_;
  std::vector<std::unique_ptr<Method>> methods_;
  std::vector<std::jthread> queueThreads_;
};

// ---- the call records ----

namespace detail {

// Requests kept posted per method: a call that comes while the queue thread is handing the last
// one on is matched at once.
inline constexpr int kPosted = 2;

template <class Req, class Resp>
class UnaryMethod;

// One unary call: matched, handled (on a worker, or inline), finished; gone once its finish and
// its done-notification are back. A call reset or cancelled before its handler ran is not handled:
// it costs its record only.
template <class Req, class Resp>
class UnaryCall final : public Call {
 public:
  explicit UnaryCall(UnaryMethod<Req, Resp>& method) : method_(method) {}

  void Begin();

  void Proceed(int op, bool ok) override;

 private:
  void handle();
  void finish(const grpc::Status& status);
  void settle();

  UnaryMethod<Req, Resp>& method_;
  grpc::ServerContext ctx_;
  Req request_;
  Resp reply_;
  std::string peer_;
  grpc::ServerAsyncResponseWriter<Resp> io_{&ctx_};
  Tag requestTag_{this, kRequested}, finishTag_{this, kFinished}, doneTag_{this, kDone};
  std::mutex mu_;
  int pending_ = 2;  // the request and the done-notification
  bool finishing_ = false;
  bool done_ = false;
};

template <class Req, class Resp>
class UnaryMethod final : public Method {
 public:
  using Request =
      std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Resp>*,
                         grpc::ServerCompletionQueue*, void*)>;
  UnaryMethod(Dispatch& dispatch, Request request, LocalServer::UnaryHandler<Req, Resp> handle,
              Run run)
      : dispatch(dispatch), request(std::move(request)), handle(std::move(handle)), run(run) {}

  void Post() override {
    if (dispatch.Stopping()) return;
    (new UnaryCall<Req, Resp>(*this))->Begin();
  }

  Dispatch& dispatch;
  const Request request;
  const LocalServer::UnaryHandler<Req, Resp> handle;
  const Run run;
};

template <class Req, class Resp>
void UnaryCall<Req, Resp>::Begin() {
  method_.dispatch.Born();
  ctx_.AsyncNotifyWhenDone(HandOver(&doneTag_));
  method_.request(&ctx_, &request_, &io_, method_.dispatch.Queue(), HandOver(&requestTag_));
}

template <class Req, class Resp>
void UnaryCall<Req, Resp>::Proceed(int op, bool ok) {
  if (op == kRequested) {
    if (!ok) {  // the server stopped before a call came: no done-notification follows
      Dispatch& dispatch = method_.dispatch;
      delete this;
      dispatch.Died();
      return;
    }
    method_.Post();
    peer_ = ctx_.peer();
    const bool admitted = method_.dispatch.Admit(peer_, [this] {
      if (method_.run == Run::kInline)
        handle();
      else
        method_.dispatch.Work().Submit([this] { handle(); });
    });
    if (!admitted)
      finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "слишком много вызовов"));
  } else if (op == kDone) {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  settle();
}

template <class Req, class Resp>
void UnaryCall<Req, Resp>::handle() {
  bool over = false;
  {
    std::lock_guard lock(mu_);
    over = done_;  // reset or cancelled while it waited for a worker
  }
  grpc::Status status = grpc::Status::CANCELLED;
  if (!over) {
    try {
      status = method_.handle(&ctx_, &request_, &reply_);
    } catch (const std::exception&) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
  }
  method_.dispatch.Release(peer_);
  finish(status);
}

template <class Req, class Resp>
void UnaryCall<Req, Resp>::finish(const grpc::Status& status) {
  // Under the lock, as in BidiStream::StartWrite: the reply is serialised inside Finish, and the
  // queue thread frees the call only once it holds this lock.
  std::lock_guard lock(mu_);
  finishing_ = true;
  ++pending_;
  if (status.ok())
    io_.Finish(reply_, status, HandOver(&finishTag_));
  else
    io_.FinishWithError(status, HandOver(&finishTag_));
}

template <class Req, class Resp>
void UnaryCall<Req, Resp>::settle() {
  {
    std::lock_guard lock(mu_);
    if (--pending_ > 0 || !finishing_) return;
  }
  Dispatch& dispatch = method_.dispatch;
  delete this;
  dispatch.Died();
}

template <class In, class Out>
class BidiMethod final : public Method {
 public:
  BidiMethod(Dispatch& dispatch, typename BidiStream<In, Out>::Request request,
             std::function<BidiStream<In, Out>*()> make)
      : dispatch_(dispatch), request_(std::move(request)), make_(std::move(make)) {}

  void Post() override {
    if (dispatch_.Stopping()) return;
    make_()->Begin(dispatch_, *this, request_);
  }

 private:
  Dispatch& dispatch_;
  const typename BidiStream<In, Out>::Request request_;
  const std::function<BidiStream<In, Out>*()> make_;
};

// A call of a method that is not served: answered at once, gone when the answer is out.
template <class Responder, class Req>
class RefusedCall final : public Call {
 public:
  using Request = std::function<void(grpc::ServerContext*, Req*, Responder*,
                                     grpc::ServerCompletionQueue*, void*)>;
  using Answer = std::function<void(Responder&, void*)>;
  RefusedCall(Dispatch& dispatch, Method& method, const Answer& answer)
      : dispatch_(dispatch), method_(method), answer_(answer) {}

  void Begin(const Request& request) {
    dispatch_.Born();
    request(&ctx_, &request_, &io_, dispatch_.Queue(), HandOver(&requestTag_));
  }

  void Proceed(int op, bool ok) override {
    if (op == kRequested && ok) {
      method_.Post();
      answer_(io_, HandOver(&finishTag_));
      return;
    }
    Dispatch& dispatch = dispatch_;
    delete this;
    dispatch.Died();
  }

 private:
  Dispatch& dispatch_;
  Method& method_;
  const Answer& answer_;
  grpc::ServerContext ctx_;
  Req request_;
  Responder io_{&ctx_};
  Tag requestTag_{this, kRequested}, finishTag_{this, kFinished};
};

template <class Responder, class Req>
class RefusedMethod final : public Method {
 public:
  RefusedMethod(Dispatch& dispatch, typename RefusedCall<Responder, Req>::Request request,
                typename RefusedCall<Responder, Req>::Answer answer)
      : dispatch_(dispatch), request_(std::move(request)), answer_(std::move(answer)) {}

  void Post() override {
    if (dispatch_.Stopping()) return;
    (new RefusedCall<Responder, Req>(dispatch_, *this, answer_))->Begin(request_);
  }

 private:
  Dispatch& dispatch_;
  const typename RefusedCall<Responder, Req>::Request request_;
  const typename RefusedCall<Responder, Req>::Answer answer_;
};

}  // namespace detail

template <class Service, class Base, class Req, class Resp>
void LocalServer::Unary(Service& service,
                        void (Base::*request)(grpc::ServerContext*, Req*,
                                              grpc::ServerAsyncResponseWriter<Resp>*,
                                              grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                              void*),
                        std::type_identity_t<UnaryHandler<Req, Resp>> handle, Run run) {
  Base* base = &service;
  methods_.push_back(std::make_unique<detail::UnaryMethod<Req, Resp>>(
      dispatch_,
      [base, request](grpc::ServerContext* ctx, Req* in, grpc::ServerAsyncResponseWriter<Resp>* io,
                      grpc::ServerCompletionQueue* cq,
                      void* tag) { (base->*request)(ctx, in, io, cq, cq, tag); },
      std::move(handle), run));
}

template <class Service, class Base, class In, class Out>
void LocalServer::Bidi(Service& service,
                       void (Base::*request)(grpc::ServerContext*,
                                             grpc::ServerAsyncReaderWriter<Out, In>*,
                                             grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                             void*),
                       std::type_identity_t<std::function<BidiStream<In, Out>*()>> make) {
  Base* base = &service;
  methods_.push_back(std::make_unique<detail::BidiMethod<In, Out>>(
      dispatch_,
      [base, request](grpc::ServerContext* ctx, grpc::ServerAsyncReaderWriter<Out, In>* io,
                      grpc::ServerCompletionQueue* cq,
                      void* tag) { (base->*request)(ctx, io, cq, cq, tag); },
      std::move(make)));
}

template <class Service, class Base, class Req, class Resp>
void LocalServer::Refuse(Service& service,
                         void (Base::*request)(grpc::ServerContext*, Req*,
                                               grpc::ServerAsyncWriter<Resp>*,
                                               grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                               void*),
                         grpc::Status status) {
  using Responder = grpc::ServerAsyncWriter<Resp>;
  Base* base = &service;
  methods_.push_back(std::make_unique<detail::RefusedMethod<Responder, Req>>(
      dispatch_,
      [base, request](grpc::ServerContext* ctx, Req* in, Responder* io,
                      grpc::ServerCompletionQueue* cq,
                      void* tag) { (base->*request)(ctx, in, io, cq, cq, tag); },
      [status](Responder& io, void* tag) { io.Finish(status, tag); }));
}

template <class Service, class Base, class Req, class Resp>
void LocalServer::Refuse(Service& service,
                         void (Base::*request)(grpc::ServerContext*,
                                               grpc::ServerAsyncReader<Resp, Req>*,
                                               grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                               void*),
                         grpc::Status status) {
  using Responder = grpc::ServerAsyncReader<Resp, Req>;
  Base* base = &service;
  methods_.push_back(std::make_unique<detail::RefusedMethod<Responder, Req>>(
      dispatch_,
      [base, request](grpc::ServerContext* ctx, Req*, Responder* io,
                      grpc::ServerCompletionQueue* cq,
                      void* tag) { (base->*request)(ctx, io, cq, cq, tag); },
      [status](Responder& io, void* tag) { io.FinishWithError(status, tag); }));
}

template <class Service, class Base, class Out, class In>
void LocalServer::Refuse(Service& service,
                         void (Base::*request)(grpc::ServerContext*,
                                               grpc::ServerAsyncReaderWriter<Out, In>*,
                                               grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                               void*),
                         grpc::Status status) {
  using Responder = grpc::ServerAsyncReaderWriter<Out, In>;
  Base* base = &service;
  methods_.push_back(std::make_unique<detail::RefusedMethod<Responder, In>>(
      dispatch_,
      [base, request](grpc::ServerContext* ctx, In*, Responder* io, grpc::ServerCompletionQueue* cq,
                      void* tag) { (base->*request)(ctx, io, cq, cq, tag); },
      [status](Responder& io, void* tag) { io.Finish(status, tag); }));
}

}  // namespace zel::local_server
