#pragma once

// The cloud listener: the platform's requests from its MQTT topics to the agent's bus, and the
// registration and verification of applications.
//
//   Listener listener(stop, eb, session, tokens, outbox, log);   // bus subscriptions, once
//   listener.Start(window);   // one window: subscribe, register and verify, notify; returns
//                             // when the window is stopped
//   listener.Stop();          // the window ends: nothing more is sent; the subscriptions stay
//
// Platform requests (configuration export, import, template, update pushes) are acknowledged
// first and handed to the bus; a request the agent has already taken (the broker delivers again
// what it was not sure reached the agent) is not run again: the platform gets its latest status
// once more. Everything for the platform goes through the outbox, which sends while a window's
// session is up. Registration and verification of applications (the agent itself included) go
// to the platform and their answers come back to the bus call that asked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/event_bus.h"
#include "bus/records.h"
#include "bus/topics.h"
#include "foundation/duration.h"
#include "foundation/callback_gate.h"
#include "foundation/error.h"
#include "log/logger.h"
#include "inventory/software.h"
#include "platform/auth/token_manager.h"
#include "platform/listener/app_requests.h"
#include "platform/listener/callers.h"
#include "platform/listener/inbox.h"
#include "platform/listener/outstanding.h"
#include "platform/listener/serial_worker.h"
#include "platform/mqtt/payloads.h"
#include "platform/mqtt/session.h"
#include "platform/mqtt/topics.h"
#include "platform/outbox/outbox.h"
#include "platform/window_worker.h"

namespace zel::platform::listener {

// Bus callers waiting for one kind of platform answer, at most.
inline constexpr size_t kCallersLimit = 256;

// Every wait of the listener; the defaults are the production values, tests shrink them.
struct ListenerTimings {
  // Before registering and verifying anew after the platform refused the agent.
  Duration errorPause = std::chrono::seconds(300);
  // Between attempts of a registration or verification that gets no answer, by attempt number
  // from 0; RetryTimeout when empty (5 s growing to an hour).
  std::function<Duration(int attempt)> retryDelay;
  // Bus calls for the stored "verified" flag and for the connected applications.
  Duration paramTimeout = std::chrono::seconds(3);
  // For the statistics acknowledgement after the agent has been registered.
  Duration statisticsAckTimeout = std::chrono::seconds(90);
  // How long a bus caller's wait for a platform answer is remembered; its own call gives up
  // after `callerWait`.
  Duration callerExpiry = std::chrono::seconds(5);
  Duration callerWait = std::chrono::seconds(3);
  // How long an application's registration or verification that has gone out is awaited before
  // another call for the same application sends one of its own; a call before then joins it.
  Duration answerDue = std::chrono::seconds(30);
  // How long such requests, and the answers that came after their callers had gone, are kept.
  Duration lateAnswerMemory = std::chrono::hours(48);
  // How long each platform request waits before it is handled (kept in the inbox meanwhile).
  // Zero in production; end-to-end tests set it through ZELA_TEST_INBOUND_HOLD_SEC to stop the
  // agent between a request's arrival and its handling.
  Duration inboundHold = Duration::zero();
  InboxLimits inbox{};
};

class Listener : public IWindowWorker {
 public:
  using Timings = ListenerTimings;

  // Subscribes the bus handlers and runs again what a kill cut short; nothing goes to the broker
  // before Start.
  Listener(std::stop_token stop, bus::EventBus& eb, mqtt::ISession& client, auth::TokenManager& tm,
           outbox::Outbox& outbox, const Logger& log, Timings timings = {});
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Start(std::stop_token window) override;
  void Stop() override;

  // Makes sure the session uses the current token; rebuilds it with a new one.
  Status CheckTokenAndReconnect();
  // Asks the state keeper for the start report, once per run (again after ResetStartReportFlag).
  void SendStartReport();
  void ResetStartReportFlag();

 private:
  using Handlers = std::map<std::string, mqtt::MessageHandler>;

  // Start and Stop.
  Handlers buildHandlers(const std::string& auid);
  void subscribeAll(const Handlers& handlers, bool restoring);
  void restoreSubscriptions();
  void onSessionRebuilt(const Status& connected);
  mqtt::MessageHandler gated(void (Listener::*handler)(const mqtt::Message&));
  void waitForEnd(std::stop_token stop);

  // Inbound platform requests.
  void handlerTopicGetConfig(const mqtt::Message& msg);
  void handlerTopicSetConfig(const mqtt::Message& msg);
  void handlerTopicGetConfigTemplate(const mqtt::Message& msg);
  void handlerTopicBusinessAppUpdate(const mqtt::Message& msg);
  enum class TaskKind { kExport, kImport, kTemplate };
  void handleTaskRequest(const mqtt::Message& msg, TaskKind kind);
  // Stores the task, acknowledges it and hands it to the component that does it.
  void run(const mqtt::TaskRequest& req, std::string_view payload, TaskKind kind,
           const bus::CommonRequest& common, const std::string& agentID);
  void resumeUnfinished(std::stop_token stop);
  // What a previous run received and did not handle, handled now in the order of arrival.
  void handleLeftInbound();
  // The test setting's wait before a platform request is handled.
  void holdInbound(const mqtt::Message& msg);
  // True when the request of this task or operation was taken before: its latest status goes to
  // the platform again instead.
  bool repeated(const std::string& taskId);

