// The platform client as the service runs it: the real authorization service and broker.
#include "bus/topics.h"
#include "platform/mqtt/client.h"
#include "platform/mqtt/session_collector.h"
#include "platform/mqtt/topics.h"
#include "platform/platform_client.h"
#include "platform/rest/client.h"

namespace zel::platform {
namespace {

constexpr auto kStoreCall = std::chrono::seconds(3);

// Every topic the listener subscribes: the sessions of earlier starts hold these.
std::vector<std::string> InboundTopics(const std::string& auid) {
  return {mqtt::kInConfigImport.Name(auid),  mqtt::kInConfigExport.Name(auid),
          mqtt::kInConfigTemplateExport.Name(auid), mqtt::kInPushUpdate.Name(auid),
          mqtt::kInRegisterApp.Name(auid),   mqtt::kInVerifyApp.Name(auid),
          mqtt::kInConnectionInit.Name(auid), mqtt::kInConnectionStop.Name(auid)};
}

// The list of earlier sessions as an agent parameter, through the state keeper; a write answers
// whether the store took it.
mqtt::SessionStore ParamStore(bus::EventBus& eb, std::stop_token stop) {
  return {
      .load = [&eb, stop]() -> Result<Json> {
        auto answer = bus::CallWithResponse(
            eb, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
            [](std::string) { return bus::Param{std::string(mqtt::kSessionsParam), {}}; },
            kStoreCall, stop);
        if (!answer) return std::unexpected(answer.error());
        return answer->Value;
      },
      .save = [&eb, stop](const Json& list) -> Status {
        auto answer = bus::CallWithResponse(
            eb, bus::kAnyAppParamWrite, bus::kAnyAppParamWriteResponse,
            [&](std::string) { return bus::Param{std::string(mqtt::kSessionsParam), list}; },
            kStoreCall, stop);
        if (!answer) return std::unexpected(answer.error());
        if (!answer->Written()) return Fail(answer->Error);
        return {};
      }};
}

mqtt::CollectorTimings Timings(Duration connectJitter) {
  mqtt::CollectorTimings t;
  t.connectJitter = connectJitter;
  return t;
}

// One collection a window, ended by the window.
class CollectorWorker : public IWindowWorker {
 public:
  CollectorWorker(mqtt::Client& client, bus::EventBus& eb, std::stop_token service,
                  const SessionParams& p, const Logger& log)
      : topics_(InboundTopics(p.auid)),
        collector_(client, ParamStore(eb, service), &log, Timings(p.connectJitter),
                   [&eb](const Json& patch) { bus::Publish(eb, bus::kAgentStatusUpdate, patch); }) {}
  Status Record() { return collector_.Record(); }
  void Start(std::stop_token window) override { (void)collector_.Collect(topics_, window); }
  void Stop() override {}  // the window's stop ends a collection under way

 private:
  std::vector<std::string> topics_;
  mqtt::SessionCollector collector_;
};

// The broker session behind the window loop's view of it.
class MqttSession : public IMqttSession {
 public:
  MqttSession(std::unique_ptr<mqtt::Client> client, bus::EventBus& eb, std::stop_token service,
              const SessionParams& p, const Logger& log)
      : client_(std::move(client)),
        messaging_(*client_),
        collector_(*client_, eb, service, p, log) {}
  Status Connect(std::stop_token stop) override { return client_->Connect(stop); }
  bool IsConnected() override { return client_->IsConnected(); }
  void Disconnect() override { client_->Disconnect(); }
  mqtt::ISession& Messaging() override { return messaging_; }
  Status Record() override { return collector_.Record(); }
  IWindowWorker* Collector() override { return &collector_; }

 private:
  std::unique_ptr<mqtt::Client> client_;
  mqtt::ClientSession messaging_;
  CollectorWorker collector_;  // last: it goes before the client it uses
};

// A session that cannot be made (an unusable broker address) fails every connection, so the
// window loop logs it and tries again instead of ending.
class BrokenSession : public IMqttSession {
 public:
  explicit BrokenSession(Error err) : err_(std::move(err)) {}
  Status Connect(std::stop_token) override { return std::unexpected(err_); }
  bool IsConnected() override { return false; }
  void Disconnect() override {}
  mqtt::ISession& Messaging() override { return none_; }

 private:
  Error err_;
  mqtt::NullSession none_;
};

}  // namespace

std::unique_ptr<PlatformClient> NewPlatformClient(std::stop_token stop, bus::EventBus& eb,
                                                  WaitGroup& waitGroup, const std::string& regHost,
                                                  const Logger& log, WorkerFactory workers) {
  auto auth = auth::NewClient(rest::NewRestClient(log), regHost, log);
  SessionFactory sessions = [&log, &eb, stop](const SessionParams& p)
      -> std::unique_ptr<IMqttSession> {
    auto client = mqtt::Client::NewClient(p.address, p.auid, p.token, p.sessionID, &log,
                                          {mqtt::WithVerified(p.verified),
                                           mqtt::WithConnectJitter(p.connectJitter)});
    if (!client) return std::make_unique<BrokenSession>(client.error());
    return std::make_unique<MqttSession>(std::move(*client), eb, stop, p, log);
  };
  return std::make_unique<PlatformClient>(stop, eb, waitGroup, std::move(auth), log,
                                          std::move(sessions), std::move(workers));
}

}  // namespace zel::platform
