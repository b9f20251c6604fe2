#pragma once

// What the simulator knows of each agent's connection windows, for `send` to tell the operator
// whether a request reaches the agent now or waits at the broker. Two sources, each right about
// one half: the authorization service's answers give the lengths (connection_ttl,
// next_connection), and the broker's connection log gives the phase, when the agent actually
// connected and left. Lengths alone drift: the agent counts each window from its own connect,
// which comes after a random delay of up to 10 s.
//
// The running simulator keeps <state dir>/windows.json:
//   {"agents":{"<AUID>":{"connection_ttl":30,"next_connection":20,"granted_at":1715000000,
//                        "connected":false,"connected_at":1715000010,
//                        "disconnected_at":1715000040}}}
// Times are Unix seconds; a field not known yet is absent.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/record.h"

namespace zel::platform_sim {

inline constexpr std::string_view kWindowsFile = "windows.json";

struct AgentWindow {
  std::optional<int64_t> connectionTTL{};   // as last granted
  std::optional<int64_t> nextConnection{};  // as last granted
  std::optional<int64_t> grantedAt{};
  bool connected = false;
  std::optional<int64_t> connectedAt{};     // the connect that opened the current or last window
  std::optional<int64_t> disconnectedAt{};  // when the last window ended
  friend bool operator==(const AgentWindow&, const AgentWindow&) = default;
};

Json ToJson(const AgentWindow& window);
AgentWindow AgentWindowFromJson(const Json& j);

// The running simulator's record, filled from the authorization service's threads and the broker
// watch. Every change rewrites the file whole (temp file and rename), so `send` never reads half.
class WindowBook {
 public:
  explicit WindowBook(std::filesystem::path file) : file_(std::move(file)) {}

  // Starts the file afresh: what an earlier run saw of its broker says nothing about this one.
  Status Reset();
  // The window lengths the authorization service has just answered the agent.
  void Granted(const std::string& auid, int64_t connectionTTL, int64_t nextConnection, int64_t at);
  // A client logged in on the broker; clients other than agents ("agent:<AUID>") are ignored.
  void Connected(const std::string& clientID, const std::string& userName, int64_t at);
  void Disconnected(const std::string& clientID, int64_t at);

  AgentWindow Of(const std::string& auid) const;

 private:
  void save();  // mu_ held

  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, AgentWindow> agents_;
  std::map<std::string, std::string> clients_;                // client id → AUID, while connected
  std::map<std::string, std::set<std::string>> connections_;  // AUID → its connected client ids
};

// The record `send` reads; an agent absent from it was never seen.
Result<std::map<std::string, AgentWindow>> ReadWindows(const std::filesystem::path& stateDir);

// The agent's window at `now`, as far as the record tells.
struct WindowNow {
  enum class State {
    kUnseen,
    kOpen,
    kDropped,  // the connection ended before the window did; the agent comes back within it
    kClosed,
  };
  State state = State::kUnseen;
  std::optional<int64_t> closesAt{};    // kOpen, kDropped: when the window ends, if known
  std::optional<int64_t> nextOpenAt{};  // kClosed, when the pause's length is known
  std::optional<int64_t> closedAt{};    // kDropped: when it left; kClosed: when the window ended
  friend bool operator==(const WindowNow&, const WindowNow&) = default;
};
WindowNow WindowAt(const AgentWindow& window, int64_t now);

// One sentence for the operator who just sent a request: whether it reaches the agent now and,
// when not, when it will. Times in local time.
std::string DescribeWindow(const WindowNow& window, int64_t now);

// HH:MM:SS in local time.
std::string LocalClock(int64_t unixSeconds);

int64_t UnixNow();

}  // namespace zel::platform_sim
