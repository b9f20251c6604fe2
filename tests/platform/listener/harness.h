/*
 * Records what passes between the listener and its surroundings, and feeds it answers chosen by
 * the test. The recorders append under a mutex from whatever thread delivers, and their readers
 * return copies, so a test can poll while traffic still flows. PlatformPeer talks through a real
 * client, so its results arrive with a delay and are waited for with a limit. BusPeers subscribes
 * on construction and must exist before the listener asks it anything. ScriptedSession needs no
 * network: Subscribe stores a handler that Deliver later runs, and UpdateCredentials drops the
 * stored handlers before it tells the rebuild callbacks.
 */
#pragma once

// What the listener meets in the tests: the platform on a real broker (a second MQTT session),
// the other components on the bus (state keeper, statistics sender, application server), and a
// scripted broker session for the cases a real broker cannot stage.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/topics.h"
#include "platform/auth/token_manager.h"
#include "platform/cycle/fakes.h"
#include "platform/listener/listener.h"
#include "platform/mqtt/client.h"
#include "platform/mqtt/session.h"
#include "platform/outbox/outbox.h"
#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/outbox_store.h"
#include "support/test_ca.h"

namespace zel::platform::listener::testing {

using namespace std::chrono_literals;
using zel::testing::Eventually;

// The platform's side of the broker: publishes tasks and answers, records what the agent sends
// (every topic that starts with "external/svc:"), in arrival order.
class PlatformPeer {
 public:
  // Returns once the subscription is confirmed, so whatever the agent publishes after construction
  // is recorded.
  PlatformPeer(const std::string& address, const Logger& log) {
    mqtt::Timings t;
    t.connectRetryInterval = 1s;
    client_ =
        mqtt::Client::NewClient(address, "PLT", "T", "P1", &log, {mqtt::WithTimings(t)}).value();
    // Throws because gtest's ASSERT macros cannot be used in a constructor; going on unconnected
    // would show up much later as unexplained timeouts.
    if (auto st = client_->Connect({}); !st) throw std::runtime_error(st.error().Text());
    // QoS 2, so that each message arrives with the QoS it was published with.
    auto tok = client_->Subscribe("external/#", 2, [this](const mqtt::Message& m) {
      // The wildcard also matches this peer's own publications, which the broker sends back to it.
      // "external/agent:A1/svc:plt.config/config_export" is dropped here, while
      // "external/svc:plt.config/agent:A1/report" is kept.
      if (!m.topic.starts_with("external/svc:")) return;
      std::lock_guard lock(mu_);
      got_.push_back(m);
    });
    // Error() returns a Status that is true on success, so its negation is the failure case.
    if (!tok->WaitTimeout(20s) || !tok->Error()) throw std::runtime_error("platform subscribe");
  }

  // A failed publication marks the test as failed but does not stop it, so a wait for the answer
  // still runs to its limit.
  void Send(const std::string& topic, const std::string& payload) {
    if (auto st = client_->Publish(topic, 1, false, payload); !st)
      ADD_FAILURE() << "platform publish: " << st.error().Text();
  }
  // To the agent's inbound topic of this name: "svc:plt.config/config_export" and so on.
  void SendToAgent(const std::string& auid, const std::string& rest, const std::string& payload) {
    // With auid "A1" and rest "svc:plt.config/config_export" the topic becomes
    // "external/agent:A1/svc:plt.config/config_export".
    Send("external/agent:" + auid + "/" + rest, payload);
  }

