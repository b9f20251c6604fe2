// The cloud listener's throughput and footprint on a real broker over TLS on loopback:
//   - configuration export requests handled per second, end to end: the platform publishes a
//     request, the listener acknowledges it, stores the task and asks the state keeper over the
//     bus, and the answer goes back to the platform; counted when the platform has the answer;
//   - the agent side's resident memory before and after rounds of such requests.
// The platform side runs in a process of its own (this program started with --platform), so its
// client is not counted. The state keeper is a stand-in on the bus that answers from memory, the
// outbox's memory included (bench/outbox_bench measures the outbox on a real store file).
//
// With --store, the state keeper is the real one on a real store file (the agent's SQLite
// settings, every commit synced), as the agent runs. With --inbox, each request is also kept in
// the inbox from its arrival until handled, by the real state keeper on a store file; without,
// the bus has no inbox and nothing is kept. The difference is the inbox's cost.
//
//   listener_bench [--requests 10000] [--rounds 2] [--window 64] [--store] [--inbox]   files go
//   to $ZEL_BENCH_DIR or the temp directory

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/topics.h"
#include "config/config.h"
#include "core/state_keeper.h"
#include "platform/auth/token_manager.h"
#include "platform/cycle/fakes.h"
#include "platform/listener/listener.h"
#include "platform/mqtt/client.h"
#include "platform/mqtt/session.h"
#include "platform/outbox/outbox.h"
#include "storage/sqlite_storage.h"
#include "support/mosquitto.h"
#include "support/outbox_store.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace zel;
using Clock = std::chrono::steady_clock;

const std::string kAuid = "BENCH";

class Discard : public LogOutput {
 public:
  Status Write(std::string_view) override { return {}; }
};

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

int Arg(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  return fallback;
}

std::string StrArg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

// ---- the platform (child process) ----

int RunPlatform(const std::string& address, int requests, int window, const std::string& run) {
  Logger log({Logger::WithOutput(std::make_shared<Discard>())});
  auto client = platform::mqtt::Client::NewClient(address, "PLT", "T", "P1", &log).value();
  if (auto st = client->Connect({}); !st) {
    std::cerr << "platform: " << st.error().Text() << "\n";
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  const std::string answers = "external/svc:plt.config/agent:" + kAuid + "/config_export";
  auto tok = client->Subscribe(answers, 1, [&](const platform::mqtt::Message& m) {
    if (m.payload.find(R"("status":"done")") == std::string::npos) return;
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  });
  if (!tok->WaitTimeout(20s) || !tok->Error()) return 1;

  const std::string topic = "external/agent:" + kAuid + "/svc:plt.config/config_export";
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    {
      // At most `window` requests in flight: the agent's inbound queue is bounded and drops the
      // excess, which would measure the bound instead of the listener.
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 30s, [&] { return i - done < window; })) {
        std::cerr << "platform: no answers for 30 s at " << done << "\n";
        return 1;
      }
    }
    const std::string payload =
        fmt::format(R"({{"type":"config_export","task":"{}-t{}","appuid":"x"}})", run, i);
    if (auto st = client->Publish(topic, 0, false, payload); !st) {
      std::cerr << "platform: " << st.error().Text() << "\n";
      return 1;
    }
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return done >= requests; })) {
      std::cerr << "platform: " << done << " of " << requests << " answered\n";
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << fmt::format("  {} requests answered in {:.2f} s: {:.0f} requests/s\n", requests,
                           seconds, requests / seconds);
  return 0;
}

