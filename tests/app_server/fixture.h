#pragma once

// An application server on loopback (any free port) with the bus, a state keeper on a temporary
// SQLite store (or a scripted store for failure paths), and a scripted platform side: what the
// cloud listener would answer over the bus.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_server/server.h"
#include "app_server/task_helpers.h"
#include "app_server/text_limits.h"
#include "bus/topics.h"
#include "config/config.h"
#include "core/state_keeper.h"
#include "proto/software_agent.grpc.pb.h"
#include "storage/sqlite_storage.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace zel::app_server::testing {

using namespace std::chrono_literals;
using zel::testing::Eventually;
namespace sa = software_agent;

// The platform as the cloud listener relays it: registration gives "uid-" plus the temporary id
// without its prefix; verification accepts one token.
struct ScriptedPlatform {
  enum class Mode { kAnswer, kRefuse, kSilent };
  std::atomic<Mode> registration{Mode::kAnswer};
  std::atomic<Mode> verification{Mode::kAnswer};
  static constexpr std::string_view kGoodToken = "good-token";

  std::mutex mu;
  std::vector<bus::BusinessApp> registrations, verifications;
  std::vector<bus::BusinessApp> inits, closes;  // connection notices
  std::vector<bus::TaskStatus> statuses;        // task statuses towards the platform
  std::vector<bus::Subscription> subs;

  void Attach(bus::EventBus& eb);
  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v;
  }
  // Statuses for one platform task, in order ("executing", "done", ...).
  std::vector<std::string> StatusesOf(const std::string& taskId);
  std::vector<bus::TaskStatus> ReportsOf(const std::string& taskId);
};

// Stands in for the state keeper where a test needs the store silent or refusing.
struct ScriptedStore {
  enum class Answer { kYes, kNo, kSilent };
  std::atomic<Answer> sessionWrite{Answer::kYes}, sessionRead{Answer::kYes}, appWrite{Answer::kYes},
      appRead{Answer::kYes}, pendingRead{Answer::kYes};
  std::vector<bus::Subscription> subs;
  // Sessions read back bound to this application.
  static constexpr std::string_view kAppId = "app00001";

  void Attach(bus::EventBus& eb);
};

// A channel to the server on loopback with a connection of its own (channels with the same
// arguments share one otherwise) and no bound on what it sends.
std::shared_ptr<grpc::Channel> OwnChannel(int port);

class AppServerTest : public ::testing::Test {
 protected:
  // Production timings except where the test needs shorter ones.
  static ServerOptions Options() {
    ServerOptions o;
    o.port = 0;
    o.timings.push = 300ms;
    o.timings.stopGrace = 2s;
    return o;
  }
  void SetUp() override;
  void TearDown() override;

  // Starts the server (with the real state keeper unless `scriptedStore`), waits until it listens.
  void StartServer(ServerOptions options = Options(), bool scriptedStore = false);
  void StopServer();

  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& sid = "") const;
  std::string Connect(const std::string& uid = "pos", const std::string& version = "1.0");
  // Connect, Register, Verify with the good token: {session id, instance id}.
  std::pair<std::string, std::string> RegisteredApp(const std::string& uid = "pos");
  std::string AppUidOf(const std::string& instanceId) { return "uid-" + instanceId; }

  template <class Req, class Resp>
  Result<Resp> Call(const bus::Topic<Req>& req, const bus::Topic<Resp>& resp, Req value) {
    return bus::CallWithResponse(
        eb_, req, resp, [&](std::string) { return value; }, 5s);
  }
  bus::Session StoredSession(const std::string& sid);
  bus::BusinessApp StoredApp(const std::string& id);
  bus::TaskPtr StoredTask(const std::string& id);
  void SendConfig(const std::string& appUid, const std::string& platformTaskId,
                  const std::string& text);
  // The stream's lines of the registry have settled: `n` open streams.
  bool RegistryHas(size_t n) {
    return Eventually([&] { return server_->Registry().Size() == n; });
  }

  zel::testing::TempDir tmp_{"zel-app-server"};
  zel::testing::CapturedLogger logger_;
  bus::EventBus eb_{logger_.log};
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::stop_source keeperStop_;
  std::unique_ptr<core::StateKeeper> keeper_;
  ScriptedPlatform platform_;
  ScriptedStore scripted_;

  std::stop_source serverStop_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status served_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sa::SessionService::Stub> session_;
  std::unique_ptr<sa::AuthorizationService::Stub> auth_;
  std::unique_ptr<sa::TaskService::Stub> tasks_;
  std::unique_ptr<sa::MonitoringService::Stub> monitor_;
};

}  // namespace zel::app_server::testing
