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
// through the state keeper's synchronous inbox handlers, so an entry is on disk when Keep returns
// and gone when Done returns. Entries are numbered in the order of arrival. The inbox is bounded
// like the inbound queue it stands behind; a message beyond the bound is still handled, only not
// kept (a warn line counts them). On a bus where nothing keeps the inbox, nothing is kept.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/event_bus.h"
#include "foundation/duration.h"
#include "foundation/logger.h"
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
};

class Inbox : public mqtt::IInbox {
 public:
  using Limits = InboxLimits;

  Inbox(std::stop_token stop, bus::EventBus& eb, const Logger& log, Limits limits = {});

  // What a previous run kept and did not handle, in the order of arrival; each message carries
  // its entry for Done. Call it once, before the first Keep.
  std::vector<mqtt::Message> Left();

  uint64_t Keep(const mqtt::Message& message) override;
  void Done(uint64_t entry) override;

  // Entries kept now, and messages that found the inbox full.
  size_t Size() const;
  int64_t NotKept() const;

 private:
  bool served() const;
  Status remove(const std::vector<std::string>& keys);

  std::stop_token stop_;
  bus::EventBus& eb_;
  const Logger& log_;
  const Limits limits_;

  mutable std::mutex mu_;
  uint64_t nextEntry_ = 1;
  std::map<uint64_t, size_t> kept_;  // entry → its topic and payload bytes
  size_t bytes_ = 0;
  int64_t notKept_ = 0;
};

}  // namespace zel::platform::listener
