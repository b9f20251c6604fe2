// The local gRPC API's speed and footprint when many streams sit idle, in one run:
//   - the Ping round trip (p50, p99) of an application that keeps its stream open, with no other
//     stream open and with --idle-streams Ping streams of other connections that never send; when
//     the server cannot hold them all it says how many it took, what the rest were told and what
//     a program starting meanwhile gets;
//   - the server process's resident memory and threads before and after opening those idle
//     streams, and --task-streams task streams of sessions made with Connect, per open stream;
//   - Connect per second with 1, 4, 16 and 32 concurrent callers (--callers), each with a
//     connection of its own, against the agent's server (bus, state keeper, SQLite store, log
//     file), against a bare gRPC server of the same contract, library and options that answers
//     from memory, and raw SQLite inserts of a session record with the store's settings (WAL,
//     synchronous=FULL), one row per transaction and as many rows per transaction as callers,
//     since every Connect writes a synced session.
// Each server runs in a process of its own (this program started with --serve), so the client's
// threads and memory are not counted. Every wait has a deadline: a server that stops answering is
// reported, not waited for.
//
//   local_api_bench [--seconds 1] [--rounds 5] [--callers 1,4,16,32] [--idle-streams 1000]
//                   [--task-streams 500]
//
// Files go to $ZEL_BENCH_DIR or the temp directory; $ZEL_BENCH_LOG_DIR puts the agent's log
// elsewhere. Rounds alternate between the contenders and the medians are compared: on a shared
// machine the disk's sync latency swings widely, and each Connect waits for one sync.

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
using Empty = google::protobuf::Empty;

// A unary call, a ping's answer, a server process's start or end.
constexpr auto kCallTimeout = 10s;
// Cancelled streams and the server's threads get this long to come to rest.
constexpr auto kSettleLimit = 10s;
// A count that has not changed for this long is taken as settled.
constexpr auto kQuiet = 300ms;
// Idle streams are spread over connections of this many (and one probe that checks a connection's
// streams are all seen), as many programs would open them.
constexpr int kStreamsPerConnection = 15;

