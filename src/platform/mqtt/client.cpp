#include "platform/mqtt/client.h"
#include "platform/mqtt/paho_options.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "log/fault.h"
#include "foundation/mask.h"
#include "foundation/retry.h"

namespace zel::platform::mqtt {
namespace paho = ::mqtt;

namespace {

// Both name the broker address tried: an operator's first question is where it went.
constexpr std::string_view kConnectFailed = "ошибка подключения к {}: ";
constexpr std::string_view kConnectTimeout = "таймаут подключения к брокеру {}";
constexpr std::string_view kPublishTimeout = "таймаут публикации сообщения";
constexpr std::string_view kNotConnected = "клиент не подключен";

constexpr int kWillQoS = 2;

Error FromPaho(const std::exception& e) { return Error(e.what()); }

// How often a wait on the broker looks up to see whether it is still wanted.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

std::chrono::milliseconds Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Paho counts its intervals in whole seconds; never let a shrunk timing round to 0.
int WholeSeconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

// A token completed from the start: an operation refused before it reached the broker.
class DoneToken : public Token {
 public:
  explicit DoneToken(Status status) : status_(std::move(status)) {}
  bool Wait() override { return true; }
  bool WaitTimeout(Duration) override { return true; }
  Status Error() const override { return status_; }

 private:
  Status status_;
};

// A Paho token; Paho reports a failed operation by throwing from the wait.
class PahoToken : public Token {
 public:
  PahoToken(paho::token_ptr tok, Duration limit) : tok_(std::move(tok)), limit_(limit) {}
  bool Wait() override { return WaitTimeout(limit_); }
  bool WaitTimeout(Duration limit) override {
    try {
      return tok_->wait_for(Millis(limit));
    } catch (const paho::exception&) {
      return true;
    }
  }
  Status Error() const override {
    if (!tok_->is_complete()) return {};
    int rc = tok_->get_return_code();
    if (rc == 0) return {};
    return Fail(paho::exception(rc, tok_->get_reason_code()).what());
  }

 private:
  paho::token_ptr tok_;
  Duration limit_;
};

}  // namespace

// The server is checked against OpenSSL's default roots: the system's store, with SSL_CERT_FILE
// and SSL_CERT_DIR in its place when set, the way every OpenSSL program honours them. Leaving
// the trust store unset is what makes Paho load those defaults. Verification stays on.
paho::ssl_options TrustOptions() {
  paho::ssl_options ssl;
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);  // the certificate must also name the host we dialled
  return ssl;
}

std::string ConnectionBreakTopic(std::string_view auid) {
  return fmt::format(fmt::runtime(kConnectionBreakTopic), auid);
}
std::string ClientIdentifier(std::string_view auid, std::string_view sessionID) {
  return fmt::format("agent:{}:{}", auid, sessionID);
}
std::string UserName(std::string_view auid) { return fmt::format("agent:{}", auid); }

Duration ReconnectWait(const Timings& timings, int attempt, Duration jitter) {
  // A first wait of nothing would spin against a broker that is down.
  const Duration first =
      std::max(timings.connectRetryInterval, Duration(std::chrono::milliseconds(1)));
  const Duration most = std::max(timings.maxReconnectInterval, first);
  Duration wait = first;
  for (int i = 0; i < attempt && wait < most; ++i) wait = wait > most / 2 ? most : wait * 2;
  return wait +
         std::clamp(jitter, Duration::zero(), std::max(timings.reconnectJitter, Duration::zero()));
}

Duration ReconnectJitter(Duration bound) {
  if (bound <= Duration::zero()) return Duration::zero();
  // [0, bound + 1ns) is [0, bound].
  return JitterDuration({Duration::zero(), bound + Duration(1)});
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // "$" topics are the broker's own and never match a filter that starts with a wildcard.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#'))
    return false;
  while (true) {
    auto fEnd = filter.find('/');
    auto tEnd = topic.find('/');
    std::string_view f = filter.substr(0, fEnd);
    std::string_view t = topic.substr(0, tEnd);
    if (f == "#") return fEnd == std::string_view::npos;
    if (f != "+" && f != t) return false;
    if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
      if (fEnd == std::string_view::npos && tEnd == std::string_view::npos) return true;
      // "a/#" also covers "a" itself.
      return tEnd == std::string_view::npos && filter.substr(fEnd + 1) == "#";
    }
    filter.remove_prefix(fEnd + 1);
    topic.remove_prefix(tEnd + 1);
  }
}

