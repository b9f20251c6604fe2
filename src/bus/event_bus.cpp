#include "bus/event_bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stdexcept>

#include "foundation/tokens.h"

namespace zel::bus {

struct EventBus::Envelope {
  std::any value;
  Meta meta;
};

struct Subscription::Entry {
  std::string topic;
  EventBus::Accept accept;
  EventBus::RawHandler handler;
  EventBus::Mode mode;
  // Publishers of a synchronous subscription take turns. Recursive so that a handler which does
  // publish on its own topic hangs nobody.
  std::recursive_mutex turn;
  // Calls of the handler under way, and whether the subscription has been dropped.
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  bool removed = false;
};

void Subscription::Reset() {
  if (entry_ && bus_) bus_->unsubscribe(entry_);
  entry_.reset();
  bus_ = nullptr;
}

// The temporary subscription of one call: keeps the first accepted answer and wakes the caller.
// It never blocks a publisher, so an answer that comes after the call has ended costs nothing.
class EventBus::Waiter {
 public:
  explicit Waiter(Accept accept) : accept_(accept) {}

  void Offer(const std::shared_ptr<const Envelope>& env) {
    if (!accept_(env->value)) return;
    std::lock_guard lock(mu_);
    if (answer_) return;
    answer_ = env;
    ready_.notify_one();
  }

  // Null when the deadline passed or a stop was requested first.
  std::shared_ptr<const Envelope> Wait(std::chrono::steady_clock::time_point deadline,
                                       std::stop_token stop) {
    std::unique_lock lock(mu_);
    ready_.wait_until(lock, stop, deadline, [&] { return answer_ != nullptr; });
    return answer_;
  }

 private:
  const Accept accept_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::shared_ptr<const Envelope> answer_;
};

struct EventBus::Entry {
  // Copied on write so that a publication walks its own snapshot without holding the lock.
  std::shared_ptr<const std::vector<std::shared_ptr<Sub>>> subs;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters;  // by request id
};

namespace {

// The subscriptions whose handlers the current thread is running, innermost last: a handler that
// drops its own subscription must not wait for itself.
thread_local std::vector<const Subscription::Entry*> tlsRunning;

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

std::chrono::steady_clock::time_point DeadlineAfter(Duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

}  // namespace

EventBus::EventBus(Logger& log, Options options)
    : log_(log),
      processStop_(options.stop),
      executor_(
          ExecutorOptions{.idleTimeout = options.workerIdleTimeout,
                          .maxWorkers = options.maxWorkers},
          [this](std::exception_ptr fault) {
            log_.Error().Msgf("Сбой исполнителя обработчиков шины: {}",
                              FaultText(std::move(fault)));
          },
          [this](size_t workers) {
            log_.Warn().Msgf(
                "Достигнут предел потоков обработчиков шины ({}): новые задачи ждут в очереди",
                workers);
          }) {}

// The executor, destroyed first, still runs what was queued and joins its workers.
EventBus::~EventBus() {
  stopped_ = true;
  stopCalls_.request_stop();
}

bool EventBus::Stop(Duration limit) {
  stopped_ = true;
  stopCalls_.request_stop();
  return executor_.WaitIdle(limit);
}

bool EventBus::Stopped() const { return stopped_; }

bool EventBus::canceled(const std::stop_token& stop) const {
  return stopped_ || stop.stop_requested() || processStop_.stop_requested();
}

void EventBus::SetFaultHandler(FaultHandler handler) {
  auto shared = handler ? std::make_shared<const FaultHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mu_);
  onFault_ = std::move(shared);
}

size_t EventBus::SubscriptionCount(std::string_view topic) const {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return 0;
  return (it->second.subs ? it->second.subs->size() : 0) + it->second.waiters.size();
}

Subscription EventBus::SubscribeRaw(std::string_view topic, Accept accept, RawHandler handler,
                                   Mode mode) {
  if (!handler || !accept) {
    log_.Error().Msgf("Не удалось подписаться на топик {} {}", topic, "обработчик не задан");
    return {};
  }
  auto sub = std::make_shared<Sub>();
  sub->topic = std::string(topic);
  sub->accept = accept;
  sub->handler = std::move(handler);
  sub->mode = mode;

  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), Entry{}).first;
  auto subs = it->second.subs
                  ? std::make_shared<std::vector<std::shared_ptr<Sub>>>(*it->second.subs)
                  : std::make_shared<std::vector<std::shared_ptr<Sub>>>();
  subs->push_back(sub);
  it->second.subs = std::move(subs);
  return Subscription(this, std::move(sub));
}

void EventBus::unsubscribe(const std::shared_ptr<Sub>& sub) {
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(sub->topic);
    if (it != topics_.end() && it->second.subs) {
      auto subs = std::make_shared<std::vector<std::shared_ptr<Sub>>>(*it->second.subs);
      std::erase(*subs, sub);
      it->second.subs = std::move(subs);
    }
  }
  // Publications that took their snapshot before the removal may still be about to call the
  // handler; the flag turns them away, and calls already running are waited for.
  const auto own = std::count(tlsRunning.begin(), tlsRunning.end(), sub.get());
  std::unique_lock lock(sub->mu);
  sub->removed = true;
  sub->idle.wait(lock, [&] { return sub->running <= own; });
}

