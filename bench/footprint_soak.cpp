// footprint_soak: the load of bench/footprint.sh's and bench/soak.sh's soaks against a running
// agent. It plays the platform, publishing configuration-export requests on the broker of a
// running zel-platform-sim and counting the agent's answers, and business applications, each
// session on a connection of its own: connect, register once (authenticate in later sessions), a
// task stream opened and cancelled, pings, a pending-task request, disconnect.
//
//   footprint_soak --state-dir DIR --app-addr 127.0.0.1:PORT [--requests N] [--sessions M] ...
//
// Requests are kept at most --in-flight at a time: the agent answers an export after a pause of
// its own, and its inbound queue is bounded. A request the agent never answers (sent while its
// connection window was closed) counts as lost after --timeout seconds. Progress goes to standard
// error every 10 s; the last line on standard output sums up. SIGINT or SIGTERM ends the run early.
//
// With --imports-every N an application also answers tasks: one more application (the importer)
// registers through the agent and then, over and over, connects, authenticates, holds its task
// stream open for --importer-hold seconds answering DONE to every task, and disconnects; every
// Nth platform request is then a configuration import for it. An import is handled once the
// importer got it or the agent reported it delivered; one the agent refuses (no open stream:
// the importer is between sessions) or never answers (no window) is expected, counted, and no
// failure. --until-stopped drops the counts: the run lasts until SIGINT or SIGTERM and then ends
// with status 0.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app_client/client.h"
#include "foundation/record.h"
#include "platform_sim/broker_link.h"
#include "platform_sim/conversation.h"
#include "platform_sim/state_file.h"
#include "platform_sim/tasks.h"

namespace {

using namespace zel;
namespace sim = zel::platform_sim;
using Clock = std::chrono::steady_clock;

std::atomic<bool> gInterrupted{false};
extern "C" void OnSignal(int) { gInterrupted = true; }

// Sleeps in short steps so that a signal or `stop` ends the wait soon.
void Pause(Duration d, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + d;
  while (!gInterrupted && !stop && Clock::now() < until)
    std::this_thread::sleep_for(
        std::min<Duration>(std::chrono::milliseconds(100), until - Clock::now()));
}

// The key of the import's configuration that names the platform task: the agent gives the
// application's task an id of its own.
constexpr const char* kTaskKey = "footprint_task";

struct RequestCounts {
  long sent = 0, answered = 0, failed = 0, lost = 0;
  // Imports: handled (the importer got it, or the agent reported it delivered), refused (no
  // open stream), lost (no answer: no window), answers (the importer's answer reached the
  // platform).
  long importsSent = 0, importsHandled = 0, importsRefused = 0, importsLost = 0,
       importsAnswered = 0;
};

// Sessions played to the end, or failed with the last failure's text.
struct SessionCounts {
  long done = 0, failed = 0;
  std::string lastError;

  void Add(const Status& st) {
    if (st) {
      ++done;
    } else {
      ++failed;
      lastError = st.error().Text();
    }
  }
  // " (last: <error>)", or nothing when no session failed.
  std::string Last() const { return lastError.empty() ? "" : " (last: " + lastError + ")"; }
};

struct ImporterCounts {
  SessionCounts streams;  // sessions that held their task stream
  long received = 0;
};

// Export requests (and imports) to the agent through the simulator's broker, at most `inFlight`
// unanswered.
class Requests {
 public:
  Requests(std::string auid, std::string appUID, int inFlight, Duration timeout, long importsEvery)
      : auid_(std::move(auid)),
        appUID_(std::move(appUID)),
        inFlight_(inFlight),
        timeout_(timeout),
        importsEvery_(importsEvery) {}

  Status Connect(const std::string& url, const std::string& caFile) {
    std::vector<std::string> filters{
        fmt::format("external/svc:plt.config/agent:{}/config_export", auid_)};
    if (importsEvery_ > 0)
      filters.push_back(fmt::format("external/svc:plt.config/agent:{}/config_import", auid_));
    auto link = sim::BrokerLink::Connect(url, caFile, fmt::format("footprint-soak-{}", ::getpid()),
                                         std::move(filters),
                                         [this](sim::BrokerLink&, const std::string&,
                                                const std::string& payload) { onAnswer(payload); });
    if (!link) return Fail(link.error());
    link_ = std::move(*link);
    return {};
  }

  // The platform's id of the application imports go to; until it is known, none are sent.
  void SetImportApp(std::string appUID) {
    std::lock_guard lock(mu_);
    importApp_ = std::move(appUID);
  }

