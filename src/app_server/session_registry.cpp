#include "app_server/session_registry.h"

namespace zel::app_server {

ClientSession::Offer ClientSession::Push(const Request& request, Duration wait) {
  std::unique_lock lock(mu_);
  const bool ready = cv_.wait_for(lock, wait, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return Offer::kDone;
  if (!ready) return Offer::kTimedOut;
  queue_.push_back(request);
  cv_.notify_all();
  return Offer::kTaken;
}

ClientSession::Next ClientSession::Pop(Duration wait, Request& out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || woken_ || !queue_.empty(); });
  woken_ = false;
  if (closed_) return Next::kClosed;
  if (queue_.empty()) return Next::kIdle;
  out = std::move(queue_.front());
  queue_.pop_front();
  cv_.notify_all();  // room for a producer
  return Next::kRequest;
}

void ClientSession::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void ClientSession::Attach(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
  if (closed_ && cancel_) cancel_();
}

void ClientSession::Detach() {
  std::lock_guard lock(mu_);
  cancel_ = nullptr;
}

void ClientSession::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Under the lock: Detach cannot run meanwhile, so the call is still alive.
  if (cancel_) cancel_();
  cv_.notify_all();
}

bool ClientSession::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::deque<ClientSession::Request> ClientSession::Drain() {
  std::lock_guard lock(mu_);
  std::deque<Request> out;
  out.swap(queue_);
  cv_.notify_all();
  return out;
}

SessionRegistry::Entry SessionRegistry::Open(const std::string& sessionId, std::string instanceId) {
  auto entry = std::make_shared<ClientSession>(std::move(instanceId));
  std::lock_guard lock(mu_);
  if (shut_) return nullptr;
  Entry replaced = std::exchange(sessions_[sessionId], entry);
  if (replaced) {
    // Moved while no producer can see the new entry yet, so all of them fit.
    replaced->Close();
    for (auto& request : replaced->Drain()) (void)entry->Push(request, Duration::zero());
  }
  return entry;
}

void SessionRegistry::Remove(const std::string& sessionId, const Entry& entry) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionId);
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
  if (auto entry = Find(sessionId)) entry->Close();
}

void SessionRegistry::Shut() {
  std::vector<Entry> open;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (const auto& [sid, entry] : sessions_) open.push_back(entry);
  }
  for (const auto& entry : open) entry->Close();
}

std::size_t SessionRegistry::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace zel::app_server