void EventBus::PublishRaw(std::string_view topic, std::any value, Meta meta) {
  if (stopped_) return;
  std::shared_ptr<const std::vector<std::shared_ptr<Sub>>> subs;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    subs = it->second.subs;
    if (!meta.correlation.empty()) {
      auto w = it->second.waiters.find(meta.correlation);
      if (w != it->second.waiters.end()) waiter = w->second;
    }
  }
  if (!subs && !waiter) return;

  auto env = std::make_shared<const Envelope>(Envelope{std::move(value), std::move(meta)});
  if (waiter) waiter->Offer(env);
  if (!subs) return;
  for (const auto& sub : *subs) {
    // Values of another type never reach the handler and are not worth a task.
    if (!sub->accept(env->value)) continue;
    switch (sub->mode) {
      case Mode::kSync: {
        std::lock_guard turn(sub->turn);
        invoke(*sub, *env);
        break;
      }
      case Mode::kInline: invoke(*sub, *env); break;
      case Mode::kAsync: executor_.Submit([this, sub, env] { invoke(*sub, *env); }); break;
    }
  }
}

void EventBus::invoke(Sub& sub, const Envelope& env) {
  {
    std::lock_guard lock(sub.mu);
    if (sub.removed) return;
    ++sub.running;
  }
  tlsRunning.push_back(&sub);
  try {
    sub.handler(env.value, env.meta);
  } catch (...) {
    reportFault(sub.topic, std::current_exception());
  }
  tlsRunning.pop_back();
  std::lock_guard lock(sub.mu);
  if (--sub.running == 0) sub.idle.notify_all();
}

void EventBus::reportFault(std::string_view topic, std::exception_ptr fault) {
  std::shared_ptr<const FaultHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = onFault_;
  }
  if (handler) {
    try {
      (*handler)(topic, fault);
      return;
    } catch (...) {
      // Fall back to the log below.
    }
  }
  log_.Error().Msgf("Сбой обработчика топика {}: {}", topic, FaultText(std::move(fault)));
}

Status EventBus::addWaiter(std::string_view topic, const std::string& id,
                           std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), Entry{}).first;
  if (!it->second.waiters.emplace(id, std::move(waiter)).second)
    return Fail(fmt::format("запрос {} уже ожидает ответа", id));
  return {};
}

Status EventBus::removeWaiter(std::string_view topic, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end() || it->second.waiters.erase(id) == 0)
    return Fail(fmt::format("у топика {} нет подписки запроса {}", topic, id));
  return {};
}

Result<std::shared_ptr<const std::any>> EventBus::CallRaw(std::string_view requestTopic,
                                                          std::string_view responseTopic,
                                                          Accept accept, const RawBuilder& build,
                                                          Duration timeout, std::stop_token stop) {
  const auto deadline = DeadlineAfter(timeout);
  const auto canceledError = [&] {
    return Fail(Error::Wrap(fmt::format("таймаут ожидания ответа в {}: ", responseTopic), kCanceled));
  };
  if (canceled(stop)) return canceledError();
  auto id = NewUUID();
  if (!id) return Fail(Error::Wrap("не удалось создать идентификатор запроса: ", id.error()));

  // Subscribed before the request goes out, so even an answer given at once is caught.
  auto waiter = std::make_shared<Waiter>(accept);
  if (auto st = addWaiter(responseTopic, *id, waiter); !st) {
    log_.Error().Msgf("Ошибка подписки на {}: {}", responseTopic, st.error().Text());
    return std::unexpected(st.error());
  }
  struct Unsubscribe {
    EventBus& bus;
    std::string_view topic;
    const std::string& id;
    ~Unsubscribe() {
      if (auto st = bus.removeWaiter(topic, id); !st)
        bus.log_.Warn().Msgf("Не удалось отписаться от {}: {}", topic, st.error().Text());
    }
  } unsubscribe{*this, responseTopic, *id};

  PublishRaw(requestTopic, build(*id), Meta{*id});

  // The caller's stop, the process's and the bus's own each end the wait.
  std::stop_source any;
  std::stop_callback byCaller(stop, [&] { any.request_stop(); });
  std::stop_callback byProcess(processStop_, [&] { any.request_stop(); });
  std::stop_callback byBus(stopCalls_.get_token(), [&] { any.request_stop(); });
  auto answer = waiter->Wait(deadline, any.get_token());
  if (!answer) {
    if (any.stop_requested()) return canceledError();
    return Fail(Error::Wrap(fmt::format("таймаут ожидания ответа в {}: ", responseTopic),
                            kDeadlineExceeded));
  }
  return std::shared_ptr<const std::any>(answer, &answer->value);
}

}  // namespace zel::bus