  // Copies under the lock, so callers can walk the result while the delivery thread goes on
  // appending to got_.
  std::vector<mqtt::Message> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<mqtt::Message> On(const std::string& topic) const {
    std::vector<mqtt::Message> out;
    for (auto& m : All())
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  std::vector<Json> JsonOn(const std::string& topic) const {
    std::vector<Json> out;
    // A payload that is not valid JSON makes the parse throw, so use On for topics whose payload
    // may be something else.
    for (auto& m : On(topic)) out.push_back(Json::parse(m.payload));
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Counts from the start of the test, not from this call: after one message has been seen,
  // waiting for the next one on the same topic takes n = 2.
  bool WaitFor(const std::string& topic, size_t n, std::chrono::seconds limit = 20s) const {
    return Eventually([&] { return On(topic).size() >= n; }, limit);
  }

  mqtt::Client& Client() { return *client_; }

 private:
  mutable std::mutex mu_;
  std::vector<mqtt::Message> got_;
  // Last, so that its delivery thread has ended before the messages it fills go.
  std::unique_ptr<mqtt::Client> client_;
};

// The state keeper, the application server and the statistics sender, as far as the listener
// meets them on the bus.
class BusPeers {
 public:
  // The handlers capture this and answer through eb_, so the bus must outlive this object.
  explicit BusPeers(bus::EventBus& eb) : eb_(eb) {
    subs_.push_back(bus::Subscribe(eb, bus::kAppAppTaskWrite, [this](const bus::Task& t) {
      std::lock_guard lock(mu_);
      tasks.push_back(t);
    }));
    subs_.push_back(bus::Subscribe(eb, bus::kAppAppUnfinishedTasksRequest,
                                   [this](const bus::IDRequest&, const bus::Meta& m) {
                                     bus::Tasks left;
                                     {
                                       // The list is copied under the lock and sent after it is
                                       // released, so nothing that runs during the reply finds mu_
                                       // held.
                                       std::lock_guard lock(mu_);
                                       left = unfinished;
                                     }
                                     bus::Reply(eb_, bus::kAppAppUnfinishedTasksResponse, left, m);
                                   }));
    subs_.push_back(bus::Subscribe(eb, bus::kCloudAgentConfigRequest,
                                   [this](const bus::Config& c, const bus::Meta& m) {
                                     // The answer starts as a copy of the request, so the fields
                                     // that identify it go back unchanged and just the content is
                                     // filled in.
                                     auto answer = c;
                                     answer.Config = ToBytes(R"({"log_level":1})");
                                     bus::Reply(eb_, bus::kAgentCloudConfigResponse, answer, m);
                                   }));
    subs_.push_back(bus::Subscribe(eb, bus::kCloudAgentTemplateRequest,
                                   [this](const bus::ConfigTemplate& c, const bus::Meta& m) {
                                     auto answer = c;
                                     answer.Template = ToBytes(R"({"title":"Агент"})");
                                     bus::Reply(eb_, bus::kAgentCloudTemplateResponse, answer, m);
                                   }));
    subs_.push_back(bus::Subscribe(eb, bus::kCloudAgentConfigReportRequest,
                                   [this](const bus::StartResponse& r, const bus::Meta& m) {
                                     ++reportRequests;
                                     auto answer = r;
                                     answer.AgentVersion = "0.2.2.0";
                                     answer.Status = "done";
                                     answer.Operation = "config_export";
                                     answer.Result = RawJson{R"({"log_level":1})"};
                                     bus::Reply(eb_, bus::kAgentCloudConfigReportResponse, answer,
                                                m);
                                   }));
    // Whoever takes an imported configuration reports its progress, as the state keeper and the
    // application server do.
    auto progress = [this](const bus::Config& c, const char* who) {
      {
        // Recorded before any status goes out: a test that has seen a status can already find the
        // import in Imports(). The lock ends with this block, so publishing happens without it.
        std::lock_guard lock(mu_);
        imports.push_back({who, c});
      }
      // Two publications in this order, each carrying the import's own request data and task id so
      // that it can be tied to that task.
      for (const char* status : {"executing", "done"})
        bus::Publish(eb_, bus::kAppCloudTaskResponse,
                     bus::TaskStatus{.CommonRequest = c.CommonRequest,
                                     .TaskType = "status_update",
                                     .TaskID = c.TaskID,
                                     .Status = status});
    };
    // progress is captured by value because it is a local of this constructor; a reference to it
    // would dangle when the first import arrives.
    subs_.push_back(bus::Subscribe(eb, bus::kCloudAgentConfigWrite,
                                   [progress](const bus::Config& c) { progress(c, "agent"); }));
    subs_.push_back(bus::Subscribe(eb, bus::kCloudAppConfigWrite,
                                   [progress](const bus::Config& c) { progress(c, "app"); }));
    subs_.push_back(bus::Subscribe(eb, bus::kAppAppUpdateWrite, [this](const bus::Update& u) {
      std::lock_guard lock(mu_);
      updates.push_back(u);
    }));
    subs_.push_back(bus::Subscribe(eb, bus::kAppAgentConnectedVerifiedRequest,
                                   [this](const bus::CommonRequest&, const bus::Meta& m) {
                                     bus::BusinessApps apps;
                                     {
                                       std::lock_guard lock(mu_);
                                       apps = connected;
                                     }
                                     bus::Reply(eb_, bus::kAppAgentConnectedVerifiedResponse, apps,
                                                m);
                                   }));
    subs_.push_back(bus::Subscribe(
        eb, bus::kAppAppStatisticsWrite, [this](const bus::IDRequest& r, const bus::Meta& m) {
          {
            std::lock_guard lock(mu_);
            statistics.push_back(r.ID);
          }
          // With ackStatistics off the id is still recorded but no reply is sent, which stages an
          // acknowledgement that never comes.
          if (ackStatistics) bus::Reply(eb_, bus::kAgentAppStatisticsAck, bus::IDRequest{r.ID}, m);
        }));
  }

  static Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  std::vector<bus::Task> Tasks() {
    std::lock_guard lock(mu_);
    return tasks;
  }
  std::vector<std::pair<std::string, bus::Config>> Imports() {
    std::lock_guard lock(mu_);
    return imports;
  }
  std::vector<bus::Update> Updates() {
    std::lock_guard lock(mu_);
    return updates;
  }
  std::vector<std::string> Statistics() {
    std::lock_guard lock(mu_);
    return statistics;
  }
  // What the store says a kill cut short, for the next listener.
  void SetUnfinished(bus::Tasks tasks) {
    // Replaces the list rather than adding to it, and affects requests answered from now on, so
    // set it before the listener that should see it asks.
    std::lock_guard lock(mu_);
    unfinished = std::move(tasks);
  }
  void SetConnected(bus::BusinessApps apps) {
    std::lock_guard lock(mu_);
    connected = std::move(apps);
  }

  // Atomic because the test thread uses these two without mu_ while bus handlers may be running.
  std::atomic<int> reportRequests{0};
  std::atomic<bool> ackStatistics{true};

 private:
  bus::EventBus& eb_;
  std::mutex mu_;
  std::vector<bus::Task> tasks;
  std::vector<std::pair<std::string, bus::Config>> imports;
  std::vector<bus::Update> updates;
  std::vector<std::string> statistics;
  bus::BusinessApps connected;
  bus::Tasks unfinished;
  std::vector<bus::Subscription> subs_;  // last: dropped first
};

// A completed subscribe or unsubscribe.
class DoneToken : public mqtt::Token {
 public:
  // A default Status means success; pass a failed one to make Error() report it. Both waits return
  // true at once either way.
  explicit DoneToken(Status st = {}) : st_(std::move(st)) {}
  bool Wait() override { return true; }
  bool WaitTimeout(Duration) override { return true; }
  Status Error() const override { return st_; }

 private:
  Status st_;
};

// A broker session scripted by the test: records what the listener does with it, delivers
// messages to the subscribed handlers on the caller's thread, and can hold publications.
class ScriptedSession : public mqtt::ISession {
 public:
  bool IsConnected() override { return connected; }
  // While hold_ is set the caller blocks here with no time limit, and its message is not yet in
  // Published(). With hold_ clear, publishing_ rises and falls under one lock, so WaitPublishing
  // cannot observe that call.
  Status Publish(const std::string& topic, int qos, bool, std::string_view payload) override {
    {
      std::unique_lock lock(mu_);
      ++publishing_;
      cv_.notify_all();
      // Waiting gives up the mutex, so several publishers can be held together and the other
      // methods still work. After Release they are recorded in the order they wake, which may
      // differ from the order they came.
      cv_.wait(lock, [&] { return !hold_; });
      --publishing_;
      published_.push_back({topic, std::string(payload), qos, false});
    }
    cv_.notify_all();
    return {};
  }
  mqtt::TokenPtr Subscribe(const std::string& topic, int, mqtt::MessageHandler handler) override {
    std::lock_guard lock(mu_);
    // A second subscription to the same topic replaces the handler but is still counted: two calls
    // for one topic leave Routes() at 1 and Subscribes() at 2.
    routes_[topic] = std::move(handler);
    ++subscribes_;
    return std::make_shared<DoneToken>();
  }
  mqtt::TokenPtr Unsubscribe(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    for (const auto& t : topics) routes_.erase(t);
    // Counts the topics asked for, whether or not a handler was stored for them.
    unsubscribed_ += topics.size();
    return std::make_shared<DoneToken>();
  }
  // A scripted rebuildError changes just the result: the password is still replaced, the handlers
  // dropped and the rebuild counted.
  Status UpdateCredentials(const std::string& token) override {
    Status result = rebuildError ? Status(Fail(*rebuildError)) : Status();
    std::vector<std::function<void(const Status&)>> cbs;
    {
      std::lock_guard lock(mu_);
      password_ = token;
      routes_.clear();  // a new session object carries no subscriptions
      ++rebuilds_;
      // Callbacks are copied here and run after the lock is released, since one that subscribes
      // again would otherwise deadlock on mu_. They run on the caller's thread, in order of
      // registration, before this method returns.
      for (auto& [id, cb] : rebuilt_) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb(result);
    return result;
  }
  std::string Password() override {
    std::lock_guard lock(mu_);
    return password_;
  }
  void SetConnectionBreakWill(const std::string& auid) override {
    std::lock_guard lock(mu_);
    will_ = auid;
  }
  int OnSessionRebuilt(std::function<void(const Status&)> cb) override {
    std::lock_guard lock(mu_);
    // Ids start at 1 and are not reused after a removal.
    rebuilt_[++nextID_] = std::move(cb);
    return nextID_;
  }
  void RemoveSessionRebuilt(int id) override {
    std::lock_guard lock(mu_);
    rebuilt_.erase(id);
  }

  // Runs the handler subscribed to `topic`; false when none is.
  bool Deliver(const std::string& topic, const std::string& payload) {
    mqtt::MessageHandler h;
    {
      std::lock_guard lock(mu_);
      // Exact lookup with no wildcard matching: pass the same string that was given to Subscribe.
      auto it = routes_.find(topic);
      if (it == routes_.end()) return false;
      // The handler is copied so that it runs without mu_ and may itself publish, subscribe or
      // unsubscribe.
      h = it->second;
    }
    h(mqtt::Message{topic, payload, 0, false});
    return true;
  }
  // Changes what Password() returns without a rebuild: handlers stay and no callback runs.
  void SetPassword(std::string p) {
    std::lock_guard lock(mu_);
    password_ = std::move(p);
  }
  // Pair with Release before joining any thread that may be publishing, or the join never ends.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    // Publishers and WaitPublishing share cv_, so waking a single waiter could pick the wrong one.
    cv_.notify_all();
  }
  bool WaitPublishing(int n) {
    std::unique_lock lock(mu_);
    // Counts publishers blocked at the same moment, not the total so far; gives false if fewer
    // than n are there within 20 seconds.
    return cv_.wait_for(lock, 20s, [&] { return publishing_ >= n; });
  }
  std::vector<mqtt::Message> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  size_t Routes() {
    std::lock_guard lock(mu_);
    return routes_.size();
  }
  int Subscribes() {
    std::lock_guard lock(mu_);
    return subscribes_;
  }
  size_t Unsubscribed() {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }
  int Rebuilds() {
    std::lock_guard lock(mu_);
    return rebuilds_;
  }
  std::string Will() {
    std::lock_guard lock(mu_);
    return will_;
  }
  size_t RebuildCallbacks() {
    std::lock_guard lock(mu_);
    return rebuilt_.size();
  }

  // Changed by the test alone. Publish does not look at it, so a publication succeeds even when
  // this is false.
  std::atomic<bool> connected{true};
  // Read without the lock, so set it before another thread can call UpdateCredentials.
  std::optional<std::string> rebuildError;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int publishing_ = 0;
  std::vector<mqtt::Message> published_;
  std::map<std::string, mqtt::MessageHandler> routes_;
  int subscribes_ = 0;
  size_t unsubscribed_ = 0;
  int rebuilds_ = 0;
  std::string password_;
  std::string will_;
  int nextID_ = 0;
  std::map<int, std::function<void(const Status&)>> rebuilt_;
};

}  // namespace zel::platform::listener::testing