// Paho calls a client's callbacks on its own threads and may be inside one when the wrapper lets
// go of that client. Every callback passes through the gate: closing it waits for a callback
// under way, and the ones that come later return without touching the wrapper.
struct CallbackGate {
  std::mutex mu;
  bool open = true;
  // The client is being closed or let go of: a callback that waits for room in the inbound
  // queue stops waiting (it holds the gate, which the closing side is about to take).
  std::atomic<bool> closing{false};
};

namespace {

template <class F>
void Through(CallbackGate& gate, F&& body) {
  std::lock_guard lock(gate.mu);
  if (gate.open) body();
}

}  // namespace

// One Paho client and the gate its callbacks pass through.
struct Client::Link {
  std::shared_ptr<CallbackGate> gate;
  paho::token_ptr closing;  // its latest disconnect
  // Last: destroyed first, before anything its callbacks could reach.
  std::unique_ptr<paho::async_client> cli;

  // A clean DISCONNECT (the broker keeps the will to itself), waited for a bounded time: it
  // completes on Paho's thread, which must not hold us up for long.
  void Close(Duration quiesce) {
    try {
      closing = cli->disconnect(Millis(quiesce));
      closing->wait_for(Millis(quiesce) + std::chrono::seconds(1));
    } catch (const paho::exception&) {
      // Not connected: nothing to close.
    }
  }

  // After this no callback of the client reaches the wrapper. Paho also stops calling in for
  // messages and lost links: it swaps those callbacks under its own lock. Its handler members
  // are left alone, as Paho reads them without a lock and clearing one could race a callback
  // that is running it; the closed gate makes them harmless.
  void Detach() {
    if (gate) {
      std::lock_guard lock(gate->mu);
      gate->open = false;
    }
    if (!cli) return;
    try {
      cli->disable_callbacks();
    } catch (const paho::exception&) {
      // Refused while a connect is under way; the gate alone keeps the callbacks out.
    }
  }
};

// One session object: the Paho client, the options it was made from and the handlers of the
// subscriptions made on it.
struct Client::Session {
  uint64_t id = 0;  // tells a session from the one that replaced it
  paho::connect_options opts;
  std::string password;

  // A connect succeeded and no Disconnect followed: a dropped link is brought back.
  std::atomic<bool> wanted{false};
  // The link dropped and has not come back yet.
  std::atomic<bool> lost{false};

  std::mutex routesMu;
  std::vector<std::pair<std::string, MessageHandler>> routes;
  // The broker's answer to each subscription made on it, by filter (under routesMu).
  std::vector<std::pair<std::string, paho::token_ptr>> subscriptions;

  // Last: the Paho client and its callbacks go before the routes and the lock they use.
  Link link;
};

// Inbound messages wait here for the delivery thread: handlers may take their time, which they
// could never do on Paho's own thread that reads the broker's answers. A message is acknowledged
// to the broker only when Paho's callback returns, so a full queue holds that callback (and with
// it the broker) back until there is room: nothing the broker delivered is dropped for room.
struct Client::Delivery {
  struct Item {
    std::vector<MessageHandler> handlers;
    Message message;
    size_t bytes = 0;
  };

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Item> queue;
  size_t bytes = 0;
  // Messages that arrived while no subscription of theirs was in place (a session rebuilt, its
  // subscriptions not yet made again): they wait for their subscription.
  std::deque<Message> held;
  size_t heldBytes = 0;
  std::atomic<int64_t> dropped{0};
  bool closing = false;  // the client is going: nothing waits for room any more
  // The session object in use: messages of other connections take its routes. Replaced under
  // this lock before the old object goes, so it is only ever read under it.
  Session* current = nullptr;
};

