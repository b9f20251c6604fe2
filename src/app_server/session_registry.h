#pragma once

// The registry of open task streams: which application listens on which session, and the queue
// through which a task reaches that stream. Producers (configuration delivery, pending-task
// requests) never wait while holding the registry's lock: they take the entries they need and wait
// on each entry alone. The stream itself never waits: the entry tells it when there is something
// to send.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/duration.h"
#include "proto/software_agent.pb.h"

namespace zel::app_server {

inline constexpr std::size_t kTaskQueueCapacity = 10;

// One open task stream.
class ClientSession {
 public:
  using Request = software_agent::TaskRequest;

  explicit ClientSession(std::string instanceId, std::size_t capacity = kTaskQueueCapacity)
      : id_(std::move(instanceId)), capacity_(capacity) {}

  // The application's instance id from the stored session; empty when the session was never
  // bound to an application.
  const std::string& ID() const { return id_; }

  enum class Offer { kTaken, kTimedOut, kDone };
  // Waits up to `wait` for room in the queue; kDone when the stream has ended (or ends meanwhile).
  Offer Push(const Request& request, Duration wait);

  // The stream's side. `ready` is called (outside the entry's lock) when a request is queued while
  // the stream waits for one; `close` when the entry is closed. Both are called under the entry's
  // own lock of their hook, never after Unbind has returned.
  void Bind(std::function<void()> ready, std::function<void()> close);
  void Unbind();
  // The next request to send; nullopt (and the stream waits for `ready`) when there is none, or
  // when the entry is closed.
  std::optional<Request> Next();

  // Raises the done signal (at most once) and tells the stream, so that it ends; requests still
  // queued stay for Drain.
  void Close();
  bool Closed() const;
  // Takes the requests that were queued and never sent.
  std::deque<Request> Drain();

 private:
  const std::string id_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Request> queue_;
  bool closed_ = false;
  bool waiting_ = false;  // the stream asked for a request and found none
  // Held while a hook runs, so that Unbind waits for it.
  std::mutex hookMu_;
  std::function<void()> ready_;
  std::function<void()> close_;
};

class SessionRegistry {
 public:
  using Entry = std::shared_ptr<ClientSession>;

  // A new entry under the session id. An entry already there is closed and replaced, and the
  // requests it had not sent move to the new one; null once the registry is shut.
  Entry Open(const std::string& sessionId, std::string instanceId);
  // Removes the entry only when it is still the one stored under the session id.
  void Remove(const std::string& sessionId, const Entry& entry);
  Entry Find(const std::string& sessionId) const;
  // The open streams of one application, with their session ids; none for an empty id.
  std::vector<std::pair<std::string, Entry>> FindByApp(const std::string& instanceId) const;
  // Ends the stream of one session, if one is open.
  void End(const std::string& sessionId);
  // Ends every stream and refuses new ones.
  void Shut();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
  bool shut_ = false;
};

}  // namespace zel::app_server
