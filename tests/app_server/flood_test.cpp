// Floods of the local API by one hostile program, through real gRPC channels against the server
// with its real state keeper and SQLite store, while a legitimate application goes on with its
// work. Each of its calls must be answered within a second while the flood runs; afterwards the
// store, the thread count and the resident memory must be back within the bounds below.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "support/proc_status.h"

// The flood's own binary: freed memory goes back to the allocator at once instead of waiting in
// the sanitizer's quarantine, so that the resident memory can come back at all.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4:allocator_release_to_os_interval_ms=200";
}

namespace zel::app_server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Empty = google::protobuf::Empty;
using zel::testing::ResidentKiB;

// This process's threads, gRPC executor threads apart: {ours, the library executor's}.
std::pair<size_t, size_t> Threads() {
  size_t ours = 0, library = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("default-executo") || name.starts_with("resolver-execut"))
      ++library;
    else
      ++ours;
  }
  return {ours, library};
}

// What the process may keep of a flood once it is over. The sanitizer's allocator keeps freed small
// blocks mapped where the C library's gives them back, so it is allowed more.
constexpr size_t kThreadSlack = 8;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemorySlackKiB = 128 * 1024;
#else
constexpr long kMemorySlackKiB = 64 * 1024;
#endif
// gRPC's own executors (its default one and its resolver's, shared by the flood's clients in this
// process) start threads on demand, each up to twice the CPUs the C library reports (whatever the
// affinity), and keep them: those are counted apart, against that ceiling, and each may keep an
// allocator arena's worth of memory.
const size_t kCpus = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_CONF));
const size_t kLibraryExecutorThreads = 2 * 2 * kCpus;
// Under AddressSanitizer a thread keeps far more: its allocator cache and its fake stacks (about
// 6.5 MiB each, measured with the reset flood, whose closed connections start the default
// executor's threads up to the ceiling).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kArenaKiB = 8 * 1024;
#else
constexpr long kArenaKiB = 1024;
#endif
// The application's calls are answered within a second while the flood runs, or within a few
// times what the slowest of them took before it, where the machine itself is that slow; an odd
// call late on its own is the machine's, not the flood's (see the test).
constexpr int kBudgetTimesCalm = 8;
constexpr int64_t kStoreSlackBytes = 2 * 1024 * 1024;
constexpr int64_t kRowSlack = 1024 + 256 + 64;  // the session and registration caps, and a few
constexpr auto kAnswerWithin = 1s;

int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// The per-stream lines' limit: so many lines in each interval.
constexpr size_t kStreamLineBurst = 20;
constexpr auto kStreamLineInterval = 10s;

size_t LinesWith(const std::string& path, std::string_view text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

int64_t Rows(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      n = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return n;
}

std::unique_ptr<grpc::ClientContext> Ctx(const std::string& sid = "",
                                         std::chrono::seconds deadline = 600s) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  if (!sid.empty()) ctx->AddMetadata("session-id", sid);
  return ctx;
}

template <class Stream, class Message>
bool ReadWithin(Stream& stream, Message& out, std::chrono::milliseconds limit) {
  auto read = std::async(std::launch::async, [&] { return stream.Read(&out); });
  return read.wait_for(limit) == std::future_status::ready && read.get();
}