// A dropped session waits here for the reconnection thread. Paho's thread only leaves word here;
// the waits and attempts run on the wrapper's own thread, which every stop ends at once.
struct Client::Reconnection {
  std::mutex mu;
  std::condition_variable_any cv;
  bool due = false;      // a session dropped and its reconnection has not started yet
  uint64_t session = 0;  // which one
  bool running = false;  // the waits and attempts of a reconnection are under way
};

Option WithVerified(bool verified) {
  return [verified](Client& c) { c.verified_ = verified; };
}
Option WithConnectJitter(Duration jitter) {
  return [jitter](Client& c) { c.connectJitter_ = jitter; };
}
Option WithTimings(Timings timings) {
  return [timings](Client& c) { c.timings_ = timings; };
}
Option WithLimits(Limits limits) {
  return [limits](Client& c) { c.limits_ = limits; };
}

Client::Client(std::string broker, std::string clientID, std::string userName,
               std::string password, const Logger* log)
    : broker_(std::move(broker)),
      clientID_(std::move(clientID)),
      userName_(std::move(userName)),
      log_(log),
      password_(std::move(password)),
      reconnection_(std::make_unique<Reconnection>()),
      delivery_(std::make_unique<Delivery>()) {}

Result<std::unique_ptr<Client>> Client::NewClient(std::string broker, std::string auid,
                                                  std::string token, std::string sessionID,
                                                  const Logger* log, std::vector<Option> options) {
  std::unique_ptr<Client> c(new Client(std::move(broker), ClientIdentifier(auid, sessionID),
                                       UserName(auid), std::move(token), log));
  for (auto& opt : options)
    if (opt) opt(*c);
  if (c->verified_) {
    c->SetConnectionBreakWill(auid);
    if (c->log_)
      c->log_->Info().Msgf("LWT сообщение установлено для топика: {}",
                           MaskTopic(ConnectionBreakTopic(auid)));
  }
  auto session = c->newSession();
  if (!session) return Fail(session.error());
  c->client_ = std::move(*session);
  c->delivery_->current = c->client_.get();
  c->deliveryThread_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->deliver(stop); });
  c->reconnectThread_ =
      std::jthread([raw = c.get()](std::stop_token stop) { raw->reconnect(stop); });
  return c;
}

Client::~Client() {
  // A reconnection waiting for its turn ends now; one under way gives up its attempt.
  reconnectThread_.request_stop();
  cancelReconnect();
  if (reconnectThread_.joinable()) reconnectThread_.join();

  {
    std::lock_guard lock(delivery_->mu);
    delivery_->closing = true;
  }
  delivery_->cv.notify_all();
  deliveryThread_.request_stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Nothing reaches the queue from here on.
    if (client_) client_->link.Detach();
  }
  if (log_) log_->Debug().Msg("Остановка обработки входящих сообщений MQTT");
  // The handler under way finishes (it may still publish); the messages behind it are dropped.
  if (deliveryThread_.joinable()) deliveryThread_.join();

  std::vector<Link> links;
  {
    std::lock_guard lock(mu_);
    if (client_) {
      // A clean DISCONNECT: the broker keeps the will to itself.
      disconnectSession(*client_);
      retire(std::move(client_->link));
    }
    links = std::move(retired_);
    retired_.clear();
  }
  for (auto& link : links) {
    if (!link.closing) continue;
    try {
      link.closing->wait_for(Millis(timings_.operationWait));
    } catch (const paho::exception&) {
    }
  }
  links.clear();
  {
    std::lock_guard queue(delivery_->mu);
    delivery_->current = nullptr;
  }
  client_.reset();

  size_t left = 0;
  {
    std::lock_guard lock(delivery_->mu);
    left = delivery_->queue.size();
  }
  if (left > 0 && log_)
    log_->Warn().Msgf("Остановка: не обработано входящих сообщений MQTT: {}", left);
}

void Client::SetConnectionBreakWill(const std::string& auid) {
  std::lock_guard lock(optionsMu_);
  willArmed_ = true;
  willTopic_ = ConnectionBreakTopic(auid);
}

