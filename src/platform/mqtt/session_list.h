#pragma once

// The client identifiers under which earlier starts of the agent connected: the broker may still
// keep a persistent session for each, holding what the platform sent while the agent was away.
//
//   auto list = SessionList::FromJson(stored);
//   list.Add(client.ClientID(), now);             // before the first connect of a start
//   for (const auto& s : list.Earlier(client.ClientID())) ...   // collect each, oldest first
//   list.Remove(id);                              // once the broker has ended its session
//
// Kept as one agent parameter; a pure value, no locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/duration.h"
#include "foundation/record.h"

namespace zel::platform::mqtt {

// The agent parameter that keeps the list.
inline constexpr std::string_view kSessionsParam = "mqtt_sessions";
// Identifiers kept; beyond, the oldest is forgotten.
inline constexpr size_t kSessionsKept = 16;
// How long an identifier the broker refuses or cannot be reached for is tried again.
inline constexpr Duration kSessionRetryFor = std::chrono::hours(24 * 7);

struct ListedSession {
  std::string id;            // the client identifier
  int64_t listedAt = 0;      // Unix seconds: the start that used it listed it
  int64_t failingSince = 0;  // Unix seconds of the first collection that failed; 0: none failed
  friend bool operator==(const ListedSession&, const ListedSession&) = default;
};

class SessionList {
 public:
  // The list as stored; an entry that does not read as one is left out (a damaged value never
  // stops a start). Anything but an array is an empty list.
  static SessionList FromJson(const Json& stored);
  Json ToJson() const;

  // Lists `id` as the newest (once: listing it again changes nothing). Returns the oldest
  // entries that no longer fit.
  std::vector<ListedSession> Add(const std::string& id, int64_t now);
  // True when `id` was listed.
  bool Remove(const std::string& id);
  // Notes a failed collection of `id` (the first one starts its retry period).
  void Failed(const std::string& id, int64_t now);
  // Removes and returns the entries whose collection has failed for longer than `retryFor`.
  std::vector<ListedSession> Expire(int64_t now, Duration retryFor = kSessionRetryFor);

  // Every entry but `current`, oldest first.
  std::vector<ListedSession> Earlier(std::string_view current) const;
  const std::vector<ListedSession>& Entries() const { return entries_; }

 private:
  std::vector<ListedSession> entries_;  // oldest first
};

}  // namespace zel::platform::mqtt
