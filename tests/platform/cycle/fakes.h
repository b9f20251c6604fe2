#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <condition_variable>
#include <mutex>

#include "bus/topics.h"
#include "foundation/base64.h"
#include "platform/auth/client.h"
#include "platform/platform_client.h"
#include "support/capture_log.h"

namespace zel::platform::testing {

// A JWT whose payload holds the given claims; the signature is not checked by the agent.
inline std::string MakeToken(const Json& claims) {
  auto b64url = [](const std::string& s) {
    std::string out = Base64Encode(std::string_view(s));
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  };
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".sig";
}
inline std::string TokenExpiringIn(std::chrono::seconds s) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return MakeToken(Json{{"iat", now}, {"exp", now + s.count()}});
}

// The parameter store of the state keeper, on the bus, in memory: values read back the way the
// real one returns them (numbers as doubles, absent keys as "").
class FakeParams {
 public:
  explicit FakeParams(bus::EventBus& eb) {
    writesSub_ = bus::SubscribeSync(eb, bus::kAnyAppParamWrite, [this](const bus::Param& p) {
      std::lock_guard lock(mu_);
      values_[p.Key] = p.Value;
      ++writes_[p.Key];
    });
    readsSub_ = bus::Subscribe(eb, bus::kAppAppParamRequest, [this, &eb](const bus::Param& p, const bus::Meta& m) {
      Json v = "";
      {
        std::lock_guard lock(mu_);
        if (auto it = values_.find(p.Key); it != values_.end()) v = it->second;
      }
      if (v.is_number()) v = v.get<double>();
      bus::Reply(eb, bus::kAppAppParamResponse, bus::Param{p.Key, v}, m);
    });
  }
  void Set(const std::string& k, Json v) {
    std::lock_guard lock(mu_);
    values_[k] = std::move(v);
  }
  Json Get(const std::string& k) {
    std::lock_guard lock(mu_);
    auto it = values_.find(k);
    return it == values_.end() ? Json() : it->second;
  }
  int Writes(const std::string& k) {
    std::lock_guard lock(mu_);
    return writes_[k];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Json> values_;
  std::map<std::string, int> writes_;
  // Declared last: dropped first, while the maps above are still there.
  bus::Subscription writesSub_, readsSub_;
};

// The authorization service, answering from scripted queues.
class FakeAuth : public auth::IClient {
 public:
  Result<auth::CredsNewResponse> GetNewCreds(std::stop_token, const auth::CredsNewRequest& req) override {
    std::lock_guard lock(mu_);
    newRequests.push_back(req);
    if (registrationError) return Fail(*registrationError);
    return registration;
  }
  Result<auth::TimeoutResponse> GetTimeout(std::stop_token, const std::string& auid) override {
    std::lock_guard lock(mu_);
    timeoutAuids.push_back(auid);
    if (timeouts.empty()) return Fail("no answer");
    auto t = timeouts.front();
    if (timeouts.size() > 1) timeouts.pop_front();
    return t;
  }
  Result<auth::CredsUpdateResponse> GetUpdateCreds(std::stop_token, const auth::CredsUpdateRequest& req) override {
    std::lock_guard lock(mu_);
    updateRequests.push_back(req);
    return refresh;
  }
  size_t Polls() {
    std::lock_guard lock(mu_);
    return timeoutAuids.size();
  }
  size_t Refreshes() {
    std::lock_guard lock(mu_);
    return updateRequests.size();
  }

  std::mutex mu_;
  std::optional<std::string> registrationError;
  auth::CredsNewResponse registration;
  auth::CredsUpdateResponse refresh;
  std::deque<auth::TimeoutResponse> timeouts;
  std::vector<auth::CredsNewRequest> newRequests;
  std::vector<auth::CredsUpdateRequest> updateRequests;
  std::vector<std::string> timeoutAuids;
};

// An MQTT session that counts what the cycle does with it.
// Runs once per window and returns at once, as the collector of earlier sessions does when
// there is nothing left to collect.
class OneShotWorker : public IWindowWorker {
 public:
  void Start(std::stop_token) override { ++starts; }
  void Stop() override { ++stops; }
  std::atomic<int> starts{0}, stops{0};
};

class FakeSession : public IMqttSession {
 public:
  Status Record() override {
    if (connects == 0) ++recordsBeforeConnect;
    ++records;
    if (recordFails) return Fail("database is locked");
    return {};
  }
  IWindowWorker* Collector() override { return &collector; }
  OneShotWorker collector;
  std::atomic<bool> recordFails{false};
  std::atomic<int> records{0}, recordsBeforeConnect{0};

  Status Connect(std::stop_token stop) override {
    if (holdUntilStop) {
      // A broker that never answers: the connect ends with the service's stop.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      return Fail("context canceled");
    }
    if (failConnects > 0) {
      --failConnects;
      return Fail("connection refused");
    }
    ++connects;
    connected = true;
    return {};
  }
  bool IsConnected() override { return connected; }
  void Disconnect() override {
    ++disconnects;
    connected = false;
  }
  mqtt::ISession& Messaging() override { return messaging; }
  mqtt::NullSession messaging;
  std::atomic<int> failConnects{0};
  std::atomic<bool> holdUntilStop{false};
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<bool> connected{false};
};

}  // namespace zel::platform::testing
