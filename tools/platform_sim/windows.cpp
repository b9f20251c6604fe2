/*
 * Keeps track of when each agent is connected to the broker and tells an operator when a request
 * will reach it. In the simulator, WindowBook takes in grants, connects and disconnects under one
 * lock and rewrites the record file when an agent's window data changes. On the sending side,
 * ReadWindows loads that file, WindowAt works out the state at a given moment, and DescribeWindow
 * puts it into words. Times are in whole Unix seconds, so both processes can compare them.
 */
#include "platform_sim/windows.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "platform_sim/state_file.h"

namespace zel::platform_sim {
namespace {

constexpr std::string_view kAgentPrefix = "agent:";

// The AUID of an agent's login: its user name is "agent:<AUID>" and its client id
// "agent:<AUID>:<session>"; empty for any other client.
std::string AgentOf(std::string_view clientID, std::string_view userName) {
  if (userName.starts_with(kAgentPrefix) && userName.size() > kAgentPrefix.size())
    return std::string(userName.substr(kAgentPrefix.size()));
  if (!userName.empty() || !clientID.starts_with(kAgentPrefix)) return {};
  const std::string_view rest = clientID.substr(kAgentPrefix.size());
  // Splits at the last colon, so an AUID may hold colons itself: "agent:x:y:s7" gives "x:y".
  const auto colon = rest.rfind(':');
  return colon == std::string_view::npos || colon == 0 ? std::string()
                                                       : std::string(rest.substr(0, colon));
}

std::optional<int64_t> Seconds(const Json& j, const char* key) {
  auto it = j.find(key);
  // A fraction or a string counts as absent, not as an error.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// An unset value is left out, so that reading the record back can tell "never set" from 0.
void Put(Json& j, const char* key, const std::optional<int64_t>& value) {
  if (value) j[key] = *value;
}

std::string InSeconds(int64_t seconds) { return fmt::format("{} s", seconds); }

}  // namespace

Json ToJson(const AgentWindow& w) {
  Json j = Json::object();
  Put(j, "connection_ttl", w.connectionTTL);
  Put(j, "next_connection", w.nextConnection);
  Put(j, "granted_at", w.grantedAt);
  j["connected"] = w.connected;
  Put(j, "connected_at", w.connectedAt);
  Put(j, "disconnected_at", w.disconnectedAt);
  return j;
}

// Reads the keys ToJson writes; the two must change together. A member of the wrong type is left
// unset, and anything but an object gives an empty window.
AgentWindow AgentWindowFromJson(const Json& j) {
  AgentWindow w;
  if (!j.is_object()) return w;
  w.connectionTTL = Seconds(j, "connection_ttl");
  w.nextConnection = Seconds(j, "next_connection");
  w.grantedAt = Seconds(j, "granted_at");
  auto connected = j.find("connected");
  w.connected = connected != j.end() && connected->is_boolean() && connected->get<bool>();
  w.connectedAt = Seconds(j, "connected_at");
  w.disconnectedAt = Seconds(j, "disconnected_at");
  return w;
}

// ---- WindowBook ----

Status WindowBook::Reset() {
  std::lock_guard lock(mu_);
  agents_.clear();
  clients_.clear();
  connections_.clear();
  Json j;
  j["agents"] = Json::object();
  return WriteFileAtomically(file_, j.dump(2) + "\n");
}

void WindowBook::Granted(const std::string& auid, int64_t connectionTTL, int64_t nextConnection,
                         int64_t at) {
  std::lock_guard lock(mu_);
  // Creates the entry if the agent has none yet. The start of a window already running stays, so a
  // new length moves that window's end.
  AgentWindow& w = agents_[auid];
  w.connectionTTL = connectionTTL;
  w.nextConnection = nextConnection;
  w.grantedAt = at;
  save();
}

void WindowBook::Connected(const std::string& clientID, const std::string& userName, int64_t at) {
  const std::string auid = AgentOf(clientID, userName);
  if (auid.empty()) return;
  std::lock_guard lock(mu_);
  clients_[clientID] = auid;
  // An agent may hold several connections at once under different client ids. Only the first to
  // open and the last to close change its window.
  auto& open = connections_[auid];
  // Must be read before the insert, after which the set is never empty.
  const bool opens = open.empty();
  open.insert(clientID);
  if (!opens) return;
  AgentWindow& w = agents_[auid];
  w.connected = true;
  // The agent reconnects inside a window too (once verified, to arm its last will; after a
  // dropped connection): that window still ends when it would have.
  const bool sameWindow =
      w.connectedAt && w.connectionTTL.value_or(0) > 0 && at < *w.connectedAt + *w.connectionTTL;
  if (!sameWindow) w.connectedAt = at;
  save();
}

void WindowBook::Disconnected(const std::string& clientID, int64_t at) {
  std::lock_guard lock(mu_);
  auto client = clients_.find(clientID);
  // Clients that Connected did not take for an agent are not in the map and are ignored here.
  if (client == clients_.end()) return;
  // Copied, because the erase below destroys the entry it comes from.
  const std::string auid = client->second;
  clients_.erase(client);
  auto& open = connections_[auid];
  open.erase(clientID);
  if (!open.empty()) return;
  AgentWindow& w = agents_[auid];
  w.connected = false;
  // Stays set when the agent connects again; WindowAt looks at `connected` first.
  w.disconnectedAt = at;
  save();
}

AgentWindow WindowBook::Of(const std::string& auid) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(auid);
  return it == agents_.end() ? AgentWindow{} : it->second;
}

// The caller must hold the lock: this reads the whole map and writes it out anew. The lock also
// keeps two writes from using the same temporary file.
void WindowBook::save() {
  Json agents = Json::object();
  for (const auto& [auid, w] : agents_) agents[auid] = ToJson(w);
  Json j;
  j["agents"] = std::move(agents);
  // A record that could not be written leaves `send` with the previous one; the simulator goes on.
  if (auto st =
          WriteFileAtomically(file_, j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
      !st)
    fmt::print(stderr, "[platform] {}\n", st.error().Text());
}

// ---- reading and telling ----

Result<std::map<std::string, AgentWindow>> ReadWindows(const std::filesystem::path& stateDir) {
  const auto file = stateDir / kWindowsFile;
  auto text = ReadWholeFile(file);
  if (!text) return Fail(text.error());
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("agents") || !j.at("agents").is_object())
    return Fail(file.string() + " is not a record of windows");
  std::map<std::string, AgentWindow> out;
  // An entry of the wrong shape becomes an empty window and does not spoil the others.
  for (const auto& [auid, w] : j.at("agents").items()) out[auid] = AgentWindowFromJson(w);
  return out;
}

WindowNow WindowAt(const AgentWindow& w, int64_t now) {
  WindowNow out;
  // An agent told no pause or no length keeps its connection: its window never ends.
  const bool cycles = w.connectionTTL.value_or(0) > 0 && w.nextConnection.value_or(0) > 0;
  const std::optional<int64_t> windowEnd =
      cycles && w.connectedAt ? std::optional(*w.connectedAt + *w.connectionTTL) : std::nullopt;
  if (w.connected) {
    out.state = WindowNow::State::kOpen;
    // A connection that outlasts its window is still open, but no closing time is given for it.
    if (windowEnd && *windowEnd > now) out.closesAt = windowEnd;
    return out;
  }
  // Neither connected now nor ever disconnected: the result keeps its default state, even if a
  // window was granted.
  if (!w.disconnectedAt) return out;
  // Gone before its window's end: the agent keeps to its window and connects again within it.
  if (windowEnd && *w.disconnectedAt < *windowEnd && now < *windowEnd) {
    out.state = WindowNow::State::kDropped;
    out.closesAt = windowEnd;
    out.closedAt = w.disconnectedAt;
    return out;
  }
  out.state = WindowNow::State::kClosed;
  // The pause starts when the window ends, whether the connection lasted that long or not.
  out.closedAt = windowEnd ? std::max(*w.disconnectedAt, *windowEnd) : *w.disconnectedAt;
  if (w.nextConnection) out.nextOpenAt = *out.closedAt + *w.nextConnection;
  return out;
}

std::string DescribeWindow(const WindowNow& w, int64_t now) {
  switch (w.state) {
    case WindowNow::State::kUnseen:
      return "this simulator has not seen the agent on its broker yet: the broker keeps a request "
             "only for an agent that has subscribed there, so this one may never arrive";
    case WindowNow::State::kOpen:
      if (w.closesAt)
        return fmt::format(
            "the agent's connection window is open until {} (another {}): the request goes to it "
            "now",
            LocalClock(*w.closesAt), InSeconds(*w.closesAt - now));
      return "the agent's connection window is open: the request goes to it now";
    case WindowNow::State::kDropped:
      return fmt::format(
          "the agent's connection dropped at {} inside its window, which lasts until {} (another "
          "{}); the agent connects again by itself: the request will arrive then (the broker "
          "keeps it)",
          LocalClock(w.closedAt.value_or(now)), LocalClock(w.closesAt.value_or(now)),
          InSeconds(w.closesAt.value_or(now) - now));
    case WindowNow::State::kClosed:
      // A next opening exactly at `now` already counts as due and is told as 0 s ago.
      if (w.nextOpenAt && *w.nextOpenAt > now)
        return fmt::format(
            "the agent's connection window is closed; the next one opens at about {} (in {}): the "
            "request will arrive then (the broker keeps it)",
            LocalClock(*w.nextOpenAt), InSeconds(*w.nextOpenAt - now));
      if (w.nextOpenAt)
        return fmt::format(
            "the agent's connection window is closed; the next one was due at {} ({} ago): the "
            "request will arrive when the agent connects (the broker keeps it)",
            LocalClock(*w.nextOpenAt), InSeconds(now - *w.nextOpenAt));
      return fmt::format(
          "the agent's connection window closed at {}; this simulator granted it no pause, so "
          "when the next one opens is unknown: the request will arrive then (the broker keeps it)",
          LocalClock(w.closedAt.value_or(now)));
  }
  return {};
}

// Gives the time of day in this host's time zone, without the date. localtime_r fills a local
// struct, so threads share no buffer.
std::string LocalClock(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

int64_t UnixNow() {
  // The system clock, not a steady one: the times are stored in a file and compared by another
  // process.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zel::platform_sim
