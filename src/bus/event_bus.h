#pragma once

// The typed in-process bus. Components never call each other; they publish values on named
// topics and subscribe to them, and read state with request/answer calls:
//
//   bus::Subscribe(bus, bus::kAppAgentSessionRequest,
//                  [&](const bus::IDRequest& req, const bus::Meta& meta) {
//                    bus::Reply(bus, bus::kAppAgentSessionResponse, lookup(req.ID), meta);
//                  });
//   auto session = bus::CallWithResponse(
//       bus, bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
//       [&](std::string) { return bus::IDRequest{sid}; }, std::chrono::seconds(3));
//
// A handler that answers a request must answer with the Meta it received (Reply): a call takes
// only the answer that carries its own request id, which is what keeps overlapping calls on a
// shared answer topic apart.

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/executor.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"

namespace zel::bus {

// Binds a topic name to the one payload type published on it. The name must outlive every use of
// the topic (the catalogue uses string literals).
template <class T>
struct Topic {
  std::string_view Name;
};

// What travels with a payload besides the value itself.
struct Meta {
  // Request id of the call a publication belongs to; empty for plain publications.
  std::string correlation;
};

class EventBus;

// Owns one subscription: dropping it (or Reset) removes the subscription from the bus and waits
// for a call of its handler that is still running, so no handler runs on a component that is
// being destroyed. A handle must not outlive its bus.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { swap(other); }
  Subscription& operator=(Subscription&& other) noexcept {
    Subscription(std::move(other)).swap(*this);
    return *this;
  }
  ~Subscription() { Reset(); }

  void Reset();
  explicit operator bool() const { return entry_ != nullptr; }

  struct Entry;  // the bus's record of the subscription

 private:
  friend class EventBus;
  Subscription(EventBus* bus, std::shared_ptr<Entry> entry)
      : bus_(bus), entry_(std::move(entry)) {}
  void swap(Subscription& other) noexcept {
    std::swap(bus_, other.bus_);
    std::swap(entry_, other.entry_);
  }

  EventBus* bus_ = nullptr;
  std::shared_ptr<Entry> entry_;
};

// Causes wrapped into the error of a call that got no answer.
inline const Error kDeadlineExceeded{"context deadline exceeded"};
inline const Error kCanceled{"context canceled"};

class EventBus {
 public:
  struct Options {
    // How long an idle handler thread waits for work before it exits.
    Duration workerIdleTimeout = ExecutorOptions{}.idleTimeout;
    // Ceiling of the handler threads; work beyond it waits in the queue.
    size_t maxWorkers = ExecutorOptions{}.maxWorkers;
    // The process's stop signal: once it is given, calls fail with "context canceled" without
    // publishing anything.
    std::stop_token stop{};
  };
  // Receives whatever a handler threw, with the topic it was handling.
  using FaultHandler = std::function<void(std::string_view topic, std::exception_ptr fault)>;

  explicit EventBus(Logger& log) : EventBus(log, Options{}) {}
  EventBus(Logger& log, Options options);
  // Refuses new work, then waits for the handlers still running or queued.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  Logger& Log() const { return log_; }
  // Replaces the default, which logs the fault at error level.
  void SetFaultHandler(FaultHandler handler);

  // Refuses every later publication and call, then waits up to `limit` for the handlers still
  // running or queued. False when some were still running at the limit.
  bool Stop(Duration limit);
  bool Stopped() const;

  // Subscriptions on a topic name, the temporary ones of calls still waiting included.
  size_t SubscriptionCount(std::string_view topic) const;
  const Executor& Handlers() const { return executor_; }

  // The untyped layer under the typed functions below.
  using Accept = bool (*)(const std::any&);
  using RawHandler = std::function<void(const std::any&, const Meta&)>;
  using RawBuilder = std::function<std::any(std::string requestId)>;
  // How a handler is run: in a task of its own, or in the publisher's thread with publishers
  // taking turns, or in the publisher's thread with any number of publishers in it at once.
  enum class Mode { kAsync, kSync, kInline };
  // Logs a failed registration and hands out an empty handle.
  Subscription SubscribeRaw(std::string_view topic, Accept accept, RawHandler handler, Mode mode);
  void PublishRaw(std::string_view topic, std::any value, Meta meta);
  // The accepted answer, or the time-out error.
  Result<std::shared_ptr<const std::any>> CallRaw(std::string_view requestTopic,
                                                  std::string_view responseTopic, Accept accept,
                                                  const RawBuilder& build, Duration timeout,
                                                  std::stop_token stop);

 private:
  friend class Subscription;
  using Sub = Subscription::Entry;
  struct Envelope;
  class Waiter;
  struct Entry;

  Status addWaiter(std::string_view topic, const std::string& id, std::shared_ptr<Waiter> waiter);
  Status removeWaiter(std::string_view topic, const std::string& id);
  void unsubscribe(const std::shared_ptr<Sub>& sub);
  void invoke(Sub& sub, const Envelope& env);
  bool canceled(const std::stop_token& stop) const;
  void reportFault(std::string_view topic, std::exception_ptr fault);