class FloodTest : public ::testing::Test {
 public:
  void SetUp() override {
    storage::StorageOptions opts;
    opts.sweep_period = Duration::zero();
    auto st = storage::SqliteStorage::Open(dbPath_, {"sessions", "tasks"}, opts);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(), tmp_.File("config.yml"));
    platform_.Attach(eb_);
    keeper_ = std::make_unique<core::StateKeeper>(
        eb_, *store_, *cnf_, log_, keeperStop_.get_token(), [](const config::AgentConfig&) {});
    keeper_->subscribe();
    ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<Server>(eb_, log_, std::move(options));
    serving_ = std::thread([this] { served_ = server_->Serve(serverStop_.get_token()); });
    ASSERT_TRUE(Eventually([&] { return server_->Port() != 0; }));
    port_ = server_->Port();
  }

  void TearDown() override {
    serverStop_.request_stop();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
    server_.reset();
    platform_.subs.clear();
    EXPECT_TRUE(eb_.Stop(30s));
    keeper_.reset();
    store_.reset();
  }

  // The legitimate application: registered and verified, with its task and Ping streams open.
  struct App {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<sa::SessionService::Stub> session;
    std::unique_ptr<sa::AuthorizationService::Stub> auth;
    std::unique_ptr<sa::TaskService::Stub> tasks;
    std::string sid, id;
    std::unique_ptr<grpc::ClientContext> pingCtx, taskCtx;
    std::unique_ptr<grpc::ClientReaderWriter<Empty, Empty>> ping;
    std::unique_ptr<grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>> stream;
  };

  std::string Connect(sa::SessionService::Stub& stub, const std::string& uid) {
    sa::SoftwareInfo info;
    info.set_software_uid(uid);
    info.set_software_version("1.0");
    sa::SessionInfo reply;
    auto st = stub.Connect(Ctx().get(), info, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return reply.id();
  }

  // Connect, Register, Verify: {session id, instance id}.
  std::pair<std::string, std::string> Registered(sa::SessionService::Stub& session,
                                                 sa::AuthorizationService::Stub& auth,
                                                 const std::string& uid) {
    const std::string sid = Connect(session, uid);
    sa::RegistrationResponse reg;
    EXPECT_TRUE(auth.Register(Ctx(sid).get(), sa::RegistrationRequest(), &reg).ok());
    sa::VerificationRequest vr;
    vr.set_token(std::string(ScriptedPlatform::kGoodToken));
    sa::VerificationResponse verified;
    EXPECT_TRUE(auth.Verify(Ctx(sid).get(), vr, &verified).ok());
    EXPECT_TRUE(verified.verified());
    return {sid, reg.software_instance_id()};
  }

  void OpenApp(App& app) {
    app.channel = OwnChannel(port_);
    app.session = sa::SessionService::NewStub(app.channel);
    app.auth = sa::AuthorizationService::NewStub(app.channel);
    app.tasks = sa::TaskService::NewStub(app.channel);
    std::tie(app.sid, app.id) = Registered(*app.session, *app.auth, "pos");
    app.pingCtx = Ctx(app.sid);
    app.ping = app.session->Ping(app.pingCtx.get());
    app.taskCtx = Ctx(app.sid);
    app.stream = app.tasks->TaskRequests(app.taskCtx.get());
    ASSERT_TRUE(Eventually([&] { return !server_->Registry().FindByApp(app.id).empty(); }));
  }

  void CloseApp(App& app) {
    app.ping->WritesDone();
    EXPECT_TRUE(app.ping->Finish().ok());
    app.taskCtx->TryCancel();
    app.stream->Finish();
  }

  // One round of the application's work; every call answered within the budget. Returns the
  // slowest call's time.
  Clock::duration Probe(App& app, int round) {
    Clock::duration slowest{};
    const auto budget = std::max<Clock::duration>(kAnswerWithin, kBudgetTimesCalm * calm_);
    // Long enough for a late answer to be seen as late rather than as a failure.
    const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(4 * budget);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(4 * budget);
    // Each call gives its failure's text, empty when it succeeded.
    auto timed = [&](const char* what, auto&& call) {
      const auto start = Clock::now();
      const std::string failed = call();
      const auto took = Clock::now() - start;
      slowest = std::max(slowest, took);
      EXPECT_EQ(failed, "") << what << " failed in round " << round;
      if (took > budget) late_[what].push_back(round);
    };
    timed("Connect", [&] {
      sa::SoftwareInfo info;
      info.set_software_uid("pos");
      sa::SessionInfo reply;
      return app.session->Connect(Ctx("", deadline).get(), info, &reply).error_message();
    });
    timed("Authenticate", [&] {
      sa::AuthenticationRequest req;
      req.set_software_instance_id(app.id);
      sa::AuthenticationResponse reply;
      auto st = app.auth->Authenticate(Ctx(app.sid, deadline).get(), req, &reply);
      if (!st.ok()) return st.error_message();
      return std::string(reply.verified() ? "" : "not verified");
    });
    timed("Ping", [&] {
      Empty e;
      return std::string(app.ping->Write(e) && ReadWithin(*app.ping, e, wait) ? "" : "no echo");
    });
    timed("task", [&] {
      const std::string platformTask = fmt::format("legit-{}", round);
      bus::Config config;
      config.CommonRequest = bus::CommonRequest{"uid-" + app.id, "plt.config", "config_import"};
      config.TaskID = platformTask;
      config.Config = Bytes{'{', '}'};
      bus::Publish(eb_, bus::kCloudAppConfigWrite, std::move(config));
      sa::TaskRequest task;
      if (!ReadWithin(*app.stream, task, wait)) return std::string("no task");
      sa::TaskResponse done;
      done.set_task_id(task.task_id());
      done.mutable_task_status()->set_status(sa::DONE);
      return std::string(app.stream->Write(done) ? "" : "answer not sent");
    });
    return slowest;
  }

  zel::testing::TempDir tmp_{"zel-flood"};
  const std::string dbPath_ = tmp_.File("storage.db");
  // A log file as the agent writes one: every line of the flood goes to the disk, none is kept.
  const std::string logPath_ = tmp_.File("agent.log");
  Logger log_{{Logger::WithLogLevel(LogLevel::kInfo), Logger::WithFile(logPath_)}};
  bus::EventBus eb_{log_};
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::stop_source keeperStop_;
  std::unique_ptr<core::StateKeeper> keeper_;
  ScriptedPlatform platform_;
  // The slowest call of the application's rounds before the flood: what this machine takes now.
  Clock::duration calm_{};
  // The rounds in which each kind of call was answered later than the budget.
  std::map<std::string, std::vector<int>> late_;
  std::stop_source serverStop_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status served_;
  int port_ = 0;
};

