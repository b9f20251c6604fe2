#include "local_server/local_server.h"

#include <grpcpp/server_posix.h>

#include <algorithm>
#include <limits>

#include "foundation/listen.h"
#include "foundation/memory.h"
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

std::unique_ptr<grpc::Server> LocalServer::build(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  const KeepAlive& k = options_.keepAlive;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, Millis(k.maxConnectionIdle));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, Millis(k.maxConnectionAge));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(k.time));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(k.timeout));
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  grpc::ResourceQuota quota(options_.name);
  quota.SetMaxThreads(options_.maxThreads);
  quota.Resize(options_.maxMemory);
  builder.SetResourceQuota(quota);
  // One or two threads wait for unary calls; a call in progress takes a thread of its own within
  // the quota. With at most one waiting, the thread of every finished call ended and the next
  // call started a new one: a thread made and ended per call.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  // Never share the port with another process that asked for port reuse too.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // No listening port of gRPC's own: the accept loop hands it the connections.
  for (auto* service : services) builder.RegisterService(service);
  return builder.BuildAndStart();
}

Result<bool> LocalServer::Serve(std::stop_token stop, const std::vector<grpc::Service*>& services,
                                const std::function<void(int)>& listening,
                                const std::function<void()>& stopping) {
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
        return false;
      },
      options_.retryDelay);
  if (!listened) return Fail(Error::Wrap("Ошибка настройки grpc-сервера: ", listened.error()));
  if (!*listened) return false;

  // gRPC serves on threads of its own; this one only waits for the stop.
  if (!accept.Start([s = server.get()](int fd) { grpc::AddInsecureChannelFromFd(s, fd); })) {
    server->Shutdown();
    server->Wait();
    return Fail("Ошибка настройки grpc-сервера: цикл приёма соединений не запущен");
  }
  listening(port);
  SleepFor(stop, Duration::max());
  // No new connection from here; those open are relayed until gRPC has let them go.
  accept.StopAccepting();
  stopping();
  server->Shutdown(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.stopGrace));
  server->Wait();
  accept.Stop();
  return true;
}

}  // namespace zel::local_server
