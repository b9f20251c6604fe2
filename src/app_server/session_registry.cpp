/*
 * Queues task requests between the code that delivers them and the streams that send them, one
 * queue per session id. Push waits for room, Next takes without waiting, and an empty Next arms a
 * single wake-up through the hook set by Bind. In a session, mu_ guards the queue and flags and
 * hookMu_ the callbacks, which run without mu_ held and so may call Next. The registry has its own
 * lock for the map.
 */
#include "app_server/session_registry.h"

namespace zel::app_server {

ClientSession::Offer ClientSession::Push(const Request& request, Duration wait) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    const bool ready =
        room_.wait_for(lock, wait, [&] { return closed_ || queue_.size() < capacity_; });
    // Closing also ends the wait with ready true, so it has to be tested first.
    if (closed_) return Offer::kDone;
    if (!ready) return Offer::kTimedOut;
    queue_.push_back(request);
    // One wake per empty Next: of two pushes after it, only the first calls ready_.
    wake = std::exchange(waiting_, false);
  }
  if (wake) {
    std::lock_guard hook(hookMu_);
    if (ready_) ready_();
  }
  return Offer::kTaken;
}

void ClientSession::Bind(std::function<void()> ready, std::function<void()> close) {
  std::lock_guard hook(hookMu_);
  ready_ = std::move(ready);
  close_ = std::move(close);
  // Close may have come before the callbacks were set. If it runs at the same moment, both can
  // call close_, so the callback must bear a second call.
  if (Closed() && close_) close_();
}

void ClientSession::Unbind() {
  std::lock_guard hook(hookMu_);
  ready_ = nullptr;
  close_ = nullptr;
}

std::optional<ClientSession::Request> ClientSession::Next() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  if (queue_.empty()) {
    waiting_ = true;
    return std::nullopt;
  }
  Request out = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_all();
  return out;
}

void ClientSession::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    room_.notify_all();
  }
  std::lock_guard hook(hookMu_);
  if (close_) close_();
}

bool ClientSession::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::deque<ClientSession::Request> ClientSession::Drain() {
  std::lock_guard lock(mu_);
  std::deque<Request> out;
  out.swap(queue_);
  room_.notify_all();
  return out;
}

SessionRegistry::Entry SessionRegistry::Open(const std::string& sessionId, std::string instanceId) {
  auto entry = std::make_shared<ClientSession>(std::move(instanceId));
  std::lock_guard lock(mu_);
  if (shut_) return nullptr;
  Entry replaced = std::exchange(sessions_[sessionId], entry);
  if (replaced) {
    // Moved while no producer can see the new entry yet, so all of them fit. Closing only asks
    // the older stream to end; it takes none of the registry's locks.
    replaced->Close();
    // Close comes before Drain so that no late Push lands in the queue already emptied.
    for (auto& request : replaced->Drain()) (void)entry->Push(request, Duration::zero());
  }
  return entry;
}

void SessionRegistry::Remove(const std::string& sessionId, const Entry& entry) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionId);
  // A replaced stream that ends late must not remove its successor's entry.
  if (it != sessions_.end() && it->second == entry) sessions_.erase(it);
}

SessionRegistry::Entry SessionRegistry::Find(const std::string& sessionId) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, SessionRegistry::Entry>> SessionRegistry::FindByApp(
    const std::string& instanceId) const {
  std::vector<std::pair<std::string, Entry>> out;
  if (instanceId.empty()) return out;
  std::lock_guard lock(mu_);
  for (const auto& [sid, entry] : sessions_)
    if (entry->ID() == instanceId) out.emplace_back(sid, entry);
  return out;
}

void SessionRegistry::End(const std::string& sessionId) {
  // Only closes: the entry stays in the map, and in Size, until Remove.
  if (auto entry = Find(sessionId)) entry->Close();
}

void SessionRegistry::Shut() {
  std::vector<Entry> open;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (const auto& [sid, entry] : sessions_) open.push_back(entry);
  }
  // Done on copies outside the lock, so a close callback that leads to Remove cannot deadlock.
  for (const auto& entry : open) entry->Close();
}

std::size_t SessionRegistry::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace zel::app_server