// What the hostile program does. A flood that holds on (open streams) sets `held` once it holds
// everything, and lets go at `stop`, after the application has had its rounds meanwhile.
using Flood =
    std::function<void(FloodTest&, int port, std::stop_token stop, std::atomic<bool>& held)>;

struct FloodCase {
  const char* name;
  Flood flood;
};

// The case's name in gtest's messages, not its bytes (a function's address changes every run).
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

void HoldIdleStreams(FloodTest&, int port, std::stop_token stop, std::atomic<bool>& held) {
  struct Conn {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<sa::SessionService::Stub> session;
    std::unique_ptr<sa::TaskService::Stub> tasks;
  };
  std::vector<Conn> conns;
  auto conn = [&](size_t i) -> Conn& {
    // 15 streams a connection, as many programs would open them.
    while (conns.size() <= i / 15) {
      auto ch = OwnChannel(port);
      conns.push_back({ch, sa::SessionService::NewStub(ch), sa::TaskService::NewStub(ch)});
    }
    return conns[i / 15];
  };
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<Empty, Empty>>> pings;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>>> tasks;
  size_t n = 0;
  for (int i = 0; i < 1000 && !stop.stop_requested(); ++i, ++n) {
    ctxs.push_back(Ctx());
    pings.push_back(conn(n).session->Ping(ctxs.back().get()));
    Empty e;
    EXPECT_TRUE(pings.back()->Write(e) && pings.back()->Read(&e)) << "idle Ping stream " << i;
  }
  for (int i = 0; i < 500 && !stop.stop_requested(); ++i, ++n) {
    sa::SoftwareInfo info;
    info.set_software_uid("idle");
    sa::SessionInfo reply;
    ASSERT_TRUE(conn(n).session->Connect(Ctx().get(), info, &reply).ok());
    ctxs.push_back(Ctx(reply.id()));
    tasks.push_back(conn(n).tasks->TaskRequests(ctxs.back().get()));
  }
  // Held while the application works.
  held = true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  for (auto& c : ctxs) c->TryCancel();
}

void ManyConnects(FloodTest&, int port, std::stop_token stop, std::atomic<bool>&) {
  auto channel = OwnChannel(port);
  auto stub = sa::SessionService::NewStub(channel);
  std::atomic<int> left{20000};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 32; ++t)
    callers.emplace_back([&] {
      while (left.fetch_sub(1) > 0 && !stop.stop_requested()) {
        sa::SoftwareInfo info;
        info.set_software_uid("flood");
        sa::SessionInfo reply;
        (void)stub->Connect(Ctx("", 30s).get(), info, &reply);  // refusals are the point
      }
    });
}

void ManyRegisters(FloodTest& test, int port, std::stop_token stop, std::atomic<bool>&) {
  auto channel = OwnChannel(port);
  auto session = sa::SessionService::NewStub(channel);
  auto auth = sa::AuthorizationService::NewStub(channel);
  const std::string sid = test.Connect(*session, "flood");
  std::atomic<int> left{2000};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 16; ++t)
    callers.emplace_back([&] {
      while (left.fetch_sub(1) > 0 && !stop.stop_requested()) {
        sa::RegistrationResponse reg;
        (void)auth->Register(Ctx(sid, 30s).get(), sa::RegistrationRequest(), &reg);
      }
    });
}

