// The outbox's throughput on a real store file: messages written (each in its own synced
// transaction, through the state keeper on the bus) and then drained through a session that
// acknowledges at once (removal written in batches), next to bare SQLite inserting rows of the
// same size one synced transaction each (WAL, synchronous=FULL), on the same disk in the same run.
//
//   outbox_bench [--messages 2000] [--bytes 160]   files go to $ZEL_BENCH_DIR or the temp directory

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bus/topics.h"
#include "config/config.h"
#include "core/state_keeper.h"
#include "platform/outbox/outbox.h"
#include "storage/sqlite_storage.h"

namespace {

using namespace std::chrono_literals;
using namespace zel;
using Clock = std::chrono::steady_clock;

// Accepts each log line and drops it, so logging adds neither disk writes to the timings nor text
// to the printed results.
class Discard : public LogOutput {
 public:
  Status Write(std::string_view) override { return {}; }
};

// A broker that acknowledges every publication at once.
class AckingSession : public platform::mqtt::ISession {
 public:
  bool IsConnected() override { return true; }
  Status Publish(const std::string&, int, bool, std::string_view) override { return {}; }
  // The handler is dropped and an empty token returned, so no incoming message ever reaches the
  // outbox through this session.
  platform::mqtt::TokenPtr Subscribe(const std::string&, int,
                                     platform::mqtt::MessageHandler) override {
    return {};
  }
  platform::mqtt::TokenPtr Unsubscribe(const std::vector<std::string>&) override { return {}; }
  Status UpdateCredentials(const std::string&) override { return {}; }
  std::string Password() override { return {}; }
  void SetConnectionBreakWill(const std::string&) override {}
  int OnSessionRebuilt(std::function<void(const Status&)>) override { return 0; }
  void RemoveSessionRebuilt(int) override {}
};

// Finds the first argument equal to `name` and converts the one after it: `--messages 500` gives
// 500. The bound `i + 1 < argc` means a flag given last, without a value, falls back to the
// default. Text that is not a number becomes 0 through atoi.
int Arg(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  return fallback;
}

// Converts to fractional seconds before dividing, so 2000 messages in 4 s give 500 and runs under
// a second are not rounded to zero.
double PerSecond(int n, Clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

double RawInserts(const std::filesystem::path& file, int n, const std::string& payload) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  };
  // With WAL, synchronous=FULL syncs the log at each commit; a lower setting would make the
  // baseline incomparable with synced writes.
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  exec("CREATE TABLE outbox (k TEXT PRIMARY KEY, v TEXT)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO outbox VALUES (?, ?)", -1, &st, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Zero padding to 20 digits makes text order equal numeric order, so each insert lands at the
    // end of the primary key index.
    const std::string key = fmt::format("{:020}", i);
    exec("BEGIN");
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before the next round can bind new values to
    // it.
    sqlite3_reset(st);
    exec("COMMIT");
  }
  // The rate is taken before the close, because closing the last connection checkpoints the WAL
  // and that work belongs to no single insert.
  const double rate = PerSecond(n, Clock::now() - start);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rate;
}

int Run(int messages, int bytes) {
  const char* base = std::getenv("ZEL_BENCH_DIR");
  const auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
                   fmt::format("zel-outbox-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string payload(static_cast<size_t>(bytes), 'x');

  const double raw = RawInserts(dir / "raw.db", messages, payload);

  Logger log(
      {Logger::WithLogLevel(LogLevel::kInfo), Logger::WithOutput(std::make_shared<Discard>())});
  // Nothing here requests a stop; the token is only what the constructors ask for, and shutdown
  // goes through Detach and the bus's Stop.
  std::stop_source stop;
  // Declared outside the block because they are printed after the store, bus and outbox are gone.
  double written = 0, drained = 0;
  {
    auto store = storage::SqliteStorage::Open((dir / "storage.db").string(), {"sessions", "tasks"})
                     .value();
    store->SetSecretKey("bench");
    auto cnf = config::NewConfig(std::make_shared<config::DefaultProvider>(),
                                 (dir / "config.yml").string());
    bus::EventBus eb(log);
    core::StateKeeper keeper(eb, *store, *cnf, log, stop.get_token(), nullptr);
    // Must precede the first Post: the keeper does the storing, and it hears of messages only over
    // the bus.
    keeper.subscribe();
    platform::outbox::Outbox outbox(stop.get_token(), eb, log);

    auto start = Clock::now();
    for (int i = 0; i < messages; ++i)
      if (!outbox.Post({.topic = "external/svc:plt.config/agent:BENCH/config_import",
                        .qos = 1,
                        .retained = false,
                        .payload = payload,
                        .taskId = fmt::format("task-{}", i),
                        .logged = {}}))
        throw std::runtime_error("a message was not stored");
    written = PerSecond(messages, Clock::now() - start);

    // Declared after the outbox, so it is destroyed first; the Detach below has to run before this
    // scope ends.
    AckingSession session;
    start = Clock::now();
    outbox.Attach(session, "BENCH", nullptr);
    while (outbox.Depth() > 0) std::this_thread::sleep_for(1ms);
    // Depth is polled every millisecond, so the time can run over by about that much: near 1 % if
    // the drain takes 100 ms.
    drained = PerSecond(messages, Clock::now() - start);
    outbox.Detach();
    (void)eb.Stop(10s);
  }
  // Runs after the inner block, whose end has already destroyed the store that had its file here.
  std::filesystem::remove_all(dir);

  std::cout << fmt::format("messages of {} bytes, {} of them\n", bytes, messages);
  std::cout << fmt::format("bare SQLite, one synced insert each: {:8.0f} /s\n", raw);
  std::cout << fmt::format("outbox, written (stored, synced):    {:8.0f} /s ({:.0f} % of bare)\n",
                           written, 100 * written / raw);
  std::cout << fmt::format("outbox, drained (sent and removed):  {:8.0f} /s\n", drained);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Arg(argc, argv, "--messages", 2000), Arg(argc, argv, "--bytes", 160));
  } catch (const std::exception& e) {
    std::cerr << "outbox_bench: " << e.what() << "\n";
    return 1;
  }
}
