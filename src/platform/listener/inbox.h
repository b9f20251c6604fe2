#pragma once

// The platform's messages kept in the store from their arrival until they are handled, so that
// a stop or a kill of the agent does not lose what the broker already counts as delivered.
//
//   auto inbox = std::make_shared<Inbox>(stop, eb, log);
//   for (const auto& m : inbox->Left()) { handle(m); inbox->Done(m.inboxEntry); }  // at start
//   session.SetInbox(inbox);   // from now on each message is kept before its arrival callback
//                              // returns, and marked done once its handlers have run
//
// Keep runs on the MQTT client's arrival callback, Done on its delivery thread (and on the
// listener's thread for what a start finds left); both may run at once. The store is reached only
// through the state keeper's synchronous inbox handlers, so an entry is on disk when Keep returns.
// An entry that is done is removed with the next arrival's write, or by the inbox's own task
// when no message comes within a short while, so a busy inbox pays one synced write per message,
// not two. An entry done but not yet removed when the agent is killed is handled once more at the
// next start, where a repeated request is recognised by its id. Entries are numbered in the order
// of arrival. The inbox is bounded like the inbound queue it stands behind; a message beyond the
// bound is still handled, only not kept (a warn line counts them). On a bus where nothing keeps
// the inbox, nothing is kept.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "foundation/duration.h"
#include "log/logger.h"
#include "platform/mqtt/client.h"

namespace zel::platform::listener {

struct InboxLimits {
  // What the inbound queue holds, the messages waiting for their subscription, the one being
  // handled and the one arriving: the inbox never needs more while its store works.
  size_t maxEntries = mqtt::Limits{}.maxQueuedMessages + mqtt::Limits{}.maxHeldMessages + 2;
  size_t maxBytes = 2 * mqtt::Limits{}.maxQueuedBytes;
  // A message larger than the client takes is never handled when found left from before.
  size_t maxPayload = mqtt::Limits{}.maxPayload;
  Duration storeCall = std::chrono::seconds(5);
  // How long entries that are done wait for an arrival to be removed with.
  Duration removeAfter = std::chrono::milliseconds(20);
};

class Inbox : public mqtt::IInbox {
 public:
  using Limits = InboxLimits;

  Inbox(std::stop_token stop, bus::EventBus& eb, const Logger& log, Limits limits = {});
  // Removes what is done and not removed yet.
  ~Inbox() override;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // What a previous run kept and did not handle, in the order of arrival; each message carries
  // its entry for Done. Call it once, before the first Keep.
  std::vector<mqtt::Message> Left();

  uint64_t Keep(const mqtt::Message& message) override;
  void Done(uint64_t entry) override;

  // Entries kept and not done, and messages that found the inbox full.
  size_t Size() const;
  int64_t NotKept() const;

 private:
  bool served() const;
  Status remove(const std::vector<std::string>& keys);
  void removeDone(std::stop_token stop);  // the remover's task

  std::stop_token stop_;
  bus::EventBus& eb_;
  const Logger& log_;
  const Limits limits_;

  mutable std::mutex mu_;
  uint64_t nextEntry_ = 1;
  std::map<uint64_t, size_t> kept_;  // entry → its topic and payload bytes
  size_t bytes_ = 0;
  int64_t notKept_ = 0;
  std::condition_variable_any doneCv_;
  std::vector<std::string> done_;  // keys done and not removed yet

  std::jthread remover_;  // last: ends before what it uses
};

}  // namespace zel::platform::listener