Result<std::unique_ptr<Client::Session>> Client::newSession() {
  auto s = std::make_unique<Session>();
  s->id = ++lastSessionID_;
  paho::connect_options& o = s->opts;
  o.set_keep_alive_interval(WholeSeconds(timings_.keepAlive));
  o.set_connect_timeout(WholeSeconds(timings_.connectTimeout));
  o.set_clean_session(false);
  // Paho would fall back to 3.1 on a reconnection; the broker speaks 3.1.1.
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  // Reconnection is the wrapper's own: Paho's cannot spread a fleet's attempts and does not
  // tell whether the broker kept the session.
  o.set_automatic_reconnect(false);
  o.set_user_name(userName_);
  {
    std::lock_guard lock(optionsMu_);
    s->password = password_;
    if (willArmed_) o.set_will(paho::will_options(willTopic_, std::string(), kWillQoS, false));
  }
  o.set_password(s->password);
  o.set_ssl(TrustOptions());
  auto link = newLink(*s);
  if (!link) return Fail(link.error());
  s->link = std::move(*link);
  return s;
}

Result<Client::Link> Client::newLink(Session& s) {
  Link link;
  try {
    // No persistence object: in-flight messages are kept in memory only.
    link.cli =
        std::make_unique<paho::async_client>(broker_, clientID_, paho::create_options(), nullptr);
  } catch (const std::exception& e) {
    return Fail(FromPaho(e));
  }
  link.gate = std::make_shared<CallbackGate>();

  // The callbacks hold plain pointers: they reach the session and the wrapper only through the
  // gate, which is closed before either goes.
  Session* raw = &s;
  auto gate = link.gate;
  auto& cli = *link.cli;
  cli.set_connected_handler([this, gate](const std::string&) {
    Through(*gate, [&] {
      if (log_)
        log_->Debug().Msgf("Подключение к MQTT выполнено (clientID={}, broker={})",
                           MaskText(clientID_), MaskText(broker_));
    });
  });
  cli.set_connection_lost_handler([this, raw, gate](const std::string& cause) {
    Through(*gate, [&] {
      if (log_)
        log_->Warn().Msgf("Связь с MQTT потеряна (clientID={}): {}", MaskText(clientID_),
                          cause.empty() ? std::string("connection lost") : cause);
      onConnectionLost(*raw);
    });
  });
  cli.set_message_callback([this, raw, gate](paho::const_message_ptr msg) {
    if (!msg) return;
    Through(*gate, [&] {
      onMessage(raw, gate->closing,
                Message{msg->get_topic(), msg->get_payload_str(), msg->get_qos(),
                        msg->is_retained()});
    });
  });
  return link;
}

// On Paho's thread (or the thread of another connection delivering for this agent, `s` null).
// Returns once the message is queued (or refused unread): only then does Paho acknowledge it to
// the broker.
void Client::onMessage(Session* s, const std::atomic<bool>& closing, Message message) {
  auto& d = *delivery_;
  const std::string& topic = message.topic;
  if (message.payload.size() > limits_.maxPayload) {
    d.dropped.fetch_add(1);
    if (log_)
      log_->Warn().Msgf("Сообщение MQTT на топике {} отброшено: {} байт, допустимо не больше {}",
                        MaskTopic(topic), message.payload.size(), limits_.maxPayload);
    return;
  }
  const size_t bytes = topic.size() + message.payload.size();
  bool waited = false;
  // All three with d.mu held.
  auto fits = [&] {
    return d.queue.size() < limits_.maxQueuedMessages && d.bytes + bytes <= limits_.maxQueuedBytes;
  };
  // The routes are read under the queue's lock: a subscription made meanwhile either finds the
  // message held or routes it here.
  auto handlersFor = [&] {
    std::vector<MessageHandler> handlers;
    Session* at = s ? s : d.current;
    if (!at) return handlers;
    std::lock_guard routes(at->routesMu);
    for (const auto& [filter, handler] : at->routes)
      if (TopicMatches(filter, topic)) handlers.push_back(handler);
    return handlers;
  };
  // A message of another connection also waits for its subscription (a rebuild under way):
  // holding it back holds that broker back, where holding it here could drop it.
  auto ready = [&] { return fits() && (s || !handlersFor().empty()); };
  {
    std::unique_lock lock(d.mu);
    if (!ready()) {
      waited = true;
      if (log_ && !fits())
        log_->Warn().Msgf("Очередь входящих сообщений MQTT заполнена ({}), приём приостановлен",
                          d.queue.size());
      // A client or link being closed cannot wait for room: the message goes in beyond the
      // bound (by one message of this link at most) rather than being lost.
      // In slices: the other connection's `closing` is set without a word to this queue.
      while (!(ready() || d.closing || closing.load())) d.cv.wait_for(lock, kWaitSlice);
    }
  }
  // On disk before the callback returns; not under the queue's lock, which the delivery thread
  // needs meanwhile.
  if (auto kept = inbox()) message.inboxEntry = kept->Keep(message);
  {
    std::unique_lock lock(d.mu);
    std::vector<MessageHandler> handlers = handlersFor();
    if (handlers.empty()) {
      hold(std::move(message));
      return;
    }
    d.queue.push_back({std::move(handlers), std::move(message), bytes});
    d.bytes += bytes;
  }
  d.cv.notify_all();
  if (waited && log_) log_->Debug().Msg("Приём входящих сообщений MQTT возобновлён");
}