// Each run has task ids of its own: a request the agent has taken before is answered from its
// latest status, which would measure the repeat instead of the export.
int SpawnPlatform(const char* self, const std::string& address, int requests, int window,
                  const std::string& run) {
  std::vector<std::string> args{
      self,       "--platform",           address, "--requests", std::to_string(requests),
      "--window", std::to_string(window), "--run", run};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("posix_spawn");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ---- the agent side ----

// The state keeper as far as configuration export goes: the task write and the answer.
struct StateKeeperStandIn {
  explicit StateKeeperStandIn(bus::EventBus& eb) {
    std::string config =
        R"({"log":{"level":1,"file":"/var/log/zel/agent/zela.log","max_age":7,)"
        R"("max_size":10},"ports":{"app":5050,"updater":5051},"monitoring":)"
        R"({"static_data_timeout_in_sec":86400,"dynamic_data_timeout_in_sec":1200},)"
        R"("mqtt":{"host":"mqtts://platform.example","port":8883},"reg_host":)"
        R"("https://platform.example","storage_file":"/etc/zel/agent/storage.db"})";
    answer = Bytes(config.begin(), config.end());
    subs.push_back(
        bus::Subscribe(eb, bus::kAppAppTaskWrite, [this](const bus::Task&) { ++tasks; }));
    subs.push_back(bus::Subscribe(eb, bus::kCloudAgentConfigRequest,
                                  [this, &eb](const bus::Config& c, const bus::Meta& m) {
                                    auto a = c;
                                    a.Config = answer;
                                    bus::Reply(eb, bus::kAgentCloudConfigResponse, a, m);
                                  }));
  }
  Bytes answer;
  std::atomic<long> tasks{0};
  std::vector<bus::Subscription> subs;
};

// The real state keeper on a real store file (the agent's SQLite settings, every commit synced),
// with those of its handlers that a configuration export meets (`exports`: the task write, the
// export, the outbox's memory) and with `inbox` the inbox's. Its pause between a status and the
// data that follows is left out: it is a wait, not work.
struct KeeperOnStore {
  KeeperOnStore(bus::EventBus& eb, const Logger& log, const std::filesystem::path& dir,
                std::stop_token stop, bool exports, bool inbox) {
    using namespace bus;
    storage::StorageOptions options;
    options.sweep_period = Duration::zero();
    store = storage::SqliteStorage::Open((dir / "storage.db").string(), {}, options).value();
    store->SetSecretKey("bench");
    cnf = config::NewConfig(std::make_shared<config::DefaultProvider>(),
                            (dir / "config.yml").string());
    keeper = std::make_unique<core::StateKeeper>(
        eb, *store, *cnf, log, stop, nullptr, core::StateKeeperTimings{.step = Duration::zero()});
    auto& k = *keeper;
    if (exports) route(eb, k);
    if (!inbox) return;
    subs.push_back(SubscribeSync(eb, kAgentInboxWrite, [&k](const InboxEntry& e, const Meta& m) {
      k.handleInboxWrite(e, m);
    }));
    subs.push_back(SubscribeSync(eb, kAgentInboxDel, [&k](const InboxKeys& d, const Meta& m) {
      k.handleInboxDelete(d, m);
    }));
    subs.push_back(SubscribeSync(eb, kAgentInboxRequest, [&k](const IDRequest&, const Meta& m) {
      k.handleInboxRequest(m);
    }));
  }
  void route(bus::EventBus& eb, core::StateKeeper& k) {
    using namespace bus;
    subs.push_back(SubscribeSync(eb, kAppAppTaskWrite,
                                 [&k](const Task& t, const Meta& m) { k.handleTaskWrite(t, m); }));
    subs.push_back(
        Subscribe(eb, kAppAppUnfinishedTasksRequest,
                  [&k](const IDRequest&, const Meta& m) { k.handleUnfinishedTasks(m); }));
    subs.push_back(Subscribe(eb, kCloudAgentConfigRequest,
                             [&k](const Config& c) { k.handleConfigRequest(c); }));
    subs.push_back(SubscribeSync(eb, kAgentOutboxWrite, [&k](const OutboxEntry& e, const Meta& m) {
      k.handleOutboxWrite(e, m);
    }));
    subs.push_back(SubscribeSync(eb, kAgentOutboxDel, [&k](const OutboxKeys& d, const Meta& m) {
      k.handleOutboxDelete(d, m);
    }));
    subs.push_back(SubscribeSync(eb, kAgentOutboxRequest, [&k](const IDRequest&, const Meta& m) {
      k.handleOutboxRequest(m);
    }));
    subs.push_back(
        SubscribeSync(eb, kAgentOutboxLatestRequest,
                      [&k](const IDRequest& r, const Meta& m) { k.handleOutboxLatest(r, m); }));
  }
  std::unique_ptr<storage::SqliteStorage> store;
  std::shared_ptr<config::IConfig> cnf;
  std::unique_ptr<core::StateKeeper> keeper;
  std::vector<bus::Subscription> subs;  // last: dropped first
};

int RunAgent(const char* self, int requests, int rounds, int window, bool inbox, bool onStore) {
  const char* base = std::getenv("ZEL_BENCH_DIR");
  if (base) ::setenv("TMPDIR", base, 1);
  zel::testing::TempDir dir("zel-listener-bench");
  auto ca = zel::testing::TestCA::Create(dir.Path() / "ca");
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // Without TCP_NODELAY on the broker, Nagle's algorithm meeting delayed acknowledgements puts
  // about 40 ms into every exchange of small messages, and that is all one would measure.
  zel::testing::Mosquitto::Options brokerOptions;
  if (!std::getenv("ZEL_BENCH_NAGLE")) brokerOptions.extraConfig = "set_tcp_nodelay true";
  zel::testing::Mosquitto broker(ca, dir.Path() / "broker", brokerOptions);

  // The service's level: info, written nowhere.
  Logger log(
      {Logger::WithLogLevel(LogLevel::kInfo), Logger::WithOutput(std::make_shared<Discard>())});
  std::stop_source stop;
  {
    bus::EventBus eb(log);
    platform::testing::FakeParams params(eb);
    platform::testing::FakeAuth auth;
    std::unique_ptr<StateKeeperStandIn> inMemory;
    std::unique_ptr<zel::testing::OutboxStore> outboxInMemory;
    std::unique_ptr<KeeperOnStore> keeper;
    if (onStore) {
      keeper = std::make_unique<KeeperOnStore>(eb, log, dir.Path(), stop.get_token(), true, inbox);
    } else {
      inMemory = std::make_unique<StateKeeperStandIn>(eb);
      outboxInMemory = std::make_unique<zel::testing::OutboxStore>(eb);
      if (inbox)
        keeper =
            std::make_unique<KeeperOnStore>(eb, log, dir.Path(), stop.get_token(), false, true);
    }
    const std::string token = platform::testing::TokenExpiringIn(24h);
    params.Set("auid", kAuid);
    params.Set("token", token);
    params.Set("secret", "s");
    params.Set("appuid", "APP-1");
    params.Set("verified", true);
    platform::auth::TokenManager tm(auth, eb, log, stop.get_token());
    if (auto st = tm.Init(); !st) throw std::runtime_error(st.error().Text());
    auto client = platform::mqtt::Client::NewClient(broker.Address(), kAuid, token, tm.SessionID(),
                                                    &log, {platform::mqtt::WithVerified(true)})
                      .value();
    if (auto st = client->Connect({}); !st) throw std::runtime_error(st.error().Text());
    platform::mqtt::ClientSession session(*client);
    platform::outbox::Outbox outbox(stop.get_token(), eb, log);
    {
      platform::listener::Listener listener(stop.get_token(), eb, session, tm, outbox, log);
      std::stop_source windowStop;
      std::jthread task([&] { listener.Start(windowStop.get_token()); });

      std::cout << fmt::format(
          "Configuration export through the listener, {} at a time, state keeper {}, {}:\n", window,
          onStore ? "on a store file" : "in memory",
          inbox ? "with the inbox" : "without the inbox");
      std::cout << "warm-up, 500 requests:\n";
      if (SpawnPlatform(self, broker.Address(), 500, window, "warm-up") != 0) return 1;
      const long before = ResidentKiB();
      std::vector<long> after;
      for (int r = 0; r < rounds; ++r) {
        std::cout << fmt::format("round {}:\n", r + 1);
        if (SpawnPlatform(self, broker.Address(), requests, window, fmt::format("r{}", r + 1)) != 0)
          return 1;
        after.push_back(ResidentKiB());
      }
      std::cout << fmt::format("resident memory of the agent side: {} KiB after warm-up", before);
      for (size_t r = 0; r < after.size(); ++r)
        std::cout << fmt::format(", {} KiB after round {} ({:+} KiB)", after[r], r + 1,
                                 after[r] - before);
      if (inMemory) std::cout << fmt::format("\ntasks stored: {}", inMemory->tasks.load());
      std::cout << "\n";
      if (inbox) {
        auto left = keeper->store->GetKeys("inbox");
        std::cout << fmt::format("inbox entries left: {}\n", left ? left->size() : 0);
      }
      windowStop.request_stop();
      task.join();
      listener.Stop();
    }
    client.reset();
    stop.request_stop();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int requests = Arg(argc, argv, "--requests", 10000);
    const int window = Arg(argc, argv, "--window", 64);
    if (auto address = StrArg(argc, argv, "--platform"); !address.empty())
      return RunPlatform(address, requests, window, StrArg(argc, argv, "--run"));
    bool inbox = false, onStore = false;
    for (int i = 1; i < argc; ++i) {
      inbox = inbox || std::string(argv[i]) == "--inbox";
      onStore = onStore || std::string(argv[i]) == "--store";
    }
    return RunAgent(argv[0], requests, Arg(argc, argv, "--rounds", 2), window, inbox, onStore);
  } catch (const std::exception& e) {
    std::cerr << "listener_bench: " << e.what() << "\n";
    return 1;
  }
}
