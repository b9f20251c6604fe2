#pragma once

// Everything the agent owes the platform, kept in the store until the broker has taken it.
//
//   Outbox outbox(stop, eb, log);                 // at the start of the service, before the
//                                                 // first window: subscribes and loads
//   outbox.Attach(session, auid, ready);          // a window's session is up: sending starts
//   outbox.Post({.topic = t, .qos = 1, .payload = p});
//   outbox.Detach();                              // the window ends
//
// Task statuses, export answers and reports reach it on the bus; the listener posts the
// registration and verification requests and the connection notices. A message is encoded when
// it is queued and written to the store before Post (or the publication that carried it)
// returns. One task sends the queue in the order it was written and removes each message once
// the broker has acknowledged it (QoS 1 PUBACK, QoS 2 PUBCOMP), so what a closed window, a
// dropped link or a crash kept from the broker goes out with the next session; only a message
// in flight at such a moment can reach the platform twice. The queue is bounded: beyond it the
// oldest messages are dropped, counted in a warn line.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "bus/records.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"
#include "foundation/mutex.h"
#include "platform/mqtt/session.h"

namespace zel::platform::outbox {

struct Limits {
  size_t maxEntries = 4096;
  size_t maxBytes = size_t{16} << 20;  // topics and payloads together
};

// The defaults are the production values; tests shrink them.
struct Timings {
  Duration storeCall = std::chrono::seconds(5);
  // After a failed round of sending, before the next; doubles up to the maximum.
  Duration retryPause = std::chrono::seconds(1);
  Duration maxRetryPause = std::chrono::seconds(30);
  // Messages acknowledged before their removal from the store is written, at most.
  size_t batch = 32;
};

struct Message {
  std::string topic;
  int qos = 1;
  bool retained = false;
  std::string payload;
  // The platform task the message is about, if any: a repeat of the request is answered with
  // the latest such message.
  std::string taskId;
  // What the log line of its sending shows (masked); never stored.
  std::string logged;
};

class Outbox {
 public:
  Outbox(std::stop_token stop, bus::EventBus& eb, const Logger& log, Limits limits = {},
         Timings timings = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Sends through `session` from now on; `auid` names the agent in the topics of what is queued
  // from now on. `ready` runs before each round of sending (it brings the session's credentials
  // up to date); a failure waits for the next round.
  void Attach(mqtt::ISession& session, std::string auid, std::function<Status()> ready);
  // Stops sending; a publication under way is abandoned and its message stays queued. Returns
  // once the session is no longer used.
  void Detach();

  // Queues a message. Fails when the store did not take it: the message is then still sent while
  // the agent runs, but a restart loses it.
  Status Post(Message message);
  // Queues again the latest message about a platform task; false when there is none.
  bool Repeat(const std::string& taskId);

  size_t Depth() const;
  size_t Bytes() const;
  int64_t Dropped() const;
  // Messages the broker has acknowledged so far.
  int64_t Sent() const;

 private:
  struct Item {
    bus::OutboxEntry entry;
    std::string logged;
    bool stored = false;
    size_t bytes = 0;
    int64_t queuedAt = 0;  // Unix seconds; for a message kept from before, when it was loaded
  };

  void subscribe();
  void load();
  std::string auid();
  Status enqueue(bus::OutboxEntry entry, std::string logged);
  void run(std::stop_token stop);
  // One round: sends the head of the queue; false when the link failed.
  bool sendRound(mqtt::ISession& session, const std::function<Status()>& ready,
                 std::stop_token round);
  void forget(const std::vector<std::string>& keys);
  // Tells the operator's status how much waits to go out (and, after a send, that the broker
  // took it).
  void publishDepth(bool sent = false) ZEL_EXCLUDES(mu_);

  std::stop_token stop_;
  bus::EventBus& eb_;
  const Logger& log_;
  const Limits limits_;
  const Timings timings_;

  // Lock order: postMu_ → mu_.
  // Keys are taken and written in one order: Post calls go one at a time, the store's write
  // included.
  Mutex postMu_;
  uint64_t nextKey_ ZEL_GUARDED_BY(postMu_) = 1;

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_ ZEL_GUARDED_BY(mu_);
  size_t bytes_ ZEL_GUARDED_BY(mu_) = 0;
  int64_t dropped_ ZEL_GUARDED_BY(mu_) = 0;
  int64_t sent_ ZEL_GUARDED_BY(mu_) = 0;
  std::string auid_ ZEL_GUARDED_BY(mu_);
  mqtt::ISession* session_ ZEL_GUARDED_BY(mu_) = nullptr;
  std::function<Status()> ready_ ZEL_GUARDED_BY(mu_);
  uint64_t attachments_ ZEL_GUARDED_BY(mu_) = 0;  // moves on at every Attach
  bool sending_ ZEL_GUARDED_BY(mu_) = false;      // the sending task is using session_
  std::stop_source round_ ZEL_GUARDED_BY(mu_);    // ends the round under way at Detach

  std::jthread thread_;
  // Declared last: dropped first, so no handler runs on an outbox being destroyed.
  std::vector<bus::Subscription> subs_;
};

}  // namespace zel::platform::outbox