void Client::Arrive(Message message, const std::atomic<bool>& cancel) {
  message.earlier = true;
  onMessage(nullptr, cancel, std::move(message));
}

bool Client::Subscribed(const std::vector<std::string>& filters) {
  std::lock_guard lock(mu_);
  if (stopping_ || !client_) return false;
  std::lock_guard routes(client_->routesMu);
  for (const auto& filter : filters) {
    auto it = std::find_if(client_->subscriptions.begin(), client_->subscriptions.end(),
                           [&](const auto& e) { return e.first == filter; });
    if (it == client_->subscriptions.end() || !it->second->is_complete() ||
        it->second->get_return_code() != 0)
      return false;
  }
  return true;
}

// d.mu held.
void Client::hold(Message message) {
  auto& d = *delivery_;
  const size_t bytes = message.topic.size() + message.payload.size();
  if (d.held.size() >= limits_.maxHeldMessages || d.heldBytes + bytes > limits_.maxQueuedBytes) {
    d.dropped.fetch_add(1);
    if (log_)
      log_->Warn().Msgf("Сообщение MQTT на топике {} отброшено: подписка на него не восстановлена",
                        MaskTopic(message.topic));
    return;
  }
  if (log_)
    log_->Debug().Msgf("Сообщение MQTT на топике {} ждёт восстановления подписки",
                       MaskTopic(message.topic));
  d.heldBytes += bytes;
  d.held.push_back(std::move(message));
}

// d.mu held: messages held for `filter` join the queue behind what is there.
void Client::release(const std::string& filter, const MessageHandler& handler) {
  auto& d = *delivery_;
  for (auto it = d.held.begin(); it != d.held.end();) {
    if (!TopicMatches(filter, it->topic)) {
      ++it;
      continue;
    }
    const size_t bytes = it->topic.size() + it->payload.size();
    d.heldBytes -= bytes;
    d.bytes += bytes;
    d.queue.push_back({{handler}, std::move(*it), bytes});
    it = d.held.erase(it);
  }
}

void Client::deliver(std::stop_token stop) {
  auto& d = *delivery_;
  while (true) {
    Delivery::Item item;
    {
      std::unique_lock lock(d.mu);
      d.cv.wait(lock, stop, [&] { return !d.queue.empty(); });
      // At stop the backlog is left: the handler that was running was the last.
      if (stop.stop_requested()) return;
      item = std::move(d.queue.front());
      d.queue.pop_front();
      d.bytes -= item.bytes;
    }
    // A callback may be waiting for this room.
    d.cv.notify_all();
    for (const auto& handler : item.handlers) {
      if (stop.stop_requested()) return;
      try {
        handler(item.message);
      } catch (const std::exception& e) {
        if (log_) SendToSentry(e.what(), false, *log_);
      } catch (...) {
        if (log_) SendToSentry("unknown fault", false, *log_);
      }
    }
    // A handler that failed is done with it too: kept, it would fail again at every start.
    if (item.message.inboxEntry != 0)
      if (auto kept = inbox()) kept->Done(item.message.inboxEntry);
  }
}