  // Registration and verification requests.
  void handleBusinessAppRegister(const bus::BusinessApp& app);
  void handleBusinessAppVerify(const bus::BusinessApp& app);
  void registerForCaller(const bus::BusinessApp& app, const bus::Meta& meta);
  void verifyForCaller(const bus::BusinessApp& app, const bus::Meta& meta);
  using AppHandler = void (Listener::*)(const bus::BusinessApp&);
  void callHandlerWithRetry(AppHandler handler, std::string_view topicName,
                            const bus::BusinessApp& app);
  Status postRequest(const mqtt::OutboundTopic& topic, const std::string& payload,
                     const std::string& logged);
  void handleBusinessAppErrorRegister(const bus::BusinessApp& app);
  void RegisterAndVerify(std::stop_token stop);

  // Answers to registration and verification.
  void handlerRegisterAnswer(const mqtt::Message& msg);
  void handlerVerifyAnswer(const mqtt::Message& msg);
  // Offers a decoded answer to the agent's outstanding request it names; true when taken.
  bool routeAnswer(std::string_view topicName, const std::vector<std::string>& ids);
  void handlerTopicBusinessAppRegResponse(const mqtt::Message& msg,
                                          const mqtt::AppRegResponse& resp, bool outstanding);
  void handlerTopicBusinessAppVerifyResponse(const mqtt::Message& msg,
                                             const mqtt::AppVerifyResponse& resp, bool outstanding);
  void followUpRefused(const std::string& id);
  void agentRegistered(std::string appUID);
  void agentVerified();
  // `earlier`: the answer came from a session an earlier start left; no caller of this start
  // gets it, but what it says is applied as a late answer.
  void replyRegistered(const bus::BusinessApp& app, bool earlier = false);
  void replyVerified(const bus::BusinessApp& app, bool earlier = false);
  void lateAnswer(const mqtt::Message& msg);
  // Answers that came after their callers had gone: kept for the application's next call and
  // written to the store.
  void lateRegistration(const bus::BusinessApp& app, const std::optional<AppRequests::Request>& req);
  void lateVerification(const bus::BusinessApp& app, const std::optional<AppRequests::Request>& req);
  void addCaller(Callers& callers, const std::string& key, const bus::Meta& meta,
                 std::string_view topicName);
  void refuseAllRegistrations();
  void refuseAllVerifications();

  // Connection notices and their answers.
  void notifyAboutVerifiedApps(std::stop_token stop);
  void handleBusinessAppConnectionInit(const bus::BusinessApps& apps);
  void handleBusinessAppConnectionStop(const bus::BusinessApps& apps, const bus::Meta& meta);
  Status sendBusinessAppConnection(const mqtt::OutboundTopic& topic, const bus::BusinessApps& apps,
                                   const std::string& externalID);
  void handlerTopicBusinessAppConnectionInitResponse(const mqtt::Message& msg);
  void handlerTopicBusinessAppConnectionStopResponse(const mqtt::Message& msg);
  Result<mqtt::AppConnectionInitResponse> processBusinessAppConnectionResponse(
      const mqtt::Message& msg);

  // The service's stop, or the listener going away.
  std::stop_source own_;
  std::stop_callback<std::function<void()>> byService_;
  bus::EventBus& eb_;
  mqtt::ISession& client_;
  auth::TokenManager& tm_;
  outbox::Outbox& outbox_;
  const Logger& log_;
  Timings timings_;
  inventory::Software software_;

  std::shared_ptr<Inbox> inbox_;
  // Lets MQTT handlers and rebuild callbacks run only while the listener is alive; shared with
  // them, since a callback may outlive the listener's handle on it.
  std::shared_ptr<CallbackGate> gate_;
  int rebuiltID_ = 0;

  // Start and Stop of one window do not interleave their broker work.
  std::mutex windowMu_;
  // Runs of Start under way; the listener does not go before they have returned.
  std::mutex startsMu_;
  std::condition_variable startsCv_;
  int starts_ = 0;
  std::mutex handlersMu_;
  std::shared_ptr<const Handlers> handlers_;  // absent until the first Start

  std::mutex startReportMu_;
  bool startReportSent_ = false;

  OutstandingRequests outstanding_;
  std::atomic<bool> recovering_{false};
  Callers registrations_;   // temporary id → callers of the registration answer
  Callers verifications_;   // application id → callers of the verification answer
  Callers disconnections_;  // notice id → caller of the disconnection answer
  std::mutex joinMu_;         // an application's call and its earlier request
  AppRequests registering_;  // by application name and version
  AppRequests verifying_;    // by application id and secret
  // A window's session is up: what is queued now goes out at once.
  std::atomic<bool> windowOpen_{false};

  // The task that acts on the agent's own registration and verification (never on the MQTT
  // delivery thread).
  std::unique_ptr<SerialWorker> followUps_;

  // Declared last: dropped first, before anything their handlers use.
  std::vector<bus::Subscription> subs_;
};

}  // namespace zel::platform::listener