void ManyPendingAnswers(FloodTest& test, int port, std::stop_token, std::atomic<bool>&) {
  auto channel = OwnChannel(port);
  auto session = sa::SessionService::NewStub(channel);
  auto auth = sa::AuthorizationService::NewStub(channel);
  auto taskStub = sa::TaskService::NewStub(channel);
  const auto [sid, id] = test.Registered(*session, *auth, "hostile");
  auto ctx = Ctx(sid);
  auto stream = taskStub->TaskRequests(ctx.get());
  ASSERT_TRUE(Eventually([&] { return !test.server_->Registry().FindByApp(id).empty(); }));
  bus::Config config;
  config.CommonRequest = bus::CommonRequest{"uid-" + id, "plt.config", "config_import"};
  config.TaskID = "hostile-task";
  config.Config = Bytes{'{', '}'};
  bus::Publish(test.eb_, bus::kCloudAppConfigWrite, std::move(config));
  sa::TaskRequest task;
  ASSERT_TRUE(stream->Read(&task));
  for (int i = 0; i < 5000; ++i) {
    sa::TaskResponse pending;
    pending.set_task_id(task.task_id());
    pending.mutable_task_status()->set_status(sa::PENDING);
    if (!stream->Write(pending)) break;
  }
  stream->WritesDone();
  ctx->TryCancel();
  stream->Finish();
}

