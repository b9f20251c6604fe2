#pragma once

// The agent's one MQTT session with the platform broker (MQTT 3.1.1 over TLS on Paho).
//
//   auto client = Client::NewClient(address, auid, token, sessionID, &log,
//                                   {WithVerified(verified), WithConnectJitter(10s)});
//   (*client)->Connect(stop);                       // start of a window
//   (*client)->Subscribe(topic, 1, handler)->Wait();
//   (*client)->Publish(topic, 1, false, payload);
//   (*client)->Disconnect();                        // end of a window
//
// Every operation but SetConnectionBreakWill is serialised behind one lock. UpdateCredentials
// replaces the session object; the new one carries none of the old subscriptions, so users that
// need them register with OnSessionRebuilt and subscribe again.
//
// A connected session that drops is brought back by the client itself: the first attempt a few
// seconds after the drop, the waits doubling up to a maximum, each with a random extra so that
// many devices that lost one broker together do not all come back in the same second. When the
// broker has not kept the session across the drop (it restarted without persistence, or another
// node took over), the OnSessionRebuilt users are told as after a rebuild, since the broker has
// forgotten their subscriptions; a kept session is left alone.
//
// Inbound messages wait in a bounded queue for the delivery thread that runs the handlers. Paho
// acknowledges a message to the broker when its arrival callback returns, and the callback
// returns once the message is queued: a full queue holds the broker back instead of dropping.
// A message that arrives before its subscription is made again (after a rebuild) is held,
// bounded, until it is. Destroying the client stops the delivery after the handler
// under way (the backlog is dropped) and closes the session cleanly, so the broker keeps the will.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"

namespace zel::platform::mqtt {

// The connection-break notice the broker publishes for the agent on an unclean drop.
inline constexpr std::string_view kConnectionBreakTopic =
    "external/svc:plt.update/agent:{}/connection_break";

std::string ConnectionBreakTopic(std::string_view auid);
std::string ClientIdentifier(std::string_view auid, std::string_view sessionID);
std::string UserName(std::string_view auid);

// True when `topic` falls under the subscription filter (MQTT "+" and "#" wildcards).
bool TopicMatches(std::string_view filter, std::string_view topic);

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
  uint64_t inboxEntry = 0;  // where the inbox keeps it; 0 when it is not kept
  // Kept by the broker in a session an earlier start of the agent left: an answer in it answers
  // a request of that start, never one made since.
  bool earlier = false;
};
using MessageHandler = std::function<void(const Message&)>;

// Keeps inbound messages on disk from their arrival until their handlers are done with them, so
// that what the broker counts as delivered survives a stop or a kill of the agent.
class IInbox {
 public:
  virtual ~IInbox() = default;
  // On the arrival callback, before it returns and before the message is queued: the entry
  // that keeps the message, or 0 when it could not be kept (it is handled all the same).
  virtual uint64_t Keep(const Message& message) = 0;
  // Every handler of the message has run.
  virtual void Done(uint64_t entry) = 0;
};

// Completion of a subscribe or unsubscribe.
class Token {
 public:
  virtual ~Token() = default;
  // Waits for completion at most the client's operation wait; true when completed.
  virtual bool Wait() = 0;
  // True when completed within `limit`.
  virtual bool WaitTimeout(Duration limit) = 0;
  // The outcome once completed (none while still pending).
  virtual Status Error() const = 0;
};
using TokenPtr = std::shared_ptr<Token>;

// Session timings; the defaults are the production values, tests shrink them.
struct Timings {
  Duration operationWait = std::chrono::seconds(5);  // connect and publish completion
  Duration quiesce = std::chrono::milliseconds(250);  // in-flight work allowed at disconnect
  Duration keepAlive = std::chrono::seconds(30);
  Duration connectTimeout = std::chrono::seconds(30);
  // Reconnection after a drop: the first attempt comes the retry interval after it, each
  // further wait doubles up to the maximum, and every wait gets a random extra in [0, jitter].
  Duration connectRetryInterval = std::chrono::seconds(5);
  Duration maxReconnectInterval = std::chrono::minutes(10);
  Duration reconnectJitter = std::chrono::seconds(30);
};

