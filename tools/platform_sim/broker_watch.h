#pragma once

// Who is on the broker, read from the broker's own connection log (mosquitto.log of the state
// folder, "connection_messages true"): the broker is the one party that knows when an agent's
// connection opens and ends, whatever the agent publishes or not.
//
//   BrokerWatch watch(stateDir / "mosquitto.log", sizeBeforeTheBrokerStarted, book);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform_sim/state_file.h"
#include "platform_sim/windows.h"

namespace zel::platform_sim {

struct BrokerEvent {
  enum class Kind { kConnected, kDisconnected };
  Kind kind = Kind::kConnected;
  std::string clientID;
  std::string userName;  // kConnected, when the client gave one
  int64_t time = 0;      // the line's own time stamp, or `now` when it has none
  friend bool operator==(const BrokerEvent&, const BrokerEvent&) = default;
};

// A line of the broker's log that tells of a client connecting or leaving; nullopt for any other.
//   1715000000: New client connected from 127.0.0.1:40000 as agent:A1:s1 (p2, c0, k30,
//   u'agent:A1'). 1715000030: Client agent:A1:s1 disconnected.
std::optional<BrokerEvent> ParseBrokerLogLine(std::string_view line, int64_t now);

// Follows the log from `from` (its size before this run's broker started) and tells `book` of
// every agent that connects or leaves. A log cut shorter is read again from its start.
class BrokerWatch {
 public:
  BrokerWatch(std::filesystem::path logFile, uintmax_t from, WindowBook& book);
  ~BrokerWatch();
  BrokerWatch(const BrokerWatch&) = delete;
  BrokerWatch& operator=(const BrokerWatch&) = delete;

 private:
  // Reads what the log gained since the last call.
  void poll();

  LineFollower log_;
  WindowBook& book_;
  std::jthread thread_;
};

}  // namespace zel::platform_sim