// Calls reset as soon as they are sent, as an HTTP/2 rapid reset does (HEADERS, then RST_STREAM):
// Connect, Ping and task streams, from a few connections, at a steady rate (the process shares its
// cores with the flood's clients). Each costs the server only its record, freed at once: no
// session is written for a reset Connect, and no log line per stream.
void ResetCalls(FloodTest&, int port, std::stop_token stop, std::atomic<bool>&) {
  constexpr int kCalls = 20000, kInFlight = 64, kPerSecond = 2000;
  const auto begun = Clock::now();
  // The calls the rate allows by now.
  auto allowed = [&] {
    return static_cast<int>(std::chrono::duration<double>(Clock::now() - begun).count() *
                            kPerSecond) +
           1;
  };
  struct Reset {
    grpc::ClientContext ctx;
    sa::SoftwareInfo info;
    sa::SessionInfo reply;
    grpc::Status status;
    bool started = false;  // a stream's start came back; its end comes next
    std::unique_ptr<grpc::ClientAsyncResponseReader<sa::SessionInfo>> unary;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<Empty, Empty>> ping;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<sa::TaskResponse, sa::TaskRequest>> task;
  };
  std::vector<std::unique_ptr<sa::SessionService::Stub>> sessions;
  std::vector<std::unique_ptr<sa::TaskService::Stub>> tasks;
  for (int i = 0; i < 4; ++i) {
    auto channel = OwnChannel(port);
    sessions.push_back(sa::SessionService::NewStub(channel));
    tasks.push_back(sa::TaskService::NewStub(channel));
  }
  grpc::CompletionQueue cq;
  int sent = 0, ended = 0;
  auto send = [&] {
    auto* r = new Reset;
    r->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    r->ctx.AddMetadata("session-id", std::string(43, 'A') + "=");
    const size_t connection = static_cast<size_t>(sent) % sessions.size();
    switch (sent % 3) {
      case 0:
        r->info.set_software_uid("reset");
        r->unary = sessions[connection]->AsyncConnect(&r->ctx, r->info, &cq);
        r->unary->Finish(&r->reply, &r->status, r);
        r->started = true;
        break;
      case 1:
        r->ping = sessions[connection]->AsyncPing(&r->ctx, &cq, r);
        break;
      default:
        r->task = tasks[connection]->AsyncTaskRequests(&r->ctx, &cq, r);
        break;
    }
    r->ctx.TryCancel();
    ++sent;
  };
  while (true) {
    while (sent - ended < kInFlight && sent < std::min(kCalls, allowed()) && !stop.stop_requested())
      send();
    if (ended == sent && (sent >= kCalls || stop.stop_requested())) break;
    void* tag = nullptr;
    bool ok = false;
    const auto status = cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 5ms);
    if (status == grpc::CompletionQueue::SHUTDOWN) break;
    if (status == grpc::CompletionQueue::TIMEOUT) continue;
    auto* r = static_cast<Reset*>(tag);
    if (!r->started) {
      r->started = true;
      if (r->ping)
        r->ping->Finish(&r->status, r);
      else
        r->task->Finish(&r->status, r);
      continue;
    }
    delete r;
    ++ended;
  }
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// One after another: this gRPC reads a message whole before it refuses it, and many at once reach
// the servers' memory bound, where gRPC closes connections, the application's too.
void OversizedRequests(FloodTest&, int port, std::stop_token, std::atomic<bool>&) {
  auto channel = OwnChannel(port);
  auto stub = sa::SessionService::NewStub(channel);
  sa::SoftwareInfo info;
  info.mutable_software_uid()->assign(64u << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    sa::SessionInfo reply;
    auto st = stub->Connect(Ctx("", 120s).get(), info, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }
}

class LocalApiFlood : public FloodTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(LocalApiFlood, TheApplicationIsServedAndNothingStays) {
  App app;
  OpenApp(app);
  Probe(app, 0);  // warmed up: the first calls of a channel build what later ones reuse
  for (int i = 0; i < 3; ++i) calm_ = std::max(calm_, Probe(app, 0));
  late_.clear();
  RecordProperty(
      "calm_call_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(calm_).count()));
  const size_t threadsBefore = Threads().first;
  const long memoryBefore = ResidentKiB();
  const int64_t storeBefore = FileBytes(dbPath_);
  const int64_t rowsBefore = Rows(dbPath_);
  const size_t streamLinesBefore = LinesWith(logPath_, "Ping stream started");
  const auto floodStart = Clock::now();

  std::stop_source stopFlood;
  std::atomic<bool> flooded{false}, held{false};
  std::jthread flood([&] {
    GetParam().flood(*this, port_, stopFlood.get_token(), held);
    flooded = true;
  });
  // The application works all through the flood, and a few rounds at least.
  Clock::duration slowest{};
  int round = 1, whileHeld = 0;
  for (; (!flooded || round <= 3) && round < 5000; ++round) {
    slowest = std::max(slowest, Probe(app, round));
    if (held && ++whileHeld >= 5) stopFlood.request_stop();
    if (::testing::Test::HasFailure()) stopFlood.request_stop();
  }
  flood.join();
  // A program locked out shows as its calls answered late round after round; a machine shared
  // with others stalls a sync now and then, which makes one call late on its own.
  for (const auto& [what, rounds] : late_) {
    EXPECT_LE(rounds.size(), std::max<size_t>(1, static_cast<size_t>(round) / 20))
        << what << " answered late in " << rounds.size() << " of " << round << " rounds";
    for (size_t i = 1; i < rounds.size(); ++i)
      EXPECT_NE(rounds[i], rounds[i - 1] + 1)
          << what << " late in rounds " << rounds[i - 1] << " and " << rounds[i];
  }
  RecordProperty(
      "slowest_call_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  RecordProperty("rounds", std::to_string(round));

  EXPECT_LE(Rows(dbPath_), rowsBefore + kRowSlack);
  // A stream's line is written for the first few of each interval only.
  const auto intervals = (Clock::now() - floodStart) / kStreamLineInterval + 1;
  EXPECT_LE(LinesWith(logPath_, "Ping stream started") - streamLinesBefore,
            static_cast<size_t>(intervals) * (kStreamLineBurst + 1));
  EXPECT_LE(FileBytes(dbPath_), storeBefore + kStoreSlackBytes);
  // Idle workers leave after their idle time; the allocator returns memory in the background.
  EXPECT_TRUE(Eventually([&] { return Threads().first <= threadsBefore + kThreadSlack; }, 60s))
      << Threads().first << " threads, " << threadsBefore << " before";
  EXPECT_LE(Threads().second, kLibraryExecutorThreads);
  const long memorySlack = kMemorySlackKiB + static_cast<long>(Threads().second) * kArenaKiB;
  EXPECT_TRUE(Eventually([&] { return ResidentKiB() <= memoryBefore + memorySlack; }, 30s))
      << ResidentKiB() << " KiB resident, " << memoryBefore << " before";
  // And the application still works.
  Probe(app, round);
  CloseApp(app);
}

INSTANTIATE_TEST_SUITE_P(Floods, LocalApiFlood,
                         ::testing::Values(FloodCase{"idle_streams", HoldIdleStreams},
                                           FloodCase{"connects", ManyConnects},
                                           FloodCase{"registers", ManyRegisters},
                                           FloodCase{"pending_answers", ManyPendingAnswers},
                                           FloodCase{"oversized_requests", OversizedRequests},
                                           FloodCase{"reset_calls", ResetCalls}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::app_server::testing
