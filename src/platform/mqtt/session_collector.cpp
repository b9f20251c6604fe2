#include "platform/mqtt/session_collector.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "foundation/mask.h"
#include "foundation/retry.h"
#include "foundation/timestamp.h"
#include "platform/mqtt/paho_options.h"

namespace zel::platform::mqtt {
namespace paho = ::mqtt;

namespace {

std::chrono::milliseconds Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

int WholeSeconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

// The start's own part of an identifier: it tells the operator which start left the session,
// and names no one (the identifier as a whole is masked like every identifier).
std::string_view SessionPart(std::string_view id) {
  auto colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// What the drain connection's callback shares with the collector. The callback holds `gate`
// while it runs: closing the gate waits for it, and later ones do nothing.
struct Drain {
  std::mutex gate;
  bool open = true;
  std::atomic<bool> cancel{false};  // ends a wait for room in the inbound queue

  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;  // a message is being handed over (the queue may be holding it back)
  bool lost = false;  // the connection dropped
  int64_t taken = 0;
  int64_t foreign = 0;  // on no topic of the agent's: dropped
  std::chrono::steady_clock::time_point last;
};

// A refusal in the broker's CONNACK (3.1.1 return codes 1 to 5) as Paho reports it.
bool Refusal(int rc) { return rc >= 1 && rc <= 5; }

}  // namespace

std::string_view CollectedName(Collected result) {
  switch (result) {
    case Collected::kRetired: return "retired";
    case Collected::kRefused: return "refused";
    case Collected::kUnreachable: return "unreachable";
    case Collected::kLimit: return "limit";
    case Collected::kStopped: return "stopped";
  }
  return "stopped";
}

SessionCollector::~SessionCollector() = default;

SessionCollector::SessionCollector(Client& live, SessionStore store, const Logger* log,
                                   CollectorTimings timings,
                                   std::function<void(const Json&)> report)
    : live_(live),
      store_(std::move(store)),
      log_(log),
      timings_(std::move(timings)),
      report_(std::move(report)) {
  if (!timings_.clock) timings_.clock = [] { return Timestamp::Now().unix; };
}

std::optional<SessionList> SessionCollector::load() {
  if (!store_.load) return std::nullopt;
  auto stored = store_.load();
  if (!stored) {
    if (log_)
      log_->Error().Msgf("Не удалось прочитать список прежних сессий MQTT: {}",
                         stored.error().Text());
    return std::nullopt;
  }
  return SessionList::FromJson(*stored);
}

bool SessionCollector::save(const SessionList& list) {
  if (!store_.save) return false;
  if (auto st = store_.save(list.ToJson()); !st) {
    if (log_)
      log_->Error().Msgf("Не удалось сохранить список прежних сессий MQTT: {}", st.error().Text());
    return false;
  }
  return true;
}

void SessionCollector::reportWaiting(const SessionList& list) {
  if (!report_) return;
  report_(Json{{"previous_sessions",
                {{"waiting", static_cast<int64_t>(list.Earlier(live_.ClientID()).size())}}}});
}

void SessionCollector::reportLast(const Collection& c) {
  if (!report_) return;
  Json last{{"client_id", c.id},
            {"messages", c.messages},
            {"result", std::string(CollectedName(c.result))},
            {"at", timings_.clock()}};
  last["error"] = c.error.empty() ? Json(nullptr) : Json(c.error);
  report_(Json{{"previous_sessions", {{"last", std::move(last)}}}});
}

Status SessionCollector::Record() {
  std::lock_guard run(runMu_);
  if (!store_.load) return Fail("нет хранилища для списка сессий MQTT");
  auto stored = store_.load();
  // Writing over a list that could not be read would forget every session in it.
  if (!stored) return Fail(stored.error());
  auto list = SessionList::FromJson(*stored);
  for (const auto& gone : list.Add(live_.ClientID(), timings_.clock()))
    if (log_)
      log_->Warn()
          .Str("session", SessionPart(gone.id))
          .Msgf("Прежняя сессия MQTT {} исключена из списка: хранится не больше {} сессий, брокер "
                "удалит её сам по истечении срока хранения",
                MaskText(gone.id), kSessionsKept);
  if (auto st = store_.save(list.ToJson()); !st) return st;
  reportWaiting(list);
  return {};
}

std::vector<Collection> SessionCollector::Collect(const std::vector<std::string>& topics,
                                                  std::stop_token stop) {
  std::lock_guard run(runMu_);
  std::vector<Collection> done;
  // New requests must queue in the new session before the old ones are ended.
  while (!live_.Subscribed(topics))
    if (!SleepFor(stop, timings_.poll)) return done;

  // A list that cannot be read is neither collected nor written over.
  auto read = load();
  if (!read) return done;
  SessionList& list = *read;
  if (auto expired = list.Expire(timings_.clock(), timings_.retryFor); !expired.empty()) {
    for (const auto& e : expired)
      if (log_)
        log_->Warn()
            .Str("session", SessionPart(e.id))
            .Msgf("Прежняя сессия MQTT {} не собрана за {}: исключена из списка",
                  MaskText(e.id), FormatDuration(timings_.retryFor));
    (void)save(list);  // a failed write is logged; the entries expire again next time
  }
  reportWaiting(list);

  for (const auto& entry : list.Earlier(live_.ClientID())) {
    if (stop.stop_requested()) break;
    Collection c = collectOne(entry.id, topics, stop);
    if (log_)
      log_->Info()
          .Str("session", SessionPart(c.id))
          .Msgf("Сбор прежней сессии MQTT {}: сообщений {}, итог: {}{}{}", MaskText(c.id),
                c.messages, CollectedName(c.result), c.error.empty() ? "" : " (" + c.error + ")",
                c.foreign ? fmt::format(", отброшено не на топиках агента: {}", c.foreign) : "");
    // Cut short by the window or the service: nothing failed, the next window goes on.
    if (c.result == Collected::kStopped) break;
    // Read again rather than written from memory: the stored list is the one that counts. One
    // that cannot be read is left as it is; the identifier is collected again next time.
    if (auto now = load()) {
      if (c.result == Collected::kRetired)
        now->Remove(c.id);
      else
        now->Failed(c.id, timings_.clock());
      (void)save(*now);  // a failed write is logged; the identifier is collected again next time
      reportWaiting(*now);
    }
    reportLast(c);
    done.push_back(std::move(c));
  }
  return done;
}

Collection SessionCollector::collectOne(const std::string& id,
                                        const std::vector<std::string>& topics,
                                        std::stop_token stop) {
  Collection c{.id = id, .error = {}};
  // Spread like the client's own connect: a fleet that starts together comes back spread.
  if (timings_.connectJitter > Duration::zero() &&
      !SleepFor(stop, JitterDuration({timings_.connectJitter})))
    return c;

  std::unique_ptr<paho::async_client> cli;
  try {
    // No persistence object: nothing of this connection outlives it.
    cli = std::make_unique<paho::async_client>(live_.Broker(), id, paho::create_options(),
                                               nullptr);
  } catch (const std::exception& e) {
    c.result = Collected::kUnreachable;
    c.error = e.what();
    return c;
  }
  auto drain = std::make_shared<Drain>();
  Client* live = &live_;
  cli->set_message_callback([drain, live, &topics](paho::const_message_ptr msg) {
    if (!msg) return;
    std::lock_guard gate(drain->gate);
    if (!drain->open) return;
    // Nothing the agent subscribes to: no handler would ever take it, and waiting for one would
    // hold the drain until its bound.
    if (std::none_of(topics.begin(), topics.end(),
                     [&](const std::string& f) { return TopicMatches(f, msg->get_topic()); })) {
      std::lock_guard lock(drain->mu);
      ++drain->foreign;
      drain->last = std::chrono::steady_clock::now();
      return;
    }
    {
      std::lock_guard lock(drain->mu);
      drain->busy = true;
    }
    live->Arrive(Message{msg->get_topic(), msg->get_payload_str(), msg->get_qos(),
                         msg->is_retained()},
                 drain->cancel);
    {
      std::lock_guard lock(drain->mu);
      drain->busy = false;
      ++drain->taken;
      drain->last = std::chrono::steady_clock::now();
    }
    drain->cv.notify_all();
  });

  cli->set_connection_lost_handler([drain](const std::string&) {
    {
      std::lock_guard lock(drain->mu);
      drain->lost = true;
    }
    drain->cv.notify_all();
  });

  auto options = [&](bool clean) {
    paho::connect_options o;
    o.set_keep_alive_interval(WholeSeconds(timings_.keepAlive));
    o.set_connect_timeout(WholeSeconds(timings_.operationWait));
    o.set_clean_session(clean);
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    o.set_automatic_reconnect(false);
    o.set_user_name(live_.LoginName());
    o.set_password(live_.Password());  // current: the token may have been renewed since
    o.set_ssl(TrustOptions());
    // No will: the platform must not hear of a break of a connection that is no session.
    return o;
  };
  // A connect: the broker's answer on whether it kept the session, or a failure noted in `c`.
  bool pending = false;  // a connect got no answer in time and may still be under way
  auto connect = [&](bool clean) -> std::optional<bool> {
    try {
      auto tok = cli->connect(options(clean));
      if (!tok->wait_for(Millis(timings_.operationWait))) {
        pending = true;
        c.result = Collected::kUnreachable;
        c.error = fmt::format("таймаут подключения к брокеру {}", live_.Broker());
        return std::nullopt;
      }
      return tok->get_connect_response().is_session_present();
    } catch (const paho::exception& e) {
      c.result = Refusal(e.get_return_code()) ? Collected::kRefused : Collected::kUnreachable;
      c.error = e.what();
      return std::nullopt;
    }
  };
  auto disconnect = [&] {
    try {
      if (cli->is_connected())
        cli->disconnect(Millis(timings_.quiesce))
            ->wait_for(Millis(timings_.quiesce + timings_.operationWait));
    } catch (const paho::exception&) {
      // Already gone.
    }
  };
  // After this no callback of the connection runs, and none is under way. A message still
  // waiting for room goes in beyond the bound (as many as the broker has in flight at most):
  // the disconnect must not wait for handlers that may be stuck, and no call into Paho may come
  // before the cancel, since Paho holds its lock through a callback.
  auto close = [&] {
    drain->cancel = true;
    disconnect();
    {
      std::lock_guard gate(drain->gate);
      drain->open = false;
    }
    try {
      cli->disable_callbacks();
    } catch (const paho::exception&) {
    }
    std::lock_guard lock(drain->mu);
    c.messages = drain->taken;
    c.foreign = drain->foreign;
  };

  // A connect still under way is cancelled, and its client kept.
  auto abandon = [&] {
    close();
    try {
      cli->disconnect(0);
    } catch (const paho::exception&) {
    }
    abandoned_.push_back(std::move(cli));
  };
  auto kept = connect(false);
  if (!kept) {
    if (pending)
      abandon();
    else
      close();
    return c;
  }
  if (*kept) {
    const auto until = std::chrono::steady_clock::now() + timings_.drainLimit;
    {
      // Quiet counts from the CONNACK until the first message, then from the last one.
      std::lock_guard lock(drain->mu);
      if (drain->taken == 0) drain->last = std::chrono::steady_clock::now();
    }
    while (true) {
      bool busy = false, lost = false;
      int64_t taken = 0;
      std::chrono::steady_clock::time_point last;
      {
        std::lock_guard lock(drain->mu);
        busy = drain->busy;
        lost = drain->lost;
        taken = drain->taken;
        last = drain->last;
      }
      const auto now = std::chrono::steady_clock::now();
      if (stop.stop_requested()) {
        c.result = Collected::kStopped;
        break;
      }
      if (!busy && now - last >= timings_.quiet) {
        c.result = Collected::kRetired;
        break;
      }
      if (now >= until || taken >= static_cast<int64_t>(timings_.drainMessages)) {
        c.result = Collected::kLimit;
        break;
      }
      // Told by the connection itself: Paho answers a question only between its callbacks,
      // and one of them may be waiting for room in the inbound queue.
      if (lost) {
        c.result = Collected::kUnreachable;
        c.error = "связь с брокером потеряна";
        break;
      }
      std::unique_lock lock(drain->mu);
      drain->cv.wait_for(lock, timings_.poll);
    }
    close();
    if (c.result != Collected::kRetired) return c;
  } else {
    close();
  }

  // A clean-session connect ends the session at the broker, with whatever it still held.
  if (stop.stop_requested()) {
    c.result = Collected::kStopped;
    return c;
  }
  auto ended = connect(true);
  if (!ended) {
    if (pending) abandon();
    return c;
  }
  disconnect();
  c.result = Collected::kRetired;
  return c;
}

}  // namespace zel::platform::mqtt
