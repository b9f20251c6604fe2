/*
 * Holds waiting callers in a deque until an answer, a withdrawal or expiry removes them. Add
 * appends an entry, and Take or TakeAll moves callers out, so each is handed over at most once.
 * The operations lock mu_ themselves, while expire relies on the lock its caller holds.
 */
#include "platform/listener/callers.h"

#include <algorithm>

namespace zel::platform::listener {

Callers::Callers(size_t limit, Duration expiry, Clock now)
    : limit_(limit), expiry_(expiry), now_(std::move(now)) {}

void Callers::expire() {
  const auto now = now_();
  while (!entries_.empty() && entries_.front().expires <= now) entries_.pop_front();
}

bool Callers::Add(const std::string& key, bus::Meta caller) {
  std::lock_guard lock(mu_);
  expire();
  // A full list turns the new caller away instead of dropping one that still waits.
  if (entries_.size() >= limit_) return false;
  const auto now = now_();
  const auto expires =
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(expiry_);
  entries_.push_back(Entry{key, std::move(caller), now, expires});
  return true;
}

std::vector<bus::Meta> Callers::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  expire();
  std::vector<bus::Meta> out;
  for (auto& e : entries_)
    if (e.key == key) out.push_back(std::move(e.caller));
  // Only the caller was moved out above, so the keys are still intact for this match.
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  return out;
}

std::vector<std::pair<std::string, bus::Meta>> Callers::TakeAll() {
  std::lock_guard lock(mu_);
  expire();
  std::vector<std::pair<std::string, bus::Meta>> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.emplace_back(std::move(e.key), std::move(e.caller));
  entries_.clear();
  return out;
}

void Callers::Remove(const std::string& key, const std::string& correlation) {
  std::lock_guard lock(mu_);
  // Matching the correlation as well leaves other callers under the same key waiting.
  std::erase_if(entries_, [&](const Entry& e) {
    return e.key == key && e.caller.correlation == correlation;
  });
}

bool Callers::Waiting(const std::string& key, Duration givesUp) {
  std::lock_guard lock(mu_);
  expire();
  // With givesUp at 30 s, a caller added at 100 s counts at 129 s (100 > 99) but no longer at 130
  // s (100 > 100 fails).
  const auto since =
      now_() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(givesUp);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.key == key && e.added > since; });
}

size_t Callers::Size() {
  std::lock_guard lock(mu_);
  expire();
  return entries_.size();
}

}  // namespace zel::platform::listener
