#pragma once

// Collects and ends the persistent sessions that earlier starts of the agent left at the broker.
//
//   SessionCollector collector(client, store, &log, {.connectJitter = 10s}, report);
//   collector.Record();                        // before the client's first Connect of this start
//   ... the client connects, the listener subscribes ...
//   collector.Collect(inboundTopics, window);  // once a window, in a task of its own
//
// Every start connects under a new client identifier, and the broker keeps a persistent session
// for each one: what the platform sent while the agent was away waits there. The identifier is
// listed (SessionList, one agent parameter) before it is first used, so a kill right after the
// CONNECT still leaves a session the next start knows of. Collect waits until the client's own
// session is up and subscribed, so that new requests queue in it, then takes each earlier
// identifier, oldest first:
//   - it connects under it (clean session off, the client's current credentials, no will, after
//     the same random wait as the client's own connect);
//   - when the broker kept the session, what it queued arrives without any SUBSCRIBE and goes to
//     Client::Arrive: the bounded inbound queue, acknowledged once queued, the handlers and their
//     memory of repeated task ids; the drain ends a quiet period after the last message (never
//     while the queue holds the broker back);
//   - it disconnects, connects once more with clean session on (which ends the session at the
//     broker) and disconnects; only after that CONNACK is the identifier taken off the list.
// An identifier the broker refuses or cannot be reached for stays listed and is tried at a later
// window; one that has failed for a week is dropped with a warn line. A drain that reaches its
// bounds (time or messages) leaves the session to the next window rather than ending it with
// messages still in it.
//
// Threads: Record and Collect may be called from any thread; collections do not overlap. The
// collector uses the client, which must outlive it. Drained messages are handed over on Paho's
// receiving thread, which Paho shares between all connections of the process: one waiting for
// room in the inbound queue holds up the live session's reading too, exactly as a full queue
// does with the live session's own messages. `report` receives partial status documents.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"
#include "foundation/record.h"
#include "platform/mqtt/client.h"
#include "platform/mqtt/session_list.h"

namespace mqtt {
class async_client;
}  // namespace mqtt

namespace zel::platform::mqtt {

// The defaults are the production values; tests shrink them.
struct CollectorTimings {
  Duration quiet = std::chrono::seconds(2);  // after the last message, the drain ends
  Duration drainLimit = std::chrono::seconds(60);
  size_t drainMessages = 10000;
  Duration connectJitter{0};  // bound of the random wait before each resume; 0: none
  Duration operationWait = std::chrono::seconds(5);  // each connect and disconnect
  Duration quiesce = std::chrono::milliseconds(250);
  Duration keepAlive = std::chrono::seconds(30);
  Duration retryFor = kSessionRetryFor;
  Duration poll = std::chrono::milliseconds(50);  // how often a wait looks up
  std::function<int64_t()> clock;  // Unix seconds now; the system clock when empty
};

// Where the list is kept: an agent parameter, read and written through the state keeper.
struct SessionStore {
  std::function<Result<Json>()> load;             // "" or null when nothing is stored
  std::function<Status(const Json& list)> save;   // fails when the store did not take it
};

enum class Collected {
  kRetired,      // drained (or nothing kept) and ended at the broker
  kRefused,      // the broker refused the identifier (CONNACK 2 or 5, or another refusal)
  kUnreachable,  // no answer, or the connection dropped
  kLimit,        // the drain reached its bounds; what is left waits for the next window
  kStopped,      // the window or the service ended first
};
std::string_view CollectedName(Collected result);

struct Collection {
  std::string id;
  int64_t messages = 0;  // handed to the inbound path
  int64_t foreign = 0;   // on no topic of the agent's, dropped
  Collected result = Collected::kStopped;
  std::string error;  // what the broker or the connection said, when it failed
};

class SessionCollector {
 public:
  SessionCollector(Client& live, SessionStore store, const Logger* log,
                   CollectorTimings timings = {},
                   std::function<void(const Json&)> report = {});
  ~SessionCollector();
  SessionCollector(const SessionCollector&) = delete;
  SessionCollector& operator=(const SessionCollector&) = delete;

  // Lists the client's identifier (with the time); fails when the store did not take it.
  Status Record();
  // Waits until each of `topics` is subscribed on the client's session, then collects every
  // earlier identifier; returns at `stop` at the latest. What became of each identifier tried.
  std::vector<Collection> Collect(const std::vector<std::string>& topics, std::stop_token stop);

 private:
  Collection collectOne(const std::string& id, const std::vector<std::string>& topics,
                        std::stop_token stop);
  std::optional<SessionList> load();
  bool save(const SessionList& list);
  void reportWaiting(const SessionList& list);
  void reportLast(const Collection& c);

  Client& live_;
  SessionStore store_;
  const Logger* log_;
  CollectorTimings timings_;
  std::function<void(const Json&)> report_;
  std::mutex runMu_;  // one collection (or record) at a time
  // Connections whose connect never completed: Paho may still be at work on one, and destroying
  // it then would tear it down under Paho's own threads. Kept until the collector goes (runMu_).
  std::vector<std::unique_ptr<::mqtt::async_client>> abandoned_;
};

}  // namespace zel::platform::mqtt
