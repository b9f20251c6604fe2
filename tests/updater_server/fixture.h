#pragma once

// An updater server on loopback with the bus and a state keeper on a temporary SQLite store, and a
// real gRPC channel to it.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "bus/topics.h"
#include "config/config.h"
#include "core/state_keeper.h"
#include "net/listen.h"
#include "proto/updater_agent.grpc.pb.h"
#include "storage/sqlite_storage.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "updater_server/server.h"

namespace zel::updater_server::testing {

using namespace std::chrono_literals;
using zel::testing::Eventually;
namespace ua = updater_agent;

inline constexpr std::string_view kBroker = "mqtts://broker.zel.test";
inline constexpr int64_t kBrokerPort = 18883;

// A client context with a generous deadline, so a hung call fails the test instead of hanging it.
inline std::unique_ptr<grpc::ClientContext> Context(Duration limit = 10s) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
  return c;
}

class UpdaterServerTest : public ::testing::Test {
 protected:
  // Production values except the waits a test must not sit through.
  static ServerOptions Options() {
    ServerOptions o;
    o.port = 0;
    o.timings.retryDelay = [](int) -> Duration { return 20ms; };
    o.timings.stopGrace = 2s;
    return o;
  }

  void SetUp() override {
    storage::StorageOptions opts;
    opts.sweep_period = Duration::zero();
    auto st = storage::SqliteStorage::Open(tmp_.File("storage.db"), {"sessions", "tasks"}, opts);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(), tmp_.File("config.yml"));
    auto settings = cnf_->GetSettings();
    settings.Zel.ZELMqqtHost = std::string(kBroker);
    settings.Zel.ZELMqqtPort = kBrokerPort;
    cnf_->UpdateSettings(settings);
    keeper_ = std::make_unique<core::StateKeeper>(eb_, *store_, *cnf_, logger_.log,
                                                  stop_.get_token(), nullptr);
    keeper_->subscribe();
  }

  void TearDown() override {
    StopServer();
    EXPECT_TRUE(eb_.Stop(5s));
    keeper_.reset();
    store_.reset();
  }

  // Starts the server in a task of its own and waits until it listens.
  void StartServer(ServerOptions options = Options()) {
    server_ = NewServer(stop_.get_token(), eb_, *cnf_, logger_.log, std::move(options));
    serving_ = std::jthread([this] {
      server_->Start();
      returned_ = true;
    });
    ASSERT_TRUE(Eventually([&] { return server_->Port() > 0; })) << "the server never listened";
    channel_ = grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
    stub_ = ua::UpdateService::NewStub(channel_);
  }

  // Gives the stop signal and waits (boundedly) for Start to return.
  void StopServer() {
    stop_.request_stop();
    if (serving_.joinable()) {
      EXPECT_TRUE(Eventually([&] { return returned_.load(); })) << "Start ignored the stop";
      serving_.join();
    }
  }

  std::string Address() const { return ListenAddress("127.0.0.1", server_->Port()); }

  void Store(const std::string& key, Json value) {
    bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{key, std::move(value)});
  }

  zel::testing::TempDir tmp_{"zel-upd"};
  zel::testing::CapturedLogger logger_;
  bus::EventBus eb_{logger_.log};
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::stop_source stop_;
  std::unique_ptr<core::StateKeeper> keeper_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> returned_{false};
  std::jthread serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ua::UpdateService::Stub> stub_;
};

}  // namespace zel::updater_server::testing