std::filesystem::path MakeDir() {
  const char* base = std::getenv("ZEL_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
                      "zel-local-api-bench-XXXXXX")
                         .string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// gRPC's status codes by number, for the report.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

std::string StatusText(const grpc::Status& st) {
  const auto code = static_cast<size_t>(st.error_code());
  const std::string name =
      code < kCodeNames.size() ? kCodeNames[code] : fmt::format("code {}", code);
  return st.error_message().empty() ? name : fmt::format("{} ({})", name, st.error_message());
}

// ---- the servers ----

// The same contract answered from memory, with the agent server's library options.
class BareSession final : public sa::SessionService::Service {
  grpc::Status Connect(grpc::ServerContext*, const sa::SoftwareInfo*,
                       sa::SessionInfo* reply) override {
    reply->set_id(std::string(43, 'A') + "=");
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, grpc::ServerReaderWriter<Empty, Empty>* s) override {
    Empty e;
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
  quota.SetMaxThreads(zel::app_server::ServerOptions{}.maxCalls);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&session);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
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
    // The parent gives up on a port that does not come in time and closes our stdin.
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

struct Footprint {
  int threads = 0;
  long rssKiB = 0;
};

// Threads and VmRSS from the text of /proc/<pid>/status.
Footprint ParseStatus(std::istream& in) {
  Footprint f;
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> f.threads;
    if (key == "VmRSS:") in >> f.rssKiB;
  }
  return f;
}

// A server process: its pid, its port, and the pipe whose closing stops it.
class Child {
 public:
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
    const int spawned = posix_spawn(&pid_, self, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    if (spawned != 0) {
      ::close(out[0]);
      ::close(stdinFd_);
      throw std::runtime_error(fmt::format("cannot start the {} server", kind));
    }
    const std::string line = ReadLine(out[0], Clock::now() + kCallTimeout);
    ::close(out[0]);
    try {
      port_ = std::stoi(line);
    } catch (const std::exception&) {
      Stop();
      throw std::runtime_error(fmt::format("the {} server did not report its port", kind));
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Port() const { return port_; }
  Footprint Measure() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    return ParseStatus(in);
  }

 private:
  static std::string ReadLine(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  // Closing stdin asks the server to stop; one that does not within the time is killed.
  void Stop() {
    if (pid_ <= 0) return;
    ::close(stdinFd_);
    const auto deadline = Clock::now() + 2 * kCallTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        std::cerr << fmt::format("server process {} did not stop in time; killed\n", pid_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int port_ = 0;
  int stdinFd_ = -1;
};

// Waits until `value()` has not changed for kQuiet, at most kSettleLimit; returns the last value.
template <class F>
auto Settled(F value) {
  auto last = value();
  auto since = Clock::now();
  const auto limit = since + kSettleLimit;
  while (Clock::now() < limit && Clock::now() - since < kQuiet) {
    std::this_thread::sleep_for(20ms);
    auto now = value();
    if (now != last) {
      last = now;
      since = Clock::now();
    }
  }
  return last;
}

// ---- the clients ----

// Each call to this makes a connection of its own, as a separate program has.
std::shared_ptr<grpc::Channel> NewConnection(int port) {
  static std::atomic<int> next{0};
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("zel.bench.connection", next++);
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                   grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<grpc::ClientContext> Ctx(const std::string& sid = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  if (!sid.empty()) ctx->AddMetadata("session-id", sid);
  return ctx;
}

// One bidirectional stream on the callback API, so that no wait on it lacks a deadline. An idle
// stream is only opened and ends when the server ends it or it is cancelled; an active one (the
// applications' Ping streams) sends and reads from this program's thread, which needs gRPC's hold
// so the call outlives a status that comes in meanwhile.
template <class Out, class In>
class Stream final : public grpc::ClientBidiReactor<Out, In> {
 public:
  using Starter = std::function<void(grpc::ClientContext*, grpc::ClientBidiReactor<Out, In>*)>;
  enum class Answer { kAnswered, kFailed, kTimedOut };

  void Open(const Starter& start, bool active, const std::string& sid = {}) {
    if (!sid.empty()) ctx_.AddMetadata("session-id", sid);
    start(&ctx_, this);
    if (active) {
      held_ = true;
      this->AddHold();
    }
    this->StartCall();
  }

  // One message out and one in on an active stream; the time taken, or why there is none.
  std::optional<Clock::duration> RoundTrip(Clock::duration timeout, Answer* why = nullptr) {
    const auto start = Clock::now();
    const Answer answer = Send() ? Await(start + timeout) : Answer::kFailed;
    if (why) *why = answer;
    if (answer != Answer::kAnswered) return std::nullopt;
    return Clock::now() - start;
  }
  // Starts a round trip; false when the stream can take none (failed, cancelled or busy).
  // Only this program's main thread sends and cancels, so the hold stays while it sends.
  bool Send() {
    {
      std::lock_guard lock(m_);
      if (!held_ || broken_ || outstanding_ > 0) return false;
      outstanding_ = 2;
    }
    this->StartWrite(&out_);
    this->StartRead(&in_);
    return true;
  }
  // Waits for the round trip that Send started.
  Answer Await(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    if (!cv_.wait_until(lock, deadline, [&] { return outstanding_ == 0; })) {
      broken_ = true;  // a message still in flight: this stream cannot be used again
      return Answer::kTimedOut;
    }
    return broken_ ? Answer::kFailed : Answer::kAnswered;
  }

  void Cancel() {
    ctx_.TryCancel();
    bool held = false;
    {
      std::lock_guard lock(m_);
      held = std::exchange(held_, false);
    }
    if (held) this->RemoveHold();
  }
  // True once gRPC is done with the stream; only then may it be destroyed.
  bool AwaitEnd(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }
  bool Ended() const {
    std::lock_guard lock(m_);
    return done_;
  }
  grpc::Status Result() const {
    std::lock_guard lock(m_);
    return status_;
  }

 private:
  void OnWriteDone(bool ok) override { Finished(ok); }
  void OnReadDone(bool ok) override { Finished(ok); }
  void Finished(bool ok) {
    std::lock_guard lock(m_);
    if (!ok) broken_ = true;
    --outstanding_;
    cv_.notify_all();
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(m_);
    status_ = s;
    done_ = true;
    cv_.notify_all();
  }

  grpc::ClientContext ctx_;
  Out out_;
  In in_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool broken_ = false;
  int outstanding_ = 0;
  bool done_ = false;
  grpc::Status status_;
};

using PingStream = Stream<Empty, Empty>;
using TaskStream = Stream<sa::TaskResponse, sa::TaskRequest>;

PingStream::Starter PingOn(sa::SessionService::Stub& stub) {
  return [&stub](grpc::ClientContext* ctx, grpc::ClientBidiReactor<Empty, Empty>* r) {
    stub.async()->Ping(ctx, r);
  };
}

// Cancels a stream and frees it once gRPC is done with it; its final status (the server's, when
// that came before the cancel). One that does not end in time is left allocated, since gRPC may
// still call it and a leak beats a use after free: nothing then.
template <class S>
std::optional<grpc::Status> Dispose(std::unique_ptr<S>& s, Clock::time_point deadline) {
  if (!s) return grpc::Status::OK;
  s->Cancel();
  if (!s->AwaitEnd(deadline)) {
    (void)s.release();
    return std::nullopt;
  }
  auto status = s->Result();
  s.reset();
  return status;
}

// Why an active stream that failed a round trip ended; the stream is gone afterwards.
std::string EndOf(std::unique_ptr<PingStream>& s) {
  const auto status = Dispose(s, Clock::now() + kCallTimeout);
  return status ? "ended with " + StatusText(*status) : "ended, and did not end when cancelled";
}

// A program that uses the server: a connection, its stubs, and one Ping stream kept open.
struct Application {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<sa::SessionService::Stub> stub;
  std::unique_ptr<PingStream> ping = std::make_unique<PingStream>();

  explicit Application(int port)
      : channel(NewConnection(port)), stub(sa::SessionService::NewStub(channel)) {
    ping->Open(PingOn(*stub), /*active=*/true);
  }
  ~Application() { Dispose(ping, Clock::now() + kCallTimeout); }

  grpc::Status Connect(const std::string& uid, sa::SessionInfo& reply) {
    sa::SoftwareInfo info;
    info.set_software_uid(uid);
    info.set_software_version("1.4.2");
    return stub->Connect(Ctx().get(), info, &reply);
  }
};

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

// Connects of all callers together per second, each caller on a thread and a connection of its
// own, all counted over the same span after a common warm-up.
double Connects(std::vector<std::unique_ptr<Application>>& callers,
                std::chrono::duration<double> length) {
  const auto warm = Clock::now() + 300ms;
  const auto end = warm + std::chrono::duration_cast<Clock::duration>(length);
  std::atomic<long> n{0};
  std::mutex mu;
  std::string failure;
  {
    std::vector<std::jthread> threads;
    for (auto& app : callers)
      threads.emplace_back([&, a = app.get()] {
        long mine = 0;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
          sa::SessionInfo reply;
          if (auto st = a->Connect("pos-bench", reply); !st.ok()) {
            std::lock_guard lock(mu);
            if (failure.empty()) failure = "Connect failed: " + StatusText(st);
            return;
          }
          if (now >= warm) ++mine;
        }
        n += mine;
      });
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  return n / length.count();
}

// The callers of one server: one connection each, and their Ping streams.
std::vector<std::unique_ptr<Application>> Callers(int port, int n) {
  std::vector<std::unique_ptr<Application>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Application>(port));
  return out;
}

// Round trips on the application's Ping stream for `length` after a short warm-up, each in
// microseconds, added to `us`. The text of the first failure, which ends the run.
std::optional<std::string> TimePings(Application& app, std::chrono::duration<double> length,
                                     std::vector<double>& us) {
  const auto warm = Clock::now() + 300ms;
  const auto end = warm + std::chrono::duration_cast<Clock::duration>(length);
  while (Clock::now() < end) {
    PingStream::Answer why{};
    const auto took = app.ping->RoundTrip(kCallTimeout, &why);
    if (!took) {
      if (why == PingStream::Answer::kTimedOut)
        return fmt::format("no answer within {} s", kCallTimeout.count());
      return EndOf(app.ping);
    }
    if (Clock::now() > warm) us.push_back(std::chrono::duration<double, std::micro>(*took).count());
  }
  return std::nullopt;
}

// Bare SQLite with the store's settings: one (bucket, key, value) table, WAL, synchronous=FULL,
// BEGIN IMMEDIATE ... COMMIT per insert of a session record.
class RawDb {
 public:
  RawDb() : dir_(MakeDir()) {
    if (sqlite3_open_v2((dir_ / "raw.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite open");
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE entries(bucket BLOB NOT NULL, key BLOB NOT NULL, "
        "value BLOB NOT NULL, PRIMARY KEY(bucket, key)) WITHOUT ROWID;");
    prepare("BEGIN IMMEDIATE", begin_);
    prepare("COMMIT", commit_);
    prepare("INSERT OR REPLACE INTO entries(bucket, key, value) VALUES (?1, ?2, ?3)", put_);
  }
  ~RawDb() {
    for (auto* s : {begin_, commit_, put_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Rows per second, `perCommit` rows in each synced transaction.
  double Inserts(std::chrono::duration<double> length, int perCommit = 1) {
    static const std::string value =
        R"({"value":{"session_id":"Hm2c5vN0qz3kq8tB1mZ4yX7wV6uT5sR4qP3oN2mL1kI=","app_name":"pos-bench","version":"1.4.2"},"expires":"2030-01-01T00:00:00Z"})";
    const double commits = PerSecond(length, [&] {
      step(begin_);
      for (int i = 0; i < perCommit; ++i) {
        const std::string key = fmt::format("{:044}", next_++);
        sqlite3_bind_blob(put_, 1, "sessions", 8, SQLITE_STATIC);
        sqlite3_bind_blob(put_, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(put_, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        step(put_);
      }
      step(commit_);
    });
    return perCommit * commits;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void prepare(const char* sql, sqlite3_stmt*& s) {
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *put_ = nullptr;
  long next_ = 0;
};

// ---- streams of other programs ----

// Connections to one server, each carrying at most kStreamsPerConnection streams.
class Connections {
 public:
  Connections(int port, int streams) {
    for (int i = 0; i < (streams + kStreamsPerConnection - 1) / kStreamsPerConnection; ++i) {
      auto channel = NewConnection(port);
      sessions_.push_back(sa::SessionService::NewStub(channel));
      tasks_.push_back(sa::TaskService::NewStub(channel));
    }
  }
  size_t Count() const { return sessions_.size(); }
  sa::SessionService::Stub& Sessions(size_t stream) {
    return *sessions_[stream / kStreamsPerConnection];
  }
  sa::TaskService::Stub& Tasks(size_t stream) { return *tasks_[stream / kStreamsPerConnection]; }

  // A round trip on a fresh Ping stream of every connection, all waited for together. Its answer,
  // or the server's refusal, shows the server has read every stream opened before it on that
  // connection; silence means streams still wait on this side (the connection's stream limit) or
  // the server has stopped answering. Returns the connections that stayed silent.
  int Probe() {
    std::vector<std::unique_ptr<PingStream>> probes;
    std::vector<bool> sent;
    for (size_t i = 0; i < Count(); ++i) {
      probes.push_back(std::make_unique<PingStream>());
      probes.back()->Open(PingOn(*sessions_[i]), /*active=*/true);
      sent.push_back(probes.back()->Send());
    }
    const auto deadline = Clock::now() + kCallTimeout;
    int silent = 0;
    for (size_t i = 0; i < probes.size(); ++i)
      if (sent[i] && probes[i]->Await(deadline) == PingStream::Answer::kTimedOut) ++silent;
    const auto end = Clock::now() + kCallTimeout;
    for (auto& p : probes) (void)Dispose(p, end);
    return silent;
  }

 private:
  std::vector<std::unique_ptr<sa::SessionService::Stub>> sessions_;
  std::vector<std::unique_ptr<sa::TaskService::Stub>> tasks_;
};

// Streams that other programs open and never use.
template <class S>
class Crowd {
 public:
  ~Crowd() { Close(); }

  S& Add() { return *streams_.emplace_back(std::make_unique<S>()); }
  int Ended() const {
    return static_cast<int>(std::ranges::count_if(streams_, [](auto& s) { return s->Ended(); }));
  }
  int Open() const { return static_cast<int>(streams_.size()) - Ended(); }
  // What the server said to the streams it ended, most frequent first.
  std::vector<std::pair<int, std::string>> Refusals() const {
    std::map<std::string, int> byText;
    for (const auto& s : streams_)
      if (s->Ended()) ++byText[StatusText(s->Result())];
    std::vector<std::pair<int, std::string>> out;
    for (const auto& [text, n] : byText) out.emplace_back(n, text);
    std::ranges::sort(out, std::greater{});
    return out;
  }
  // Cancels every stream and waits for their ends; the number left allocated (see Dispose).
  int Close() {
    for (auto& s : streams_) s->Cancel();
    const auto deadline = Clock::now() + kSettleLimit;
    int leaked = 0;
    for (auto& s : streams_)
      if (!Dispose(s, deadline)) ++leaked;
    streams_.clear();
    return leaked;
  }

 private:
  std::vector<std::unique_ptr<S>> streams_;
};

struct Percentiles {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};

Percentiles Of(std::vector<double> us) {
  if (us.empty()) return {};
  std::ranges::sort(us);
  const auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
  return {at(0.50), at(0.99), us.size()};
}

std::string LatencyLine(const std::vector<double>& us, const std::optional<std::string>& failure) {
  const auto p = Of(us);
  std::string line =
      p.n ? fmt::format("p50 {:6.0f} us   p99 {:6.0f} us   ({} round trips)", p.p50, p.p99, p.n)
          : std::string("no round trip");
  if (failure) line += fmt::format("; failed: {}", *failure);
  return line;
}

double Median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The server's footprint before and after a crowd of streams, per stream still open.
std::string FootprintLine(const std::string& what, int asked, int open, size_t connections,
                          Footprint before, Footprint after) {
  std::string line = fmt::format(
      "{}: {} of {} open over {} connections; server {} -> {} threads, {} -> {} KiB resident", what,
      open, asked, connections, before.threads, after.threads, before.rssKiB, after.rssKiB);
  if (open > 0)
    line += fmt::format("; per open stream {:.1f} KiB, {:.2f} threads",
                        double(after.rssKiB - before.rssKiB) / open,
                        double(after.threads - before.threads) / open);
  return line;
}

template <class S>
void AddRefusals(const Crowd<S>& crowd, std::vector<std::string>& out) {
  for (const auto& [n, text] : crowd.Refusals())
    out.push_back(fmt::format("  ended by the server: {} with {}", n, text));
}

// What a program that starts now gets: Connect, and the first ping on a stream of its own.
std::string Newcomer(int port) {
  Application app(port);
  sa::SessionInfo reply;
  const auto connected = app.Connect("newcomer", reply);
  PingStream::Answer why{};
  const auto took = app.ping->RoundTrip(kCallTimeout, &why);
  std::string ping;
  if (took) {
    ping = fmt::format("answered in {:.0f} us",
                       std::chrono::duration<double, std::micro>(*took).count());
  } else if (why == PingStream::Answer::kTimedOut) {
    ping = fmt::format("no answer within {} s", kCallTimeout.count());
  } else {
    ping = EndOf(app.ping);
  }
  return fmt::format("Connect {}; Ping {}", StatusText(connected), ping);
}

struct Options {
  double seconds = 1;
  int rounds = 5;
  std::vector<int> callers = {1, 4, 16, 32};
  int idleStreams = 1000;
  int taskStreams = 500;
};

// The server's threads once they have stopped changing.
Footprint SettledFootprint(const Child& server) {
  Settled([&] { return server.Measure().threads; });
  return server.Measure();
}

int Run(const Options& o, const char* self) {
  const std::chrono::duration<double> length(o.seconds);
  Child bareChild(self, "bare");
  Child agentChild(self, "agent");
  Application bare(bareChild.Port()), agent(agentChild.Port());
  std::vector<std::string> ping, footprint;

  // Rounds alternate between the contenders, so that a machine whose load changes meanwhile
  // weighs on each of them alike; the medians are compared.
  struct Figures {
    std::vector<double> bare, agent, raw, rawGrouped;
  };
  std::map<int, Figures> connects;
  std::vector<double> barePing, agentPing;
  std::optional<std::string> barePingFailure, agentPingFailure;
  {
    RawDb raw;
    std::map<int, std::vector<std::unique_ptr<Application>>> bareCallers, agentCallers;
    for (int n : o.callers) {
      bareCallers[n] = Callers(bareChild.Port(), n);
      agentCallers[n] = Callers(agentChild.Port(), n);
    }
    for (int r = 0; r < o.rounds; ++r) {
      std::cerr << fmt::format("round {} of {}\n", r + 1, o.rounds);
      for (int n : o.callers) {
        auto& f = connects[n];
        f.bare.push_back(Connects(bareCallers[n], length));
        f.agent.push_back(Connects(agentCallers[n], length));
        f.raw.push_back(raw.Inserts(length));
        f.rawGrouped.push_back(raw.Inserts(length, n));
      }
      if (!barePingFailure) barePingFailure = TimePings(bare, length, barePing);
      if (!agentPingFailure) agentPingFailure = TimePings(agent, length, agentPing);
    }
  }
  ping.push_back(
      fmt::format("  {:<22}{}", "no other stream:", LatencyLine(agentPing, agentPingFailure)));
  ping.push_back(
      fmt::format("  {:<22}{}", "bare gRPC, no other:", LatencyLine(barePing, barePingFailure)));

  if (o.idleStreams > 0) {
    std::cerr << fmt::format("opening {} idle Ping streams\n", o.idleStreams);
    const auto before = SettledFootprint(agentChild);
    Connections conns(agentChild.Port(), o.idleStreams);
    Crowd<PingStream> idle;
    for (int i = 0; i < o.idleStreams; ++i)
      idle.Add().Open(PingOn(conns.Sessions(i)), /*active=*/false);
    const int silent = conns.Probe();
    const int open = Settled([&] { return idle.Open(); });
    const auto after = SettledFootprint(agentChild);

    std::vector<double> us;
    std::optional<std::string> failure;
    if (agentPingFailure) failure = "the stream had already failed";
    for (int r = 0; r < o.rounds && !failure; ++r) failure = TimePings(agent, length, us);
    ping.push_back(fmt::format("  {:<22}{}", fmt::format("{} idle streams:", o.idleStreams),
                               LatencyLine(us, failure)));
    ping.push_back(fmt::format("  {} of {} idle streams open", open, o.idleStreams));
    AddRefusals(idle, ping);
    if (silent > 0)
      ping.push_back(fmt::format("  {} of {} connections gave no answer to a probe within {} s",
                                 silent, conns.Count(), kCallTimeout.count()));
    ping.push_back("  a program starting meanwhile: " + Newcomer(agentChild.Port()));
    footprint.push_back(fmt::format("  {}", FootprintLine("idle Ping streams", o.idleStreams, open,
                                                          conns.Count(), before, after)));
    if (const int leaked = idle.Close())
      footprint.push_back(fmt::format("  {} idle streams did not end when cancelled", leaked));
  }

  if (o.taskStreams > 0) {
    std::cerr << fmt::format("making {} sessions and opening their task streams\n", o.taskStreams);
    // A server process of its own: memory the idle streams gave back to the allocator would
    // otherwise take these streams in without a change in resident memory.
    Child taskChild(self, "agent");
    Connections conns(taskChild.Port(), o.taskStreams);
    // Every session first: a server whose threads the streams take refuses Connect too.
    std::vector<std::string> sids;
    std::map<std::string, int> connectFailures;
    for (int i = 0; i < o.taskStreams; ++i) {
      sa::SoftwareInfo info;
      info.set_software_uid(fmt::format("app-{}", i));
      info.set_software_version("1.4.2");
      sa::SessionInfo session;
      if (auto st = conns.Sessions(i).Connect(Ctx().get(), info, &session); st.ok())
        sids.push_back(session.id());
      else
        ++connectFailures[StatusText(st)];
    }
    const auto before = SettledFootprint(taskChild);
    Crowd<TaskStream> tasks;
    for (size_t i = 0; i < sids.size(); ++i) {
      auto& tasksStub = conns.Tasks(i);
      tasks.Add().Open(
          [&tasksStub](grpc::ClientContext* ctx,
                       grpc::ClientBidiReactor<sa::TaskResponse, sa::TaskRequest>* r) {
            tasksStub.async()->TaskRequests(ctx, r);
          },
          /*active=*/false, sids[i]);
    }
    const int silent = conns.Probe();
    const int open = Settled([&] { return tasks.Open(); });
    const auto after = SettledFootprint(taskChild);
    footprint.push_back(
        fmt::format("  {}", FootprintLine("task streams (fresh server)", o.taskStreams, open,
                                          conns.Count(), before, after)));
    for (const auto& [text, n] : connectFailures)
      footprint.push_back(fmt::format("  Connect failed for {} sessions: {}", n, text));
    AddRefusals(tasks, footprint);
    if (silent > 0)
      footprint.push_back(
          fmt::format("  {} of {} connections gave no answer to a probe within {} s", silent,
                      conns.Count(), kCallTimeout.count()));
    if (const int leaked = tasks.Close())
      footprint.push_back(fmt::format("  {} task streams did not end when cancelled", leaked));
  }

  fmt::print("local_api_bench: {} rounds of {:.1f} s, medians where rounds are compared\n",
             o.rounds, o.seconds);
  fmt::print("Ping round trip of an application with its stream open before the others:\n");
  for (const auto& l : ping) fmt::print("{}\n", l);
  fmt::print("Memory per open stream (server process, /proc/<pid>/status):\n");
  for (const auto& l : footprint) fmt::print("{}\n", l);
  fmt::print(
      "Connect per second (callers each on a connection of their own; raw: synced SQLite\n"
      "inserts, 1 row per commit and as many rows per commit as callers):\n");
  fmt::print("  {:>7} {:>9} {:>9} {:>9} {:>11} {:>18} {:>18}\n", "callers", "agent", "bare",
             "raw 1/c", "raw n/c", "agent/min(b,r1)", "agent/min(b,rn)");
  for (const auto& [n, f] : connects) {
    const double a = Median(f.agent), b = Median(f.bare), r1 = Median(f.raw),
                 rn = Median(f.rawGrouped);
    fmt::print("  {:>7} {:>9.0f} {:>9.0f} {:>9.0f} {:>11.0f} {:>18.2f} {:>18.2f}\n", n, a, b, r1,
               rn, a / std::min(b, r1), a / std::min(b, rn));
  }
  fmt::print(
      "  goals: 1 caller agent/min(bare, raw 1/c) at least 0.45; 16 callers "
      "agent/min(bare, raw 16/c) at least 0.40\n");
  return 0;
}

int Usage() {
  std::cerr << "usage: local_api_bench [--seconds 1] [--rounds 5] [--callers 1,4,16,32] "
               "[--idle-streams 1000] [--task-streams 500]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Started by Run as a server process.
  if (argc == 3 && argv[1] == std::string("--serve")) {
    const std::string kind = argv[2];
    if (kind != "bare" && kind != "agent") return Usage();
    try {
      return kind == "bare" ? ServeBare() : ServeAgent();
    } catch (const std::exception& e) {
      std::cerr << "local_api_bench --serve " << kind << ": " << e.what() << "\n";
      return 1;
    }
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return Usage();
      const std::string value = argv[++i];
      if (arg == "--seconds")
        o.seconds = std::stod(value);
      else if (arg == "--rounds")
        o.rounds = std::stoi(value);
      else if (arg == "--callers") {
        o.callers.clear();
        for (size_t at = 0; at <= value.size();) {
          const size_t comma = std::min(value.find(',', at), value.size());
          o.callers.push_back(std::stoi(value.substr(at, comma - at)));
          at = comma + 1;
        }
      } else if (arg == "--idle-streams")
        o.idleStreams = std::stoi(value);
      else if (arg == "--task-streams")
        o.taskStreams = std::stoi(value);
      else
        return Usage();
    }
  } catch (const std::exception&) {
    return Usage();
  }
  if (o.seconds <= 0 || o.rounds < 1 || o.idleStreams < 0 || o.taskStreams < 0 ||
      o.callers.empty() ||
      std::any_of(o.callers.begin(), o.callers.end(), [](int n) { return n < 1 || n > 256; }))
    return Usage();

  char path[4096];
  const ssize_t len = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (len <= 0) return 1;
  path[len] = 0;
  try {
    return Run(o, path);
  } catch (const std::exception& e) {
    std::cerr << "local_api_bench: " << e.what() << "\n";
    return 1;
  }
}
