// The platform client as the service runs it: the real authorization service and broker.
#include "platform/mqtt/client.h"
#include "platform/platform_client.h"
#include "platform/rest/client.h"

namespace zel::platform {
namespace {

// The broker session behind the window loop's view of it.
class MqttSession : public IMqttSession {
 public:
  explicit MqttSession(std::unique_ptr<mqtt::Client> client)
      : client_(std::move(client)), messaging_(*client_) {}
  Status Connect(std::stop_token stop) override { return client_->Connect(stop); }
  bool IsConnected() override { return client_->IsConnected(); }
  void Disconnect() override { client_->Disconnect(); }
  mqtt::ISession& Messaging() override { return messaging_; }

 private:
  std::unique_ptr<mqtt::Client> client_;
  mqtt::ClientSession messaging_;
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
  SessionFactory sessions = [&log](const SessionParams& p) -> std::unique_ptr<IMqttSession> {
    auto client = mqtt::Client::NewClient(p.address, p.auid, p.token, p.sessionID, &log,
                                          {mqtt::WithVerified(p.verified),
                                           mqtt::WithConnectJitter(p.connectJitter)});
    if (!client) return std::make_unique<BrokenSession>(client.error());
    return std::make_unique<MqttSession>(std::move(*client));
  };
  return std::make_unique<PlatformClient>(stop, eb, waitGroup, std::move(auth), log,
                                          std::move(sessions), std::move(workers));
}

}  // namespace zel::platform
