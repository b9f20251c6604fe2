// footprint_soak: the load of bench/footprint.sh's soak against a running agent. It plays the
// platform, publishing configuration-export requests on the broker of a running
// zel-platform-sim and counting the agent's answers, and business applications, each session on
// a connection of its own: connect, register once (authenticate in later sessions), a task stream
// opened and cancelled, pings, a pending-task request, disconnect.
//
//   footprint_soak --state-dir DIR --app-addr 127.0.0.1:PORT [--requests N] [--sessions M] ...
//
// Requests are kept at most --in-flight at a time: the agent answers an export after a pause of
// its own, and its inbound queue is bounded. A request the agent never answers (sent while its
// connection window was closed) counts as lost after --timeout seconds. Progress goes to standard
// error every 10 s; the last line on standard output sums up. SIGINT or SIGTERM ends the run early.
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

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

struct RequestCounts {
  long sent = 0, answered = 0, failed = 0, lost = 0;
};

struct SessionCounts {
  long done = 0, failed = 0;
  std::string lastError;
};

// Export requests to the agent through the simulator's broker, at most `inFlight` unanswered.
class Requests {
 public:
  Requests(std::string auid, std::string appUID, int inFlight, Duration timeout)
      : auid_(std::move(auid)), appUID_(std::move(appUID)), inFlight_(inFlight),
        timeout_(timeout) {}

  Status Connect(const std::string& url, const std::string& caFile) {
    auto link = sim::BrokerLink::Connect(
        url, caFile, fmt::format("footprint-soak-{}", ::getpid()),
        {fmt::format("external/svc:plt.config/agent:{}/config_export", auid_)},
        [this](sim::BrokerLink&, const std::string&, const std::string& payload) {
          onAnswer(payload);
        });
    if (!link) return Fail(link.error());
    link_ = std::move(*link);
    return {};
  }

  void Run(long target) {
    std::unique_lock lock(mu_);
    while (counts_.answered + counts_.failed < target && !gInterrupted) {
      while (static_cast<int>(waiting_.size()) < inFlight_ &&
             counts_.answered + counts_.failed + static_cast<long>(waiting_.size()) < target) {
        const std::string id = fmt::format("footprint-{}", ++seq_);
        auto request = sim::BuildTask(sim::TaskOrder{
            .kind = sim::TaskKind::kExport, .auid = auid_, .appUID = appUID_, .taskID = id});
        if (!request) {
          fmt::print(stderr, "footprint_soak: {}\n", request.error().Text());
          return;
        }
        waiting_[id] = Clock::now() + timeout_;
        ++counts_.sent;
        lock.unlock();
        auto st = link_->Publish(request->topic, request->payload, request->qos);
        lock.lock();
        if (!st) fmt::print(stderr, "footprint_soak: publish: {}\n", st.error().Text());
      }
      answered_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = Clock::now();
      std::erase_if(waiting_, [&](const auto& w) {
        if (w.second > now) return false;
        ++counts_.lost;
        return true;
      });
    }
  }

  RequestCounts Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  void onAnswer(const std::string& payload) {
    Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return;
    const std::string task = j.value("task", std::string());
    const std::string status = j.value("status", std::string());
    if (status != "done" && status != "error") return;
    std::lock_guard lock(mu_);
    if (waiting_.erase(task) == 0) return;  // not ours, or already counted as lost
    ++(status == "done" ? counts_.answered : counts_.failed);
    answered_.notify_all();
  }

  const std::string auid_, appUID_;
  const int inFlight_;
  const Duration timeout_;
  std::unique_ptr<sim::BrokerLink> link_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, Clock::time_point> waiting_;
  RequestCounts counts_;
  long seq_ = 0;
};

// One application session from connect to disconnect, on a connection of its own.
Status PlaySession(const std::string& address, std::string& instanceId) {
  grpc::ChannelArguments args;
  // Each session dials anew, as a separate application process would.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  app_client::Client client(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args), "",
      std::chrono::seconds(10));
  if (auto id = client.Connect("footprint-app", "1.0.0", "footprint"); !id)
    return Fail(id.error());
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
      (void)client.Tasks({}, 0, [](const auto&) {}, stop);
    });
    if (auto times = client.Ping(3); !times) return Fail(times.error());
    // NOT_FOUND is the answer when nothing was put off, the usual case here.
    if (auto st = client.Pending(); !st && !st.error().Text().starts_with("NOT_FOUND"))
      return Fail(st.error());
  }
  return client.Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Soak load for bench/footprint.sh: platform requests and application sessions"};
  std::string stateDir, address;
  long requests = 10000, sessions = 1000;
  int inFlight = 32, timeoutSeconds = 5, sessionPauseMs = 0;
  cli.add_option("--state-dir", stateDir, "the running simulator's state folder")->required();
  cli.add_option("--app-addr", address, "the agent's application server, host:port")->required();
  cli.add_option("--requests", requests, "export requests to have answered")->capture_default_str();
  cli.add_option("--in-flight", inFlight, "unanswered requests at most")->capture_default_str();
  cli.add_option("--timeout", timeoutSeconds, "seconds before a request counts as lost")
      ->capture_default_str();
  cli.add_option("--sessions", sessions, "application sessions")->capture_default_str();
  cli.add_option("--session-pause", sessionPauseMs, "milliseconds between sessions")
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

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

  Requests platform(auid, registry.OwnApp(auid), inFlight, std::chrono::seconds(timeoutSeconds));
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
      if (st) {
        ++apps.done;
      } else {
        ++apps.failed;
        apps.lastError = st.error().Text();
      }
      if (sessionPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sessionPauseMs));
    }
  });
  std::atomic<bool> finished{false};
  std::jthread progress([&] {
    auto next = Clock::now() + std::chrono::seconds(10);
    while (!finished && !gInterrupted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() < next) continue;
      next += std::chrono::seconds(10);
      const auto r = platform.Counts();
      std::lock_guard lock(sessionsMu);
      fmt::print(stderr, "  soak: requests answered {}/{} ({} lost), sessions {}/{} ({} failed)\n",
                 r.answered + r.failed, requests, r.lost, apps.done + apps.failed, sessions,
                 apps.failed);
    }
  });

  if (requests > 0) platform.Run(requests);
  applications.join();
  finished = true;
  progress.join();

  const auto r = platform.Counts();
  fmt::print("requests: {} sent, {} answered done, {} answered error, {} lost; sessions: {} "
             "completed, {} failed{}\n",
             r.sent, r.answered, r.failed, r.lost, apps.done, apps.failed,
             apps.lastError.empty() ? "" : " (last: " + apps.lastError + ")");
  return gInterrupted ? 1 : 0;
}