  Logger& log_;
  mutable std::mutex mu_;  // guards topics_ and onFault_
  std::map<std::string, Entry, std::less<>> topics_;
  std::shared_ptr<const FaultHandler> onFault_;
  std::stop_token processStop_;
  std::atomic<bool> stopped_{false};
  std::stop_source stopCalls_;  // wakes calls waiting when Stop is called
  // Declared last: destroyed first, so handlers still running find the rest of the bus intact.
  Executor executor_;
};

namespace detail {

// Exact type match; a topic of std::any takes any value that is present.
template <class T>
bool Accepts(const std::any& value) {
  if constexpr (std::is_same_v<T, std::any>)
    return value.has_value();
  else
    return value.type() == typeid(T);
}

template <class T>
const T& Unwrap(const std::any& value) {
  if constexpr (std::is_same_v<T, std::any>)
    return value;
  else
    return *std::any_cast<T>(&value);
}

template <class T, class H>
EventBus::RawHandler Typed(H handler) {
  static_assert(std::is_invocable_v<const H&, const T&, const Meta&> ||
                    std::is_invocable_v<const H&, const T&>,
                "a handler takes the topic's payload, optionally followed by const Meta&");
  return [handler = std::move(handler)](const std::any& value, const Meta& meta) {
    if constexpr (std::is_invocable_v<const H&, const T&, const Meta&>)
      std::invoke(handler, Unwrap<T>(value), meta);
    else
      std::invoke(handler, Unwrap<T>(value));
  };
}

template <class F>
bool IsNull(const std::function<F>& f) {
  return !f;
}
template <class R, class... A>
bool IsNull(R (*f)(A...)) {
  return f == nullptr;
}
template <class H>
bool IsNull(const H&) {
  return false;
}

}  // namespace detail

// Each publication runs the handler in a task of its own; several may run at once, in no order.
template <class T, class H>
Subscription Subscribe(EventBus& bus, const Topic<T>& topic, H&& handler) {
  if (detail::IsNull(handler))
    return bus.SubscribeRaw(topic.Name, &detail::Accepts<T>, nullptr, EventBus::Mode::kAsync);
  return bus.SubscribeRaw(topic.Name, &detail::Accepts<T>,
                          detail::Typed<T>(std::decay_t<H>(std::forward<H>(handler))),
                          EventBus::Mode::kAsync);
}

// The handler runs in the publisher's thread and has finished when Publish returns; publications
// of one subscription are handled one at a time.
template <class T, class H>
Subscription SubscribeSync(EventBus& bus, const Topic<T>& topic, H&& handler) {
  if (detail::IsNull(handler))
    return bus.SubscribeRaw(topic.Name, &detail::Accepts<T>, nullptr, EventBus::Mode::kSync);
  return bus.SubscribeRaw(topic.Name, &detail::Accepts<T>,
                          detail::Typed<T>(std::decay_t<H>(std::forward<H>(handler))),
                          EventBus::Mode::kSync);
}

// As SubscribeSync, but publishers do not take turns: several may be in the handler at once, so
// one publisher's wait (a write syncing to disk) holds up no other. For handlers that are safe to
// run concurrently.
template <class T, class H>
Subscription SubscribeInline(EventBus& bus, const Topic<T>& topic, H&& handler) {
  if (detail::IsNull(handler))
    return bus.SubscribeRaw(topic.Name, &detail::Accepts<T>, nullptr, EventBus::Mode::kInline);
  return bus.SubscribeRaw(topic.Name, &detail::Accepts<T>,
                          detail::Typed<T>(std::decay_t<H>(std::forward<H>(handler))),
                          EventBus::Mode::kInline);
}

// Hands the value to every current subscriber of the topic name; nothing happens without one.
template <class T>
void Publish(EventBus& bus, const Topic<T>& topic, std::type_identity_t<T> value, Meta meta = {}) {
  bus.PublishRaw(topic.Name, std::any(std::move(value)), std::move(meta));
}

// Publishes the answer to the request that arrived with `request`.
template <class T>
void Reply(EventBus& bus, const Topic<T>& topic, std::type_identity_t<T> value,
           const Meta& request) {
  Publish(bus, topic, std::move(value), request);
}

// Publishes build(requestId) on `request` and waits for the answer to it on `response`. Only an
// answer of type Resp published with this call's request id (Reply) is taken; the first one wins.
// Fails with "таймаут ожидания ответа в <response>: ..." when none came within `timeout` or
// `stop` (or the bus's own stop) was requested; a call made after a stop publishes nothing.
// Nothing of the call stays on the bus after it returns.
template <class Req, class Resp, class Builder>
Result<Resp> CallWithResponse(EventBus& bus, const Topic<Req>& request, const Topic<Resp>& response,
                              Builder&& build, Duration timeout, std::stop_token stop = {}) {
  static_assert(std::is_invocable_v<Builder&, std::string>,
                "the request builder takes the request id");
  auto answer = bus.CallRaw(
      request.Name, response.Name, &detail::Accepts<Resp>,
      [&build](std::string id) -> std::any { return std::any(Req(build(std::move(id)))); }, timeout,
      std::move(stop));
  if (!answer) return std::unexpected(answer.error());
  return detail::Unwrap<Resp>(**answer);
}

}  // namespace zel::bus