  // The importer got the task.
  void Received(const std::string& taskID) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(taskID);
    if (it == waiting_.end() || !it->second.import) return;
    if (!it->second.settled) settle(it->second, counts_.importsHandled);
  }

  void Run(long target) {
    std::unique_lock lock(mu_);
    while (settled_ < target && !gInterrupted) {
      while (unsettled_ < inFlight_ && settled_ + unsettled_ < target) {
        const long n = ++seq_;
        const std::string id = fmt::format("footprint-{}", n);
        const bool import = importsEvery_ > 0 && n % importsEvery_ == 0 && !importApp_.empty();
        sim::TaskOrder order{
            .kind = sim::TaskKind::kExport, .auid = auid_, .appUID = appUID_, .taskID = id};
        if (import) {
          order.kind = sim::TaskKind::kImport;
          order.appUID = importApp_;
          order.fileText = Json{{kTaskKey, id}, {"kkt_port", "/dev/ttyUSB0"}}.dump();
        }
        auto request = sim::BuildTask(order);
        if (!request) {
          fmt::print(stderr, "footprint_soak: {}\n", request.error().Text());
          return;
        }
        waiting_[id] = Waiting{.deadline = Clock::now() + timeout_, .import = import};
        ++unsettled_;
        ++(import ? counts_.importsSent : counts_.sent);
        lock.unlock();
        auto st = link_->Publish(request->topic, request->payload, request->qos);
        lock.lock();
        if (!st) fmt::print(stderr, "footprint_soak: publish: {}\n", st.error().Text());
      }
      answered_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = Clock::now();
      std::erase_if(waiting_, [&](auto& w) {
        const Waiting& r = w.second;
        if (r.deadline > now) return false;
        if (!r.settled) {
          --unsettled_;
          ++(r.import ? counts_.importsLost : counts_.lost);
        }
        return true;
      });
    }
  }

  RequestCounts Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  struct Waiting {
    Clock::time_point deadline;
    bool import = false;
    bool settled = false;    // counted; an import stays a while for the importer's answer
    bool delivered = false;  // imports: the agent reported it delivered ("done")
    int executing = 0;       // imports: the second "executing" is the importer's answer
  };

  void settle(Waiting& r, long& counter) {
    r.settled = true;
    --unsettled_;
    ++settled_;
    ++counter;
    answered_.notify_all();
  }

  void onAnswer(const std::string& payload) {
    Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return;
    const std::string task = j.value("task", std::string());
    const std::string status = j.value("status", std::string());
    std::lock_guard lock(mu_);
    auto it = waiting_.find(task);
    if (it == waiting_.end()) return;  // not ours, or already counted as lost
    Waiting& r = it->second;
    if (!r.import) {
      if (status != "done" && status != "error") return;
      settle(r, status == "done" ? counts_.answered : counts_.failed);
      waiting_.erase(it);
      return;
    }
    // An import: accepted, executing, then "done" once delivered to a stream or "error" when
    // none is open; the importer's answer comes back as another "executing", which may overtake
    // the delivery report.
    if (status == "error") {
      if (!r.settled) settle(r, counts_.importsRefused);
      waiting_.erase(it);
      return;
    }
    if (status == "done") {
      r.delivered = true;
      if (!r.settled) settle(r, counts_.importsHandled);
    } else if (status == "executing" && ++r.executing == 2) {
      ++counts_.importsAnswered;
    } else {
      return;
    }
    if (r.delivered && r.executing >= 2) {
      waiting_.erase(it);
    } else {
      r.deadline = Clock::now() + timeout_;
    }
  }

