#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "foundation/duration.h"
#include "log/logger.h"
#include "foundation/wait_group.h"
#include "platform/auth/client.h"
#include "platform/auth/token_manager.h"
#include "platform/mqtt/session.h"
#include "platform/window_worker.h"

namespace zel::platform {

// What a connection window needs of the MQTT session.
class IMqttSession {
 public:
  virtual ~IMqttSession() = default;
  virtual Status Connect(std::stop_token stop) = 0;
  virtual bool IsConnected() = 0;
  virtual void Disconnect() = 0;
  // The same session as the listener and the sender use it.
  virtual mqtt::ISession& Messaging() = 0;
  // Lists the session's identifier before its first connect, so that a later start can collect
  // what the broker keeps for it.
  virtual Status Record() { return {}; }
  // Collects, once a window's session is up, the sessions earlier starts left at the broker;
  // null when there is nothing of the kind to do.
  virtual IWindowWorker* Collector() { return nullptr; }
};

// How the MQTT session is made once the identity is in place.
struct SessionParams {
  std::string address;
  std::string auid;
  std::string token;
  std::string sessionID;
  bool verified = false;
  Duration connectJitter = std::chrono::seconds(10);
};
using SessionFactory = std::function<std::unique_ptr<IMqttSession>(const SessionParams&)>;

// Makes the listener and the sender at the first successful connection; either may be absent.
struct WindowWorkers {
  std::unique_ptr<IWindowWorker> listener;
  std::unique_ptr<IWindowWorker> sender;
};
using WorkerFactory =
    std::function<WindowWorkers(mqtt::ISession& session, auth::TokenManager& tokens)>;

struct PlatformClientTimings {
  // What one second of a platform-given length is; tests shrink it.
  Duration second = std::chrono::seconds(1);
  std::function<Duration(int attempt)> retryDelay;  // RetryTimeout when empty
  Duration connectFailurePause = std::chrono::seconds(10);
  Duration paramTimeout = std::chrono::seconds(3);
  Duration connectJitter = std::chrono::seconds(10);
  auth::TokenManagerTimings tokens{};
};

// Drives the agent's presence on the broker in the windows the platform grants.
class PlatformClient {
 public:
  using Timings = PlatformClientTimings;
  PlatformClient(std::stop_token stop, bus::EventBus& eb, WaitGroup& parentWaitGroup,
                 std::shared_ptr<auth::IClient> clientREST, const Logger& log,
                 SessionFactory sessions, WorkerFactory workers = {}, Timings timings = {});
  ~PlatformClient();
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  // Starts the initialisation task and returns at once.
  void InitWithRetry(const std::string& mqttAddress);
  // Ends the active work of a window: listener, sender, broker session.
  void Stop();

  auth::TokenManager& Tokens() { return *tokenManager_; }

 private:
  class Timer;

  void initTask();
  void start();
  bool startActiveWork();
  void updateConnectionParameters();
  void StartDisconnectWaiter();
  void StartNextConnectionWaiter();
  void runWorker(IWindowWorker& worker, std::stop_token window, const char* add,
                 const char* started, const char* release);
  Result<Json> readParam(const std::string& key);

  std::stop_token ctx_;
  WaitGroup& parentWaitGroup_;
  std::shared_ptr<auth::IClient> clientREST_;
  bus::EventBus& eb_;
  const Logger& log_;
  SessionFactory sessions_;
  WorkerFactory workers_;
  Timings timings_;

  std::unique_ptr<auth::TokenManager> tokenManager_;
  std::unique_ptr<IMqttSession> clientMQTT_;
  WindowWorkers cloud_;
  // The stop of the workers of the window that runs now; also given by the service's stop.
  struct Window {
    std::stop_source stop;
    std::stop_callback<std::function<void()>> byService;
    explicit Window(std::stop_token service)
        : byService(service, std::function<void()>([this] { stop.request_stop(); })) {}
  };
  std::unique_ptr<Window> window_;

  Duration nextConnection_{0};
  Duration connectionTTL_{0};
  std::string mqttAddress_;
  // The broker the session was made for: what the operator's status names.
  std::string sessionAddress_;

  std::unique_ptr<Timer> disconnectTimer_;
  std::unique_ptr<Timer> nextConnectionTimer_;
  std::vector<std::unique_ptr<Timer>> finishedTimers_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void spawn(std::function<void()> body);  // joins tasks that have ended first
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  std::jthread initTask_;
};

// The real client: REST transport and authorization client for `regHost`, the MQTT session on
// the platform's broker.
std::unique_ptr<PlatformClient> NewPlatformClient(std::stop_token stop, bus::EventBus& eb,
                                                  WaitGroup& waitGroup, const std::string& regHost,
                                                  const Logger& log, WorkerFactory workers = {});

}  // namespace zel::platform