// What a broker can make the client hold; the defaults are the production values.
struct Limits {
  size_t maxPayload = size_t{1} << 20;  // a larger message is dropped before it is read
  size_t maxQueuedMessages = 256;       // inbound messages waiting for their handlers
  size_t maxQueuedBytes = size_t{16} << 20;
  // Messages waiting for their subscription to be made again after a rebuild.
  size_t maxHeldMessages = 64;
};

// The wait before reconnection attempt `attempt` (0: the first after the drop): the retry
// interval doubled `attempt` times, at most the maximum, plus `jitter` kept within
// [0, reconnectJitter].
Duration ReconnectWait(const Timings& timings, int attempt, Duration jitter);
// A uniformly random extra in [0, bound] (0 when the bound is not positive).
Duration ReconnectJitter(Duration bound);

class Client;
struct CallbackGate;
using Option = std::function<void(Client&)>;
Option WithVerified(bool verified);
Option WithConnectJitter(Duration jitter);
Option WithTimings(Timings timings);
Option WithLimits(Limits limits);

class Client {
 public:
  // A client with a session object created but not connected. `log` may be null: nothing is
  // logged then. Fails when the broker address or identity is unusable.
  static Result<std::unique_ptr<Client>> NewClient(std::string broker, std::string auid,
                                                   std::string token, std::string sessionID,
                                                   const Logger* log,
                                                   std::vector<Option> options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Arms the last will for session objects created from now on (the next UpdateCredentials).
  void SetConnectionBreakWill(const std::string& auid);

  // Waits the connect jitter (ended by `stop`), then connects within the operation wait.
  Status Connect(std::stop_token stop);
  void Disconnect();
  // Connected, or re-establishing a dropped connection on its own.
  bool IsConnected();

  Status Publish(const std::string& topic, int qos, bool retained, std::string_view payload);
  // Publishes on the current session object and waits for completion (at most the operation
  // wait) without holding the lock, so that a slow broker does not hold up every other
  // operation; ends early at `stop`.
  Status PublishUnlocked(const std::string& topic, int qos, bool retained,
                         std::string_view payload, std::stop_token stop);
  // The handler receives messages on topics under `topic`, one at a time in arrival order, on
  // the client's delivery thread (never destroy the client from a handler). The returned token
  // is not waited for here.
  TokenPtr Subscribe(const std::string& topic, int qos, MessageHandler handler);
  TokenPtr Unsubscribe(const std::vector<std::string>& topics);

  // A message for this agent that the broker delivered on another connection (a session an
  // earlier start left behind): it goes the way of the session's own arrivals, to the handlers of
  // the current subscriptions through the same bounded queue, and returns once it is queued. It
  // waits for room, and for its subscription when the session is being rebuilt, so that the
  // other connection's broker is held back instead; `cancel` ends the wait (the message then goes
  // in beyond the bound). Marked `earlier`.
  void Arrive(Message message, const std::atomic<bool>& cancel);
  // The broker has acknowledged a subscription of the current session object to each filter.
  bool Subscribed(const std::vector<std::string>& filters);

  // Replaces the password and the session object, then connects the new one.
  Status UpdateCredentials(const std::string& token);
  // The password the session uses now.
  std::string Password();

  // Inbound messages are kept in `inbox` from now on, and those it keeps are marked done in it
  // once handled; null stops both. A message that arrived but was not handled when the client
  // goes (a stop, a kill) stays in the inbox.
  void SetInbox(std::shared_ptr<IInbox> inbox);

  // Called every time the session object has been rebuilt, connected or not (on the caller's
  // thread of UpdateCredentials, after it has its result), and after an automatic reconnection
  // that found no session kept on the broker (on the client's reconnection thread, with
  // success). Returns an id for removal.
  int OnSessionRebuilt(std::function<void(const Status& connected)> callback);
  void RemoveSessionRebuilt(int id);

  const std::string& ClientID() const { return clientID_; }
  const std::string& LoginName() const { return userName_; }
  const std::string& Broker() const { return broker_; }
  int64_t ReconnectAttempts() const { return reconnects_.load(); }
  // A dropped session waits for its next reconnection attempt, or one is under way.
  bool ReconnectPending() const;
  // Inbound messages waiting for their handlers, and their topic and payload bytes.
  size_t QueuedMessages() const;
  size_t QueuedBytes() const;
  // Inbound messages dropped so far: the payload too large, or held too long for a subscription.
  int64_t DroppedMessages() const;

 private:
  struct Link;
  struct Session;
  struct Delivery;
  struct Reconnection;
  enum class Attempt { kRetry, kKept, kNotKept, kGone };
  friend Option WithVerified(bool);
  friend Option WithConnectJitter(Duration);
  friend Option WithTimings(Timings);
  friend Option WithLimits(Limits);

  Client(std::string broker, std::string clientID, std::string userName, std::string password,
         const Logger* log);
  Result<std::unique_ptr<Session>> newSession();  // mu_ held (or not yet shared)
  Result<Link> newLink(Session& s);               // a new Paho client for the session
  void onMessage(Session* s, const std::atomic<bool>& closing, Message message);
  void letGo(Link& link);
  Status connectSession(Session& s);   // mu_ held
  void disconnectSession(Session& s);  // mu_ held
  void retire(Link link);              // mu_ held
  void deliver(std::stop_token stop);
  void hold(Message message);
  void release(const std::string& filter, const MessageHandler& handler);
  void onConnectionLost(Session& s);     // on Paho's thread
  void reconnect(std::stop_token stop);  // the reconnection thread
  Attempt attemptReconnect(uint64_t session, uint64_t epoch, std::stop_token stop);
  void abandonAttempt(Session& s);  // mu_ held
  // Ends a reconnection that waits or is under way: the caller takes the session in hand.
  void cancelReconnect();
  void notifyRebuilt(const Status& connected);

  const std::string broker_;
  const std::string clientID_;
  const std::string userName_;
  const Logger* log_;

  // Fields of the shared session options; the will fields are written without mu_.
  std::mutex optionsMu_;
  std::string password_;
  bool willArmed_ = false;
  std::string willTopic_;

  bool verified_ = false;
  Duration connectJitter_{0};
  Timings timings_{};
  Limits limits_{};

  std::atomic<int64_t> reconnects_{0};
  // Moves on whenever a user connects, disconnects or rebuilds the session (or the client
  // ends): a reconnection started before then is no longer wanted.
  std::atomic<uint64_t> reconnectEpoch_{0};
  std::unique_ptr<Reconnection> reconnection_;
  uint64_t lastSessionID_ = 0;  // mu_ held (or not yet shared)

  std::mutex inboxMu_;
  std::shared_ptr<IInbox> inbox_;
  std::shared_ptr<IInbox> inbox();

  std::mutex rebuiltMu_;
  int nextRebuiltID_ = 0;
  std::vector<std::pair<int, std::function<void(const Status&)>>> rebuilt_;

  // Declared before the sessions: Paho's callbacks queue into it until the sessions are gone.
  std::unique_ptr<Delivery> delivery_;

  std::mutex mu_;
  bool stopping_ = false;  // the client is being destroyed: no session is made or connected
  std::unique_ptr<Session> client_;
  // Paho clients replaced or abandoned, kept until their disconnect has completed: destroying
  // one with its disconnect under way would tear it down under Paho's own threads.
  std::vector<Link> retired_;

  std::jthread deliveryThread_;
  std::jthread reconnectThread_;
};

}  // namespace zel::platform::mqtt