Status Client::connectSession(Session& s) {
  // Set before the connect: a link that drops the moment it is up must find itself wanted, or
  // nobody would bring it back.
  s.lost = false;
  s.wanted = true;
  if (s.link.gate) s.link.gate->closing = false;
  paho::token_ptr tok;
  bool done = false;
  try {
    tok = s.link.cli->connect(s.opts);
    done = tok->wait_for(Millis(timings_.operationWait));
  } catch (const paho::exception& e) {
    // Paho keeps retrying a failed first connect on its own; the caller decides when to retry.
    disconnectSession(s);
    return Fail(Error::Wrap(fmt::format(kConnectFailed, broker_), FromPaho(e)));
  }
  if (!done) {
    s.wanted = false;
    abandonAttempt(s);
    return Fail(fmt::format(kConnectTimeout, broker_));
  }
  return {};
}

// A callback of the link waiting for room in the inbound queue gives up its wait: the link's
// disconnect and detach both need it to return.
void Client::letGo(Link& link) {
  if (!link.gate) return;
  link.gate->closing = true;
  { std::lock_guard lock(delivery_->mu); }
  delivery_->cv.notify_all();
}

void Client::disconnectSession(Session& s) {
  letGo(s.link);
  s.wanted = false;
  s.link.Close(timings_.quiesce);
}

void Client::abandonAttempt(Session& s) {
  letGo(s.link);
  s.link.Close(timings_.quiesce);
  // An attempt still waiting for the broker stays open after the disconnect and could yet
  // complete on its own; only a fresh Paho client is sure to have let go of it.
  if (auto fresh = newLink(s)) retire(std::exchange(s.link, std::move(*fresh)));
}

// On Paho's thread, inside the link's gate: only leaves word for the reconnection thread.
void Client::onConnectionLost(Session& s) {
  s.lost = true;
  if (!s.wanted) return;  // closed on purpose meanwhile: nothing to bring back
  auto& rc = *reconnection_;
  {
    std::lock_guard lock(rc.mu);
    rc.due = true;
    rc.session = s.id;
  }
  rc.cv.notify_all();
}

void Client::cancelReconnect() {
  auto& rc = *reconnection_;
  {
    // One step under the lock: a reconnection either started before (and sees the new epoch)
    // or finds nothing due.
    std::lock_guard lock(rc.mu);
    reconnectEpoch_.fetch_add(1);
    rc.due = false;
  }
  rc.cv.notify_all();
}

bool Client::ReconnectPending() const {
  std::lock_guard lock(reconnection_->mu);
  return reconnection_->due || reconnection_->running;
}

void Client::reconnect(std::stop_token stop) {
  auto& rc = *reconnection_;
  std::unique_lock lock(rc.mu);
  while (true) {
    rc.cv.wait(lock, stop, [&] { return rc.due; });
    if (stop.stop_requested()) return;
    rc.due = false;
    rc.running = true;
    const uint64_t session = rc.session;
    const uint64_t epoch = reconnectEpoch_.load();
    Attempt outcome = Attempt::kGone;
    for (int attempt = 0;; ++attempt) {
      const Duration wait =
          ReconnectWait(timings_, attempt, ReconnectJitter(timings_.reconnectJitter));
      const bool cancelled =
          rc.cv.wait_for(lock, stop, wait, [&] { return reconnectEpoch_.load() != epoch; });
      if (cancelled || stop.stop_requested()) break;
      lock.unlock();
      outcome = attemptReconnect(session, epoch, stop);
      lock.lock();
      if (outcome != Attempt::kRetry) break;
    }
    if (outcome == Attempt::kNotKept) {
      // The broker forgot the subscriptions with the session: its users make them again.
      lock.unlock();
      notifyRebuilt({});
      lock.lock();
    }
    rc.running = false;
  }
}

