#include "local_server/local_server.h"

#include <grpcpp/server_posix.h>
#include <pthread.h>

#include <algorithm>
#include <limits>

#include "net/listen.h"
#include "os/memory.h"
#include "local_server/accept_loop.h"

namespace zel::local_server {
namespace {

int Millis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// A crowd: this many streams open at once. Given back once three quarters of it have gone.
constexpr size_t kCrowd = 64;

bool OpenStreams::Enter(grpc::ServerContextBase* ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    open_.insert(ctx);
    peak_ = std::max(peak_, open_.size());
  }
  Changed();
  return true;
}

void OpenStreams::Leave(grpc::ServerContextBase* ctx) {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    open_.erase(ctx);
    if (peak_ >= kCrowd && open_.size() <= peak_ / 4) {
      peak_ = open_.size();
      release = true;
    }
  }
  Changed();
  if (release) ReleaseFreedMemory();
}

void OpenStreams::CancelAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Under the lock: a stream leaves (and its context goes) only after this is done with it.
  for (auto* ctx : open_) ctx->TryCancel();
}

size_t OpenStreams::Size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void StreamLines::Info(std::string_view kind, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(kinds_.begin(), kinds_.end(), [&](const auto& k) { return k.first == kind; });
  if (it == kinds_.end()) {
    kinds_.emplace_back(std::string(kind), Kind{.start = now});
    it = kinds_.end() - 1;
  }
  Kind& k = it->second;
  if (now - k.start >= interval_) {
    tellLocked(it->first, k, now);
    k = Kind{.start = now};
  }
  if (k.logged < burst_) {
    ++k.logged;
    log_.Info().Msg(text);
  } else {
    ++k.held;
  }
}

void StreamLines::Flush() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (auto& [kind, k] : kinds_) {
    tellLocked(kind, k, now);
    k = Kind{.start = now};
  }
}

void StreamLines::tellLocked(const std::string& kind, Kind& k,
                             std::chrono::steady_clock::time_point now) {
  if (k.held == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - k.start).count();
  log_.Info().Msgf("{}: ещё {} за {} с", kind, k.held, seconds);
}

bool Dispatch::Admit(const std::string& peer, std::move_only_function<void()> start) {
  {
    std::lock_guard lock(callsMu_);
    if (calls_ >= maxCalls_) return false;
    auto it = connections_.try_emplace(peer).first;
    Connection& c = it->second;
    if (c.admitted >= maxPerConnection_) return false;
    ++calls_;
    ++c.admitted;
    if (c.running >= kRunningPerConnection) {
      c.waiting.push_back(std::move(start));
      return true;
    }
    ++c.running;
  }
  start();
  return true;
}

void Dispatch::Release(const std::string& peer) {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(callsMu_);
    --calls_;
    auto it = connections_.find(peer);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    --c.admitted;
    if (!c.waiting.empty()) {
      next = std::move(c.waiting.front());
      c.waiting.pop_front();
    } else {
      --c.running;
    }
    if (c.admitted == 0) connections_.erase(it);
  }
  // The connection's next call takes the place of the one that ended.
  if (next) next();
}

void Dispatch::Born() {
  std::lock_guard lock(mu_);
  ++alive_;
}

void Dispatch::Died() {
  std::lock_guard lock(mu_);
  if (--alive_ == 0) none_.notify_all();
}

void Dispatch::waitForNone() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [&] { return alive_ == 0; });
}

LocalServer::LocalServer(Options options, bus::Executor& work, const Logger& log)
    : options_(std::move(options)),
      log_(log),
      dispatch_(work, options_.maxCalls, options_.maxCallsPerConnection) {}

LocalServer::~LocalServer() = default;

std::unique_ptr<grpc::Server> LocalServer::build(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  const KeepAlive& k = options_.keepAlive;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, Millis(k.maxConnectionIdle));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, Millis(k.maxConnectionAge));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(k.time));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(k.timeout));
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  grpc::ResourceQuota quota(options_.name);
  quota.Resize(options_.maxMemory);
  builder.SetResourceQuota(quota);
  for (auto* service : services) builder.RegisterService(service);
  dispatch_.queue_ = builder.AddCompletionQueue();
  // No listening port of gRPC's own: the accept loop hands it the connections.
  return builder.BuildAndStart();
}

void LocalServer::drive() {
  void* raw = nullptr;
  bool ok = false;
  while (dispatch_.queue_->Next(&raw, &ok)) {
    TakeBack(raw);
    auto* tag = static_cast<Tag*>(raw);
    tag->call->Proceed(tag->op, ok);
  }
}

Result<bool> LocalServer::Serve(std::stop_token stop, const std::vector<grpc::Service*>& services,
                                const std::function<void(int)>& listening,
                                const std::function<void()>& stopping) {
  // A queue made for a server that never started is shut and emptied before it goes.
  auto dropQueue = [&] {
    if (!dispatch_.queue_) return;
    dispatch_.queue_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (dispatch_.queue_->Next(&tag, &ok)) {
    }
    dispatch_.queue_.reset();
  };
  std::unique_ptr<grpc::Server> server;
  // Declared after the server: gone before it, so no connection is handed to a server that went.
  AcceptLoop accept({.name = options_.name, .maxConnections = options_.maxConnections}, log_);
  int port = 0;
  auto listened = ListenWithRetry(
      stop, log_, options_.host, options_.port,
      [&] {
        if (!accept.Listen(options_.host, options_.port)) return false;
        server = build(services);
        if (server) {
          port = accept.Port();
          return true;
        }
        accept.StopAccepting();
        server.reset();
        dropQueue();
        return false;
      },
      options_.retryDelay);
  if (!listened) return Fail(Error::Wrap("Ошибка настройки grpc-сервера: ", listened.error()));
  if (!*listened) return false;

  for (auto& method : methods_)
    for (int i = 0; i < detail::kPosted; ++i) method->Post();
  for (int i = 0; i < std::max(1, options_.queueThreads); ++i)
    queueThreads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), options_.threadName.substr(0, 15).c_str());
      drive();
    });
  // Every call ends the same way: the server lets go of it, the queue hands back its last events,
  // the queue threads end with the queue.
  auto shutdown = [&](std::chrono::system_clock::time_point deadline) {
    server->Shutdown(deadline);
    // A handler still queued for a worker finishes its call after gRPC has let go of it.
    dispatch_.waitForNone();
    dispatch_.queue_->Shutdown();
    queueThreads_.clear();  // joined once the queue is empty
    accept.Stop();
    server.reset();
    dispatch_.queue_.reset();
  };
  // The queue threads serve the calls; this one only waits for the stop.
  if (!accept.Start([s = server.get()](int fd) { grpc::AddInsecureChannelFromFd(s, fd); })) {
    shutdown(std::chrono::system_clock::now());
    return Fail("Ошибка настройки grpc-сервера: цикл приёма соединений не запущен");
  }
  listening(port);
  SleepFor(stop, Duration::max());
  // No new connection from here; those open are relayed until gRPC has let them go.
  accept.StopAccepting();
  stopping();
  dispatch_.stopping_.store(true, std::memory_order_release);
  // Requests still posted come back failed; calls still running get the grace, then are
  // cancelled. The queue threads go on meanwhile: every call's last events come through them.
  shutdown(std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.stopGrace));
  return true;
}

}  // namespace zel::local_server
