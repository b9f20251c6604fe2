/*
 * Holds an ordered list of client identifiers as a plain value: it is read from a stored JSON
 * array, changed in memory and turned back into JSON. Age is a matter of position alone: new
 * entries go to the back and overflow leaves from the front, whatever the times say. FromJson and
 * Add both keep identifiers unique and the count within kSessionsKept. Nothing here writes to the
 * store, so a change lasts only once the caller has saved the result of ToJson.
 */
#include "platform/mqtt/session_list.h"

#include <algorithm>

namespace zel::platform::mqtt {
namespace {

// Numbers come back from the store as doubles, or as integers when written by us directly.
int64_t Seconds(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // The negated comparison also turns NaN away, and the upper bound keeps the cast within int64_t.
  // A rejected time reads as 0, which for failing_since means that no collection has failed.
  if (!(v >= 0) || v > 1e15) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

SessionList SessionList::FromJson(const Json& stored) {
  SessionList list;
  if (!stored.is_array()) return list;
  for (const auto& entry : stored) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    ListedSession s{id->get<std::string>(), Seconds(entry, "listed_at"),
                    Seconds(entry, "failing_since")};
    // Of two entries with the same identifier the first, older one stays.
    if (std::any_of(list.entries_.begin(), list.entries_.end(),
                    [&](const ListedSession& e) { return e.id == s.id; }))
      continue;
    list.entries_.push_back(std::move(s));
  }
  // A list written by hand or cut short may hold more than the bound: the newest are kept.
  if (list.entries_.size() > kSessionsKept)
    list.entries_.erase(list.entries_.begin(),
                        list.entries_.end() - static_cast<std::ptrdiff_t>(kSessionsKept));
  return list;
}

Json SessionList::ToJson() const {
  Json out = Json::array();
  for (const auto& s : entries_) {
    Json e{{"id", s.id}, {"listed_at", s.listedAt}};
    if (s.failingSince != 0) e["failing_since"] = s.failingSince;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ListedSession> SessionList::Add(const std::string& id, int64_t now) {
  std::vector<ListedSession> dropped;
  if (std::any_of(entries_.begin(), entries_.end(),
                  [&](const ListedSession& e) { return e.id == id; }))
    return dropped;
  entries_.push_back({id, now, 0});
  while (entries_.size() > kSessionsKept) {
    dropped.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
  return dropped;
}

bool SessionList::Remove(const std::string& id) {
  return std::erase_if(entries_, [&](const ListedSession& e) { return e.id == id; }) > 0;
}

void SessionList::Failed(const std::string& id, int64_t now) {
  // A later failure leaves the first time in place; moving it would restart the retry period each
  // time, and the entry would never expire.
  for (auto& e : entries_)
    if (e.id == id && e.failingSince == 0) e.failingSince = now;
}

std::vector<ListedSession> SessionList::Expire(int64_t now, Duration retryFor) {
  const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(retryFor).count();
  std::vector<ListedSession> expired;
  // With the default of seven days the limit is 604800: an entry failing since 1000 goes at
  // 605800, not a second earlier.
  std::erase_if(entries_, [&](const ListedSession& e) {
    if (e.failingSince == 0 || now - e.failingSince < limit) return false;
    expired.push_back(e);
    return true;
  });
  return expired;
}

std::vector<ListedSession> SessionList::Earlier(std::string_view current) const {
  std::vector<ListedSession> out;
  for (const auto& e : entries_)
    if (e.id != current) out.push_back(e);
  return out;
}

}  // namespace zel::platform::mqtt