Client::Attempt Client::attemptReconnect(uint64_t session, uint64_t epoch, std::stop_token stop) {
  std::lock_guard lock(mu_);
  auto stillWanted = [&] { return !stop.stop_requested() && reconnectEpoch_.load() == epoch; };
  if (stopping_ || !client_ || client_->id != session || !client_->wanted || !client_->lost ||
      !stillWanted())
    return Attempt::kGone;
  Session& s = *client_;
  const auto attempt = reconnects_.fetch_add(1) + 1;
  if (log_)
    log_->Debug().Msgf("Выполняется переподключение к MQTT (clientID={}, attempt={})",
                       MaskText(clientID_), attempt);
  // Cleared before the connect: a drop right after it is up must leave word again.
  s.lost = false;
  if (s.link.gate) s.link.gate->closing = false;
  paho::token_ptr tok;
  bool done = false;
  try {
    tok = s.link.cli->connect(s.opts);
    // Bounded like any connect, and given up at once when a stop or the user takes over.
    const auto deadline = std::chrono::steady_clock::now() + timings_.operationWait;
    while (!(done = tok->wait_for(kWaitSlice))) {
      if (!stillWanted() || std::chrono::steady_clock::now() >= deadline) break;
    }
  } catch (const paho::exception&) {
    // Refused or unreachable: the next attempt comes after the next wait.
    s.lost = true;
    return Attempt::kRetry;
  }
  if (!done) {
    s.lost = true;
    abandonAttempt(s);
    return stillWanted() ? Attempt::kRetry : Attempt::kGone;
  }
  bool kept = false;
  try {
    kept = tok->get_connect_response().is_session_present();
  } catch (const std::exception&) {
    // No answer to read: count the session as lost, so its users subscribe again.
  }
  return kept ? Attempt::kKept : Attempt::kNotKept;
}

void Client::retire(Link link) {
  letGo(link);
  link.Detach();
  if (link.cli) retired_.push_back(std::move(link));
  std::erase_if(retired_, [](const Link& l) { return !l.closing || l.closing->is_complete(); });
}

Status Client::Connect(std::stop_token stop) {
  if (connectJitter_ != Duration::zero()) {
    if (auto st = JitterLock(stop, {connectJitter_}); !st) return st;
  }
  cancelReconnect();
  std::lock_guard lock(mu_);
  if (stopping_) return Fail(ErrStopped());
  return connectSession(*client_);
}

void Client::Disconnect() {
  cancelReconnect();
  std::lock_guard lock(mu_);
  disconnectSession(*client_);
  if (log_) log_->Debug().Msg("Выполнено отключение от MQTT");
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return client_->wanted || client_->link.cli->is_connected();
}

Status Client::Publish(const std::string& topic, int qos, bool retained,
                       std::string_view payload) {
  std::lock_guard lock(mu_);
  try {
    auto tok = client_->link.cli->publish(topic, payload.data(), payload.size(), qos, retained);
    if (!tok->wait_for(Millis(timings_.operationWait))) return Fail(std::string(kPublishTimeout));
  } catch (const paho::exception& e) {
    return Fail(FromPaho(e));
  }
  return {};
}

Status Client::PublishUnlocked(const std::string& topic, int qos, bool retained,
                               std::string_view payload, std::stop_token stop) {
  paho::delivery_token_ptr tok;
  try {
    // Handing the message over does not wait for the broker; only the wait is outside the lock.
    std::lock_guard lock(mu_);
    tok = client_->link.cli->publish(topic, payload.data(), payload.size(), qos, retained);
  } catch (const paho::exception& e) {
    return Fail(FromPaho(e));
  }
  const auto deadline = std::chrono::steady_clock::now() + timings_.operationWait;
  try {
    while (true) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return Fail(std::string(kPublishTimeout));
      if (tok->wait_for(std::min(Millis(left), std::chrono::milliseconds(100)))) break;
      if (stop.stop_requested()) return Fail(ErrStopped());
    }
  } catch (const paho::exception& e) {
    return Fail(FromPaho(e));
  }
  return {};
}

