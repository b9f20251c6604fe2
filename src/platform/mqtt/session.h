#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "platform/mqtt/client.h"

namespace zel::platform::mqtt {

// What the listener and the sender need of the broker session: the real client on a real broker,
// or a fake in tests.
class ISession {
 public:
  virtual ~ISession() = default;
  virtual bool IsConnected() = 0;
  virtual Status Publish(const std::string& topic, int qos, bool retained,
                         std::string_view payload) = 0;
  // Publishes on the current session object without holding up the session's other
  // operations while it completes; ends early at `stop`.
  virtual Status PublishUnlocked(const std::string& topic, int qos, bool retained,
                                 std::string_view payload, std::stop_token /*stop*/) {
    return Publish(topic, qos, retained, payload);
  }
  virtual TokenPtr Subscribe(const std::string& topic, int qos, MessageHandler handler) = 0;
  virtual TokenPtr Unsubscribe(const std::vector<std::string>& topics) = 0;
  // Replaces the password and rebuilds the session with it.
  virtual Status UpdateCredentials(const std::string& token) = 0;
  // Rebuilds the session with `token` unless it already uses it: one rebuild for one new token,
  // however many users notice it at once.
  virtual Status RenewCredentials(const std::string& token) {
    std::lock_guard lock(renewMu_);
    if (Password() == token) return {};
    return UpdateCredentials(token);
  }
  virtual std::string Password() = 0;
  // Arms the connection-break will for sessions built from now on.
  virtual void SetConnectionBreakWill(const std::string& auid) = 0;
  // Told after every rebuild of the session (connected or not); the id removes the callback.
  virtual int OnSessionRebuilt(std::function<void(const Status& connected)> callback) = 0;
  virtual void RemoveSessionRebuilt(int id) = 0;
  // Keeps inbound messages in `inbox` from their arrival until handled (null: no longer).
  virtual void SetInbox(std::shared_ptr<IInbox> /*inbox*/) {}

 private:
  std::mutex renewMu_;
};

// The real client seen through ISession.
class ClientSession : public ISession {
 public:
  explicit ClientSession(Client& client) : client_(client) {}
  bool IsConnected() override { return client_.IsConnected(); }
  Status Publish(const std::string& topic, int qos, bool retained,
                 std::string_view payload) override {
    return client_.Publish(topic, qos, retained, payload);
  }
  Status PublishUnlocked(const std::string& topic, int qos, bool retained, std::string_view payload,
                         std::stop_token stop) override {
    return client_.PublishUnlocked(topic, qos, retained, payload, std::move(stop));
  }
  TokenPtr Subscribe(const std::string& topic, int qos, MessageHandler handler) override {
    return client_.Subscribe(topic, qos, std::move(handler));
  }
  TokenPtr Unsubscribe(const std::vector<std::string>& topics) override {
    return client_.Unsubscribe(topics);
  }
  Status UpdateCredentials(const std::string& token) override {
    return client_.UpdateCredentials(token);
  }
  std::string Password() override { return client_.Password(); }
  void SetConnectionBreakWill(const std::string& auid) override {
    client_.SetConnectionBreakWill(auid);
  }
  int OnSessionRebuilt(std::function<void(const Status&)> callback) override {
    return client_.OnSessionRebuilt(std::move(callback));
  }
  void RemoveSessionRebuilt(int id) override { client_.RemoveSessionRebuilt(id); }
  void SetInbox(std::shared_ptr<IInbox> inbox) override { client_.SetInbox(std::move(inbox)); }

 private:
  Client& client_;
};

// A session that is never connected: every operation fails. Stands in where no broker session
// could be made.
class NullSession : public ISession {
 public:
  bool IsConnected() override { return false; }
  Status Publish(const std::string&, int, bool, std::string_view) override {
    return Fail("MQTT отключен");
  }
  TokenPtr Subscribe(const std::string&, int, MessageHandler) override { return nullptr; }
  TokenPtr Unsubscribe(const std::vector<std::string>&) override { return nullptr; }
  Status UpdateCredentials(const std::string&) override { return Fail("MQTT отключен"); }
  std::string Password() override { return {}; }
  void SetConnectionBreakWill(const std::string&) override {}
  int OnSessionRebuilt(std::function<void(const Status&)>) override { return 0; }
  void RemoveSessionRebuilt(int) override {}
};

}  // namespace zel::platform::mqtt