  const std::string auid_, appUID_;
  const int inFlight_;
  const Duration timeout_;
  const long importsEvery_;
  std::unique_ptr<sim::BrokerLink> link_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, Waiting> waiting_;
  RequestCounts counts_;
  std::string importApp_;
  long seq_ = 0;
  long settled_ = 0;    // answered, failed, imports handled or refused
  long unsettled_ = 0;  // sent, neither settled nor lost yet
};

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address) {
  grpc::ChannelArguments args;
  // Each session dials anew, as a separate application process would.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// One application session from connect to disconnect, on a connection of its own.
Status PlaySession(const std::string& address, std::string& instanceId) {
  app_client::Client client(NewChannel(address), "", std::chrono::seconds(10));
  if (auto id = client.Connect("footprint-app", "1.0.0", "footprint"); !id) return Fail(id.error());
  if (instanceId.empty()) {
    // Registration goes through the platform; while no window is open it fails, and a later
    // session tries again.
    if (auto id = client.Register(); id && !id->empty()) instanceId = *id;
  } else if (auto reply = client.Authenticate(instanceId); !reply) {
    return Fail(reply.error());
  }
  {
    // Cancelled when the block is left, whichever way.
    std::jthread stream([&](std::stop_token stop) {
      (void)client.Tasks(
          {}, 0, [](const auto&) {}, stop);
    });
    if (auto times = client.Ping(3); !times) return Fail(times.error());
    // NOT_FOUND is the answer when nothing was put off, the usual case here.
    if (auto st = client.Pending(); !st && !st.error().Text().starts_with("NOT_FOUND"))
      return Fail(st.error());
  }
  return client.Disconnect();
}

// The application that answers imports: registers once, then session after session holds its
// task stream open for `hold`, answering DONE to every task.
class Importer {
 public:
  Importer(std::string address, std::filesystem::path stateDir, std::string auid, Duration hold,
           Requests& platform)
      : address_(std::move(address)),
        stateDir_(std::move(stateDir)),
        auid_(std::move(auid)),
        hold_(hold),
        platform_(platform) {}

  void Run() {
    while (!gInterrupted && !stop_) {
      auto st = session();
      {
        std::lock_guard lock(mu_);
        counts_.streams.Add(st);
      }
      // Registration waits for a window; a failed session is not retried at once.
      if (!st) Pause(std::chrono::seconds(1), stop_);
    }
  }

  ImporterCounts Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

  void Stop() { stop_ = true; }

 private:
  Status session() {
    app_client::Client client(NewChannel(address_), "", std::chrono::seconds(10));
    if (auto id = client.Connect("footprint-importer", "1.0.0", "footprint"); !id)
      return Fail(id.error());
    if (instanceId_.empty()) {
      auto id = client.Register();
      if (!id || id->empty()) {
        (void)client.Disconnect();
        return Fail(id ? Error("registration gave no id") : id.error());
      }
      instanceId_ = *id;
    } else if (auto reply = client.Authenticate(instanceId_); !reply) {
      (void)client.Disconnect();
      return Fail(reply.error());
    }
    if (appUID_.empty()) {
      // The platform knows the application by an id of its own, given at registration for the
      // temporary id the agent made of the instance id.
      sim::Registry registry(stateDir_ / "applications.json");
      if (registry.Load()) {
        auto agent = registry.Agents().find(auid_);
        if (agent != registry.Agents().end())
          for (const auto& app : agent->second.applications)
            if (app.temporaryID.ends_with(instanceId_)) appUID_ = app.id;
      }
      if (!appUID_.empty()) platform_.SetImportApp(appUID_);
    }
    Status streamed;
    {
      std::stop_source stop;
      std::jthread stream([&] {
        streamed = client.Tasks(
            {app_client::Answer{.status = software_agent::DONE, .message = ""}}, 0,
            [this](const software_agent::TaskRequest& task) {
              const Json config = Json::parse(task.configuration().configuration(), nullptr, false);
              {
                std::lock_guard lock(mu_);
                ++counts_.received;
              }
              if (config.is_object()) platform_.Received(config.value(kTaskKey, std::string()));
            },
            stop.get_token());
      });
      Pause(hold_, stop_);
      stop.request_stop();
    }
    if (!streamed) {
      (void)client.Disconnect();
      return Fail(streamed.error());
    }
    return client.Disconnect();
  }

  const std::string address_;
  const std::filesystem::path stateDir_;
  const std::string auid_;
  const Duration hold_;
  Requests& platform_;
  std::string instanceId_, appUID_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  ImporterCounts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Soak load for bench/footprint.sh: platform requests and application sessions"};
  std::string stateDir, address;
  long requests = 10000, sessions = 1000, importsEvery = 0;
  int inFlight = 32, timeoutSeconds = 5, sessionPauseMs = 0, holdSeconds = 5;
  bool untilStopped = false;
  cli.add_option("--state-dir", stateDir, "the running simulator's state folder")->required();
  cli.add_option("--app-addr", address, "the agent's application server, host:port")->required();
  cli.add_option("--requests", requests, "export requests to have answered")->capture_default_str();
  cli.add_option("--in-flight", inFlight, "unanswered requests at most")->capture_default_str();
  cli.add_option("--timeout", timeoutSeconds, "seconds before a request counts as lost")
      ->capture_default_str();
  cli.add_option("--sessions", sessions, "application sessions")->capture_default_str();
  cli.add_option("--session-pause", sessionPauseMs, "milliseconds between sessions")
      ->capture_default_str();
  cli.add_option("--imports-every", importsEvery,
                 "every Nth request a configuration import for an application that answers it "
                 "(0: none)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--importer-hold", holdSeconds,
                 "seconds the importing application holds its task stream per session")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_flag("--until-stopped", untilStopped,
               "no counts: run until SIGINT or SIGTERM, then end with status 0");
  CLI11_PARSE(cli, argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (untilStopped) requests = sessions = LONG_MAX;
  // "/N" after a count, unless there is no N.
  auto of = [&](long n) { return untilStopped ? std::string() : fmt::format("/{}", n); };

  auto simText = sim::ReadWholeFile(std::filesystem::path(stateDir) / sim::kSimulatorFile);
  if (!simText) {
    fmt::print(stderr, "footprint_soak: no running simulator in {}\n", stateDir);
    return 1;
  }
  const Json simInfo = Json::parse(*simText, nullptr, false);
  sim::Registry registry(std::filesystem::path(stateDir) / "applications.json");
  if (auto st = registry.Load(); !st) {
    fmt::print(stderr, "footprint_soak: {}\n", st.error().Text());
    return 1;
  }
  const std::string auid = registry.MostRecentAgent();
  if (!simInfo.is_object() || auid.empty()) {
    fmt::print(stderr, "footprint_soak: no agent has talked to the simulator yet\n");
    return 1;
  }

  Requests platform(auid, registry.OwnApp(auid), inFlight, std::chrono::seconds(timeoutSeconds),
                    requests > 0 ? importsEvery : 0);
  if (requests > 0) {
    if (auto st = platform.Connect(simInfo.value("local_mqtt_url", std::string()),
                                   simInfo.value("ca_file", std::string()));
        !st) {
      fmt::print(stderr, "footprint_soak: {}\n", st.error().Text());
      return 1;
    }
  }

  std::mutex sessionsMu;
  SessionCounts apps;
  std::jthread applications([&] {
    std::string instanceId;
    for (long i = 0; i < sessions && !gInterrupted; ++i) {
      auto st = PlaySession(address, instanceId);
      std::lock_guard lock(sessionsMu);
      apps.Add(st);
      if (sessionPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sessionPauseMs));
    }
  });
  const bool importing = requests > 0 && importsEvery > 0;
  Importer importer(address, stateDir, auid, std::chrono::seconds(holdSeconds), platform);
  std::jthread importerThread;
  if (importing) importerThread = std::jthread([&] { importer.Run(); });
  // What the importer did, for the progress and the summary.
  auto importText = [&](const RequestCounts& r) {
    if (!importing) return std::string();
    const auto i = importer.Counts();
    return fmt::format(
        "; imports: {} sent, {} handled, {} refused, {} lost, {} answers reached the platform; "
        "importer: {} streams held, {} failed, {} tasks received and answered{}",
        r.importsSent, r.importsHandled, r.importsRefused, r.importsLost, r.importsAnswered,
        i.streams.done, i.streams.failed, i.received, i.streams.Last());
  };
  std::atomic<bool> finished{false};
  std::jthread progress([&] {
    auto next = Clock::now() + std::chrono::seconds(10);
    while (!finished && !gInterrupted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() < next) continue;
      next += std::chrono::seconds(10);
      const auto r = platform.Counts();
      std::lock_guard lock(sessionsMu);
      fmt::print(stderr, "  soak: requests answered {}{} ({} lost), sessions {}{} ({} failed){}\n",
                 r.answered + r.failed, of(requests), r.lost, apps.done + apps.failed, of(sessions),
                 apps.failed, importText(r));
    }
  });

  if (requests > 0) platform.Run(requests);
  // Imports need the importer for as long as requests go out.
  importer.Stop();
  if (importerThread.joinable()) importerThread.join();
  applications.join();
  finished = true;
  progress.join();

  const auto r = platform.Counts();
  fmt::print(
      "requests: {} sent, {} answered done, {} answered error, {} lost; sessions: {} "
      "completed, {} failed{}{}\n",
      r.sent, r.answered, r.failed, r.lost, apps.done, apps.failed,
      apps.Last(), importText(r));
  return gInterrupted && !untilStopped ? 1 : 0;
}
