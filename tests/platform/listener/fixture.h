#pragma once

// A listener on a real broker over TLS, with the platform as a second session on the same broker
// and the agent's other components on the bus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "harness.h"

namespace zel::platform::listener::testing {

using platform::testing::FakeAuth;
using platform::testing::FakeParams;
using platform::testing::TokenExpiringIn;
using zel::testing::CapturedLogger;
using zel::testing::Mosquitto;
using zel::testing::TempDir;
using zel::testing::TestCA;

inline const std::string kAuid = "A1";
inline const std::string kOutRegister = "external/svc:plt.management/agent:A1/register_app";
inline const std::string kOutVerify = "external/svc:plt.management/agent:A1/verify_app";
inline const std::string kOutConnInit = "external/svc:plt.update/agent:A1/connection_init";
inline const std::string kOutConnStop = "external/svc:plt.update/agent:A1/connection_stop";
inline const std::string kOutExport = "external/svc:plt.config/agent:A1/config_export";
inline const std::string kOutReport = "external/svc:plt.config/agent:A1/report";
inline const std::string kInExport = "svc:plt.config/config_export";
inline const std::string kInRegister = "svc:plt.management/register_app";
inline const std::string kInVerify = "svc:plt.management/verify_app";
inline const std::string kInConnInit = "svc:plt.update/connection_init";
inline const std::string kInConnStop = "svc:plt.update/connection_stop";

// Both MQTT sessions of a test trust its own authority.
inline bool Trust(const TestCA& ca) {
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  return true;
}

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    timings_.errorPause = 50ms;
    // Long enough that nothing is sent twice unless a test asks for it.
    timings_.retryDelay = [](int) { return Duration(30s); };
    timings_.statisticsAckTimeout = 20s;
    timings_.callerExpiry = 30s;
    fast_.connectRetryInterval = 1s;
  }
  ~ListenerTest() override {
    StopWindow();
    listener_.reset();
    stop_.request_stop();
  }

  // The agent's identity as the store keeps it; an empty `appuid` makes a freshly installed
  // agent with a temporary one.
  void Identity(const std::string& appuid, bool verified, const std::string& auid = kAuid,
                std::chrono::seconds tokenLife = 1h) {
    token_ = TokenExpiringIn(tokenLife);
    params_.Set("auid", auid);
    params_.Set("token", token_);
    params_.Set("secret", "s");
    if (!appuid.empty()) params_.Set("appuid", appuid);
    params_.Set("verified", verified);
    auth::TokenManagerTimings t;
    t.registrationJitter = 1ms;
    t.refreshJitterBound = 1ms;
    tm_ = std::make_unique<auth::TokenManager>(auth_, eb_, log_.log, stop_.get_token(), t);
    ASSERT_TRUE(tm_->Init());
    auto c = mqtt::Client::NewClient(broker_.Address(), auid, token_, tm_->SessionID(), &log_.log,
                                     {mqtt::WithTimings(fast_), mqtt::WithVerified(verified)});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    agent_ = std::move(*c);
    ASSERT_TRUE(agent_->Connect({}).has_value());
    session_ = std::make_unique<mqtt::ClientSession>(*agent_);
  }

  void MakeListener() {
    listener_ = std::make_unique<Listener>(stop_.get_token(), eb_, *session_, *tm_, *outbox_,
                                           log_.log, timings_);
  }

  // Runs one window's Start in a task of its own, as the connection cycle does, and waits until
  // the listener has subscribed.
  void StartWindow() {
    const size_t started = log_.lines->Count("Слушатель сообщений от облака запущен");
    window_ = std::stop_source();
    windowTask_ = std::jthread([this, w = window_.get_token()] { listener_->Start(w); });
    ASSERT_TRUE(Eventually(
        [&] { return log_.lines->Count("Слушатель сообщений от облака запущен") > started; }));
  }
  void StopWindow() {
    window_.request_stop();
    if (windowTask_.joinable()) windowTask_.join();
    if (listener_) listener_->Stop();
  }

  // A configuration export with this task id; true once its answer has reached the platform,
  // by which time every message the platform sent before it has been handled.
  bool ExportRoundTrip(const std::string& task, std::chrono::seconds limit = 20s) {
    platform_.SendToAgent(kAuid, kInExport,
                          R"({"type":"config_export","task":")" + task + R"(","appuid":"x"})");
    return Eventually(
        [&] {
          for (const auto& j : platform_.JsonOn(kOutExport))
            if (j["task"] == task && j["status"] == "done") return true;
          return false;
        },
        limit);
  }

  std::string TempAppUID() const { return tm_->AppUID(); }

  TempDir dir_{"zel-listener"};
  TestCA ca_ = TestCA::Create(dir_.Path() / "ca");
  bool trusted_ = Trust(ca_);
  Mosquitto broker_{ca_, dir_.Path() / "broker"};
  CapturedLogger log_;
  CapturedLogger platformLog_;
  std::stop_source stop_;
  bus::EventBus eb_{log_.log};
  FakeParams params_{eb_};
  FakeAuth auth_;
  BusPeers peers_{eb_};
  zel::testing::OutboxStore outboxStore_{eb_};
  std::unique_ptr<outbox::Outbox> outbox_ =
      std::make_unique<outbox::Outbox>(stop_.get_token(), eb_, log_.log);
  ListenerTimings timings_;
  mqtt::Timings fast_;
  std::string token_;
  std::unique_ptr<auth::TokenManager> tm_;
  std::unique_ptr<mqtt::Client> agent_;
  std::unique_ptr<mqtt::ClientSession> session_;
  PlatformPeer platform_{broker_.Address(), platformLog_.log};
  std::unique_ptr<Listener> listener_;
  std::stop_source window_;
  std::jthread windowTask_;
};

}  // namespace zel::platform::listener::testing
