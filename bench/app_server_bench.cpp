// The application server's speed next to what it is built from, in one run:
//   - unary Connect and Ping-stream round trips against the agent's server (bus, state keeper,
//     SQLite store, log file) and against a bare gRPC server of the same contract, library and
//     options that answers from memory;
//   - raw SQLite inserts of a session record with the store's settings (WAL, synchronous=FULL,
//     one transaction per insert), since every Connect writes a synced session;
//   - the agent server's threads and resident memory, idle and with 50 applications holding open
//     task streams.
// Each server runs in a process of its own (this program started with --serve), so the client's
// threads and memory are not counted.
//
//   app_server_bench [--seconds 1] [--rounds 5] [--streams 50]
//
// Files go to $ZEL_BENCH_DIR or the temp directory; $ZEL_BENCH_LOG_DIR puts the agent's log
// elsewhere. Rounds alternate between the contenders and the medians are compared: on a shared
// machine the disk's sync latency swings widely, and each Connect waits for one sync.

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_server/server.h"
#include "bus/event_bus.h"
#include "config/config.h"
#include "core/state_keeper.h"
#include "proto/software_agent.grpc.pb.h"
#include "storage/sqlite_storage.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace sa = software_agent;
using Clock = std::chrono::steady_clock;

std::filesystem::path MakeDir() {
  const char* base = std::getenv("ZEL_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
                      "zel-app-server-bench-XXXXXX")
                         .string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// ---- the servers ----

// The same contract answered from memory, with the agent server's library options.
class BareSession final : public sa::SessionService::Service {
  grpc::Status Connect(grpc::ServerContext*, const sa::SoftwareInfo*,
                       sa::SessionInfo* reply) override {
    reply->set_id(std::string(43, 'A') + "=");
    return grpc::Status::OK;
  }
  grpc::Status Ping(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<google::protobuf::Empty, google::protobuf::Empty>* s) override {
    google::protobuf::Empty e;
    while (s->Read(&e))
      if (!s->Write(e)) break;
    return grpc::Status::OK;
  }
};

void WaitForStdinToClose() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int ServeBare() {
  BareSession session;
  grpc::ServerBuilder builder;
  grpc::ResourceQuota quota("bare");
  quota.SetMaxThreads(zel::app_server::ServerOptions{}.maxThreads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&session);
  auto server = builder.BuildAndStart();
  std::cout << port << std::endl;
  WaitForStdinToClose();
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}

// The agent's log file: in the bench folder, or where ZEL_BENCH_LOG_DIR says (to tell the cost of
// the log's disk from the store's).
std::string LogFile(const std::filesystem::path& dir) {
  const char* logDir = std::getenv("ZEL_BENCH_LOG_DIR");
  return ((logDir && *logDir ? std::filesystem::path(logDir) : dir) / "zela.log").string();
}

int ServeAgent() {
  const auto dir = MakeDir();
  {
    zel::Logger log(
        {zel::Logger::WithLogLevel(zel::LogLevel::kInfo), zel::Logger::WithFile(LogFile(dir))});
    auto store =
        zel::storage::SqliteStorage::Open((dir / "storage.db").string(), {"sessions", "tasks"});
    if (!store) throw std::runtime_error(store.error().Text());
    (*store)->SetSecretKey("pq3Zt8vw");
    auto cnf = zel::config::NewConfig(std::make_shared<zel::config::DefaultProvider>(),
                                      (dir / "config.yml").string());
    std::stop_source stop;
    zel::bus::EventBus eb(log);
    zel::core::StateKeeper keeper(eb, **store, *cnf, log, stop.get_token(),
                                  [](const zel::config::AgentConfig&) {});
    keeper.subscribe();
    zel::app_server::Server server(eb, log, {.host = "127.0.0.1", .port = 0});
    std::thread serving([&] { server.Start(stop.get_token()); });
    while (server.Port() == 0) std::this_thread::sleep_for(1ms);
    std::cout << server.Port() << std::endl;
    WaitForStdinToClose();
    stop.request_stop();
    serving.join();
    eb.Stop(10s);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

// A server process: its pid, its port, and the pipe whose closing stops it.
struct Child {
  pid_t pid = 0;
  int port = 0;
  int stdinFd = -1;

  Child(const char* self, const char* kind) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>("--serve"),
                               const_cast<char*>(kind), nullptr};
    if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = std::stoi(line);
  }
  ~Child() {
    ::close(stdinFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Threads and resident memory (KiB) from /proc.
  std::pair<int, long> Footprint() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string key;
    int threads = 0;
    long rss = 0;
    while (in >> key) {
      if (key == "Threads:") in >> threads;
      if (key == "VmRSS:") in >> rss;
    }
    return {threads, rss};
  }
};

// ---- the measurements ----

std::unique_ptr<grpc::ClientContext> Ctx(const std::string& sid = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!sid.empty()) ctx->AddMetadata("session-id", sid);
  return ctx;
}

template <class Op>
double PerSecond(std::chrono::duration<double> length, Op op) {
  const auto warm = Clock::now() + 300ms;
  while (Clock::now() < warm) op();
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + length;
  while (Clock::now() < end) {
    op();
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// A client of one server: a channel, its stub, and one Ping stream kept open.
struct Target {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<sa::SessionService::Stub> stub;
  std::unique_ptr<grpc::ClientContext> pingCtx = Ctx();
  std::unique_ptr<grpc::ClientReaderWriter<google::protobuf::Empty, google::protobuf::Empty>> ping;

  explicit Target(int port)
      : channel(grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                    grpc::InsecureChannelCredentials())),
        stub(sa::SessionService::NewStub(channel)),
        ping(stub->Ping(pingCtx.get())) {}
  ~Target() {
    ping->WritesDone();
    (void)ping->Finish();
  }

  double Connects(std::chrono::duration<double> length) {
    sa::SoftwareInfo info;
    info.set_software_uid("ZO Kassa");
    info.set_software_version("1.4.2");
    return PerSecond(length, [&] {
      sa::SessionInfo reply;
      if (!stub->Connect(Ctx().get(), info, &reply).ok())
        throw std::runtime_error("Connect failed");
    });
  }
  double Pings(std::chrono::duration<double> length) {
    google::protobuf::Empty e;
    return PerSecond(length, [&] {
      if (!ping->Write(e) || !ping->Read(&e)) throw std::runtime_error("Ping failed");
    });
  }
};

// Bare SQLite with the store's settings: one (bucket, key, value) table, WAL, synchronous=FULL,
// BEGIN IMMEDIATE ... COMMIT per insert of a session record.
class RawDb {
 public:
  RawDb() : dir_(MakeDir()) {
    sqlite3_open_v2((dir_ / "raw.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                    nullptr);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE entries(bucket BLOB NOT NULL, key BLOB NOT NULL, "
                 "value BLOB NOT NULL, PRIMARY KEY(bucket, key)) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT OR REPLACE INTO entries(bucket, key, value) VALUES (?1, ?2, ?3)", -1,
                       &put_, nullptr);
  }
  ~RawDb() {
    for (auto* s : {begin_, commit_, put_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  double Inserts(std::chrono::duration<double> length) {
    static const std::string value =
        R"({"value":{"session_id":"Hm2c5vN0qz3kq8tB1mZ4yX7wV6uT5sR4qP3oN2mL1kI=","app_name":"ZO Kassa","version":"1.4.2"},"expires":"2030-01-01T00:00:00Z"})";
    return PerSecond(length, [&] {
      const std::string key = fmt::format("{:044}", next_++);
      step(begin_);
      sqlite3_bind_blob(put_, 1, "sessions", 8, SQLITE_STATIC);
      sqlite3_bind_blob(put_, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(put_, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      step(put_);
      step(commit_);
    });
  }

 private:
  static void step(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *put_ = nullptr;
  long next_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Applications, each on a connection of its own, with a session and an open task stream.
struct Applications {
  struct App {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>> stream;
  };
  std::vector<App> apps;

  Applications(int port, int n) {
    for (int i = 0; i < n; ++i) {
      grpc::ChannelArguments args;
      // A connection per application, as separate programs have.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("zel.bench.application", i);
      App app;
      app.channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                              grpc::InsecureChannelCredentials(), args);
      sa::SoftwareInfo info;
      info.set_software_uid(fmt::format("app-{}", i));
      sa::SessionInfo session;
      if (!sa::SessionService::NewStub(app.channel)->Connect(Ctx().get(), info, &session).ok())
        throw std::runtime_error("Connect failed");
      app.ctx = Ctx(session.id());
      app.stream = sa::TaskService::NewStub(app.channel)->TaskRequests(app.ctx.get());
      apps.push_back(std::move(app));
    }
  }
  ~Applications() {
    for (auto& a : apps) {
      a.ctx->TryCancel();
      (void)a.stream->Finish();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int rounds = 5;
  int streams = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve" && i + 1 < argc) {
      const std::string kind = argv[++i];
      return kind == "bare" ? ServeBare() : ServeAgent();
    }
    if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    if (arg == "--streams" && i + 1 < argc) streams = std::stoi(argv[++i]);
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
  }
  const std::chrono::duration<double> length(seconds);
  const char* self = "/proc/self/exe";
  char path[4096];
  const ssize_t len = ::readlink(self, path, sizeof path - 1);
  if (len <= 0) return 1;
  path[len] = 0;

  // Rounds alternate between the contenders, so that a machine whose load changes meanwhile
  // weighs on each of them alike; the medians are compared.
  std::vector<double> bareConnect, agentConnect, rawInsert, barePing, agentPing;
  std::pair<int, long> idle, busy;
  {
    Child bareChild(path, "bare");
    Child agentChild(path, "agent");
    Target bare(bareChild.port), agent(agentChild.port);
    RawDb raw;
    for (int r = 0; r < rounds; ++r) {
      bareConnect.push_back(bare.Connects(length));
      agentConnect.push_back(agent.Connects(length));
      rawInsert.push_back(raw.Inserts(length));
      barePing.push_back(bare.Pings(length));
      agentPing.push_back(agent.Pings(length));
    }
    std::this_thread::sleep_for(500ms);
    idle = agentChild.Footprint();
    Applications apps(agentChild.port, streams);
    std::this_thread::sleep_for(2s);  // let the streams' threads and buffers settle
    busy = agentChild.Footprint();
  }

  const double lower = std::min(Median(bareConnect), Median(rawInsert));
  fmt::print("Medians of {} rounds of {:.1f} s each\n", rounds, seconds);
  fmt::print("Connect per second:  agent {:8.0f}   bare gRPC {:8.0f}   raw SQLite insert {:8.0f}\n",
             Median(agentConnect), Median(bareConnect), Median(rawInsert));
  fmt::print("  agent / lower of the two = {:.2f} (goal at least 0.50)\n",
             Median(agentConnect) / lower);
  fmt::print("Ping round trips per second:  agent {:8.0f}   bare gRPC {:8.0f}\n", Median(agentPing),
             Median(barePing));
  fmt::print("  agent / bare = {:.2f} (goal at least 0.80)\n",
             Median(agentPing) / Median(barePing));
  fmt::print(
      "Agent server process: idle {} threads, {} KiB resident; with {} open task streams "
      "{} threads, {} KiB resident\n",
      idle.first, idle.second, streams, busy.first, busy.second);
  return 0;
}