TokenPtr Client::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  std::lock_guard lock(mu_);
  {
    // The route is in place before the broker can send anything for it.
    std::lock_guard queue(delivery_->mu);
    release(topic, handler);
    std::lock_guard routes(client_->routesMu);
    auto& r = client_->routes;
    std::erase_if(r, [&](const auto& e) { return e.first == topic; });
    r.emplace_back(topic, std::move(handler));
  }
  // Messages of other connections may wait for this route.
  delivery_->cv.notify_all();
  try {
    auto tok = client_->link.cli->subscribe(topic, qos);
    {
      std::lock_guard routes(client_->routesMu);
      auto& subs = client_->subscriptions;
      std::erase_if(subs, [&](const auto& e) { return e.first == topic; });
      subs.emplace_back(topic, tok);
    }
    return std::make_shared<PahoToken>(std::move(tok), timings_.operationWait);
  } catch (const paho::exception& e) {
    return std::make_shared<DoneToken>(Fail(FromPaho(e)));
  }
}

TokenPtr Client::Unsubscribe(const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  if (!client_->link.cli->is_connected()) {
    if (log_) {
      std::vector<std::string> masked;
      for (const auto& t : topics) masked.push_back(MaskTopic(t));
      log_->Debug().Msgf("Клиент отключен, пропускаем отписку от топиков: [{}]",
                         fmt::format("{}", fmt::join(masked, " ")));
    }
    return std::make_shared<DoneToken>(Fail(std::string(kNotConnected)));
  }
  {
    std::lock_guard routes(client_->routesMu);
    auto named = [&](const auto& e) {
      return std::find(topics.begin(), topics.end(), e.first) != topics.end();
    };
    std::erase_if(client_->routes, named);
    std::erase_if(client_->subscriptions, named);
  }
  try {
    auto list = paho::string_collection::create(topics);
    return std::make_shared<PahoToken>(client_->link.cli->unsubscribe(list),
                                       timings_.operationWait);
  } catch (const paho::exception& e) {
    return std::make_shared<DoneToken>(Fail(FromPaho(e)));
  }
}

Status Client::UpdateCredentials(const std::string& token) {
  cancelReconnect();
  Status result;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(ErrStopped());
    {
      std::lock_guard opts(optionsMu_);
      password_ = token;
    }
    if (client_) {
      disconnectSession(*client_);
      if (log_) log_->Debug().Msg("Выполнено отключение от MQTT");
    }
    auto fresh = newSession();
    if (!fresh) {
      result = Fail(Error::Wrap(fmt::format(kConnectFailed, broker_), fresh.error()));
    } else {
      if (client_) retire(std::move(client_->link));
      {
        std::lock_guard queue(delivery_->mu);
        delivery_->current = fresh->get();
      }
      client_ = std::move(*fresh);
      result = connectSession(*client_);
    }
  }
  notifyRebuilt(result);
  return result;
}

void Client::notifyRebuilt(const Status& connected) {
  std::vector<std::function<void(const Status&)>> callbacks;
  {
    std::lock_guard lock(rebuiltMu_);
    for (const auto& [id, cb] : rebuilt_) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(connected);
}

std::string Client::Password() {
  std::lock_guard lock(mu_);
  return client_->password;
}

void Client::SetInbox(std::shared_ptr<IInbox> inbox) {
  std::lock_guard lock(inboxMu_);
  inbox_ = std::move(inbox);
}

std::shared_ptr<IInbox> Client::inbox() {
  std::lock_guard lock(inboxMu_);
  return inbox_;
}

int Client::OnSessionRebuilt(std::function<void(const Status& connected)> callback) {
  std::lock_guard lock(rebuiltMu_);
  int id = ++nextRebuiltID_;
  rebuilt_.emplace_back(id, std::move(callback));
  return id;
}

void Client::RemoveSessionRebuilt(int id) {
  std::lock_guard lock(rebuiltMu_);
  std::erase_if(rebuilt_, [id](const auto& e) { return e.first == id; });
}

size_t Client::QueuedMessages() const {
  std::lock_guard lock(delivery_->mu);
  return delivery_->queue.size();
}

size_t Client::QueuedBytes() const {
  std::lock_guard lock(delivery_->mu);
  return delivery_->bytes;
}

int64_t Client::DroppedMessages() const { return delivery_->dropped.load(); }

}  // namespace zel::platform::mqtt
