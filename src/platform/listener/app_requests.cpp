/*
 * Matches new calls against a time-ordered deque of earlier requests and late answers. JoinOrBegin
 * either reports what an earlier entry holds or appends a new one, Answered removes the entry a
 * reply belongs to, and Keep appends an entry that carries only an answer for a later JoinOrBegin
 * to hand out. These operations share entries_ and lock mu_ for their whole run.
 */
#include "platform/listener/app_requests.h"

#include <algorithm>

namespace zel::platform::listener {
namespace {

std::chrono::steady_clock::duration Ticks(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace

AppRequests::AppRequests(size_t limit, Duration due, Duration memory, Clock now)
    : limit_(limit), due_(due), memory_(memory), now_(std::move(now)) {}

void AppRequests::expire() {
  // Entries are appended with a time read under the lock, so the front is the oldest and the loop
  // can stop at the first one still remembered. With a memory of 10 s, an entry made at 0 s goes
  // at exactly 10 s.
  const auto now = now_();
  while (!entries_.empty() && entries_.front().made + Ticks(memory_) <= now) entries_.pop_front();
}

AppRequests::Earlier AppRequests::JoinOrBegin(
    const std::string& app, const std::string& requestID, const bus::BusinessApp& request,
    bool windowOpen, const std::function<bool(const std::string&)>& waiting) {
  std::lock_guard lock(mu_);
  expire();
  const auto now = now_();
  // The newest request of the application decides.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->app != app) continue;
    if (it->answer) {
      Earlier late{.kind = Earlier::kAnswered, .requestID = it->requestID, .answer = *it->answer};
      // A reverse iterator's base() points one element further on, so it is advanced first to
      // erase the matched entry itself.
      entries_.erase(std::next(it).base());
      return late;
    }
    // A request with no sentAt is joinable however long it has queued; with a due time of 60 s,
    // one sent at 0 s is joinable at 59 s but not at 60 s. The callback runs with mu_ held, so it
    // must not call back into this object.
    if ((!it->sentAt || now - *it->sentAt < Ticks(due_)) && !waiting(it->requestID))
      return {.kind = Earlier::kDue, .requestID = it->requestID, .answer = {}};
    break;
  }
  if (entries_.size() >= limit_) entries_.pop_front();
  entries_.push_back({.app = app,
                      .requestID = requestID,
                      .request = request,
                      .sentAt = windowOpen ? std::optional(now) : std::nullopt,
                      .answer = std::nullopt,
                      .made = now});
  return {};
}

std::optional<AppRequests::Request> AppRequests::Answered(const std::string& requestID) {
  std::lock_guard lock(mu_);
  expire();
  // Entries made by Keep have an empty requestID; testing for an answer stops an empty id from
  // matching them.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.requestID == requestID && !e.answer; });
  if (it == entries_.end()) return std::nullopt;
  Request r{it->app, it->request};
  entries_.erase(it);
  return r;
}

void AppRequests::Keep(const std::string& app, bus::BusinessApp answer) {
  std::lock_guard lock(mu_);
  expire();
  if (entries_.size() >= limit_) entries_.pop_front();
  const auto now = now_();
  entries_.push_back({.app = app,
                      .requestID = {},
                      .request = {},
                      .sentAt = now,
                      .answer = std::move(answer),
                      .made = now});
}

void AppRequests::WindowOpened() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Requests already sent keep their first sentAt, so another opening does not extend their due
  // time.
  for (auto& e : entries_)
    if (!e.sentAt) e.sentAt = now;
}

void AppRequests::Clear() {
  std::lock_guard lock(mu_);
  // Kept answers stay available to the application's next call.
  std::erase_if(entries_, [](const Entry& e) { return !e.answer; });
}

}  // namespace zel::platform::listener
