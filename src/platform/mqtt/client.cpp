#include "platform/mqtt/client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "foundation/fault_reporter.h"
#include "foundation/mask.h"
#include "foundation/retry.h"

namespace zel::platform::mqtt {
namespace paho = ::mqtt;

namespace {

constexpr std::string_view kConnectFailed = "ошибка подключения: ";
constexpr std::string_view kConnectTimeout = "таймаут подключения к брокеру";
constexpr std::string_view kPublishTimeout = "таймаут публикации сообщения";
constexpr std::string_view kNotConnected = "клиент не подключен";

constexpr int kWillQoS = 2;

Error FromPaho(const std::exception& e) { return Error(e.what()); }

// Paho counts the retry intervals in whole seconds; never let a shrunk timing round to 0.
int WholeSeconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

// The server is checked against OpenSSL's default roots: the system's store, with SSL_CERT_FILE
// and SSL_CERT_DIR in its place when set, the way every OpenSSL program honours them. Leaving
// the trust store unset is what makes Paho load those defaults. Verification stays on.
paho::ssl_options TrustOptions() {
  paho::ssl_options ssl;
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);  // the certificate must also name the host we dialled
  return ssl;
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
  explicit PahoToken(paho::token_ptr tok) : tok_(std::move(tok)) {}
  bool Wait() override {
    try {
      tok_->wait();
    } catch (const paho::exception&) {
    }
    return true;
  }
  bool WaitTimeout(Duration limit) override {
    try {
      return tok_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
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
};

}  // namespace

std::string ConnectionBreakTopic(std::string_view auid) {
  return fmt::format(fmt::runtime(kConnectionBreakTopic), auid);
}
std::string ClientIdentifier(std::string_view auid, std::string_view sessionID) {
  return fmt::format("agent:{}:{}", auid, sessionID);
}
std::string UserName(std::string_view auid) { return fmt::format("agent:{}", auid); }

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

// One session object: the Paho client, the options it was made from and the handlers of the
// subscriptions made on it.
struct Client::Session {
  std::unique_ptr<paho::async_client> cli;
  paho::connect_options opts;
  std::string password;

  std::mutex routesMu;
  std::vector<std::pair<std::string, MessageHandler>> routes;

  // A connect succeeded and no Disconnect followed: Paho brings a dropped link back itself.
  std::atomic<bool> wanted{false};
  // The link dropped and Paho is re-establishing it.
  std::atomic<bool> lost{false};
};

// Inbound messages wait here for the delivery thread: handlers may block on the broker (publish
// and wait), which they could never do on Paho's own thread that reads the answers.
struct Client::Delivery {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::pair<std::vector<MessageHandler>, Message>> queue;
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

Client::Client(std::string broker, std::string clientID, std::string userName,
               std::string password, const Logger* log)
    : broker_(std::move(broker)),
      clientID_(std::move(clientID)),
      userName_(std::move(userName)),
      log_(log),
      password_(std::move(password)),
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
  c->deliveryThread_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->deliver(stop); });
  return c;
}

Client::~Client() {
  // A handler still running may publish through this client: let it finish first.
  deliveryThread_.request_stop();
  if (deliveryThread_.joinable()) deliveryThread_.join();
  std::lock_guard lock(mu_);
  if (client_) disconnectSession(*client_);
  // Destroying the Paho clients ends their callbacks before the delivery queue goes.
  client_.reset();
  retired_.clear();
}

void Client::SetConnectionBreakWill(const std::string& auid) {
  std::lock_guard lock(optionsMu_);
  willArmed_ = true;
  willTopic_ = ConnectionBreakTopic(auid);
}

Result<std::shared_ptr<Client::Session>> Client::newSession() {
  auto s = std::make_shared<Session>();
  paho::connect_options& o = s->opts;
  o.set_keep_alive_interval(WholeSeconds(timings_.keepAlive));
  o.set_connect_timeout(WholeSeconds(timings_.connectTimeout));
  o.set_clean_session(false);
  // Paho would fall back to 3.1 on a reconnection; the broker speaks 3.1.1.
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  o.set_automatic_reconnect(WholeSeconds(timings_.connectRetryInterval),
                            WholeSeconds(timings_.maxReconnectInterval));
  o.set_user_name(userName_);
  {
    std::lock_guard lock(optionsMu_);
    s->password = password_;
    if (willArmed_) o.set_will(paho::will_options(willTopic_, std::string(), kWillQoS, false));
  }
  o.set_password(s->password);
  o.set_ssl(TrustOptions());
  if (auto st = attachClient(*s); !st) return Fail(st.error());
  return s;
}

Status Client::attachClient(Session& s) {
  std::unique_ptr<paho::async_client> cli;
  try {
    // No persistence object: in-flight messages are kept in memory only.
    cli = std::make_unique<paho::async_client>(broker_, clientID_, paho::create_options(), nullptr);
  } catch (const std::exception& e) {
    return Fail(FromPaho(e));
  }

  // The callbacks hold a plain pointer: the session outlives its Paho client, which it owns.
  Session* raw = &s;
  cli->set_connected_handler([this, raw](const std::string&) {
    raw->lost = false;
    if (log_)
      log_->Debug().Msgf("Подключение к MQTT выполнено (clientID={}, broker={})",
                         MaskText(clientID_), MaskText(broker_));
  });
  cli->set_connection_lost_handler([this, raw](const std::string& cause) {
    raw->lost = true;
    if (log_)
      log_->Warn().Msgf("Связь с MQTT потеряна (clientID={}): {}", MaskText(clientID_),
                        cause.empty() ? std::string("connection lost") : cause);
  });
  // Paho asks for the connection data before each automatic reconnection attempt.
  cli->set_update_connection_handler([this, raw](paho::connect_data&) {
    if (raw->lost) {
      auto attempt = reconnects_.fetch_add(1) + 1;
      if (log_)
        log_->Debug().Msgf("Выполняется переподключение к MQTT (clientID={}, attempt={})",
                           MaskText(clientID_), attempt);
    }
    return false;  // keep the data as it is
  });
  cli->set_message_callback([this, raw](paho::const_message_ptr msg) {
    if (!msg) return;
    Message m{msg->get_topic(), msg->get_payload_str(), msg->get_qos(), msg->is_retained()};
    std::vector<MessageHandler> handlers;
    {
      std::lock_guard lock(raw->routesMu);
      for (const auto& [filter, handler] : raw->routes)
        if (TopicMatches(filter, m.topic)) handlers.push_back(handler);
    }
    if (handlers.empty()) return;
    {
      std::lock_guard lock(delivery_->mu);
      delivery_->queue.emplace_back(std::move(handlers), std::move(m));
    }
    delivery_->cv.notify_one();
  });
  s.cli = std::move(cli);
  return {};
}

void Client::deliver(std::stop_token stop) {
  while (true) {
    std::pair<std::vector<MessageHandler>, Message> item;
    {
      std::unique_lock lock(delivery_->mu);
      if (!delivery_->cv.wait(lock, stop, [&] { return !delivery_->queue.empty(); })) return;
      item = std::move(delivery_->queue.front());
      delivery_->queue.pop_front();
    }
    for (const auto& handler : item.first) {
      try {
        handler(item.second);
      } catch (const std::exception& e) {
        if (log_) SendToSentry(e.what(), false, *log_);
      } catch (...) {
        if (log_) SendToSentry("unknown fault", false, *log_);
      }
    }
  }
}

Status Client::connectSession(Session& s) {
  paho::token_ptr tok;
  bool done = false;
  try {
    tok = s.cli->connect(s.opts);
    done = tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.operationWait));
  } catch (const paho::exception& e) {
    // Paho keeps retrying a failed first connect on its own; the caller decides when to retry.
    disconnectSession(s);
    return Fail(Error::Wrap(std::string(kConnectFailed), FromPaho(e)));
  }
  if (!done) {
    disconnectSession(s);
    // An attempt still waiting for the broker stays open after the disconnect and could yet
    // complete on its own; only a fresh Paho client is sure to have let go of it.
    auto stale = std::move(s.cli);
    if (!attachClient(s)) s.cli = std::move(stale);
    return Fail(std::string(kConnectTimeout));
  }
  s.lost = false;
  s.wanted = true;
  return {};
}

void Client::disconnectSession(Session& s) {
  s.wanted = false;
  try {
    auto tok = s.cli->disconnect(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.quiesce));
    // Bounded: the disconnect completes on Paho's thread, which must not hold us up for long.
    tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.quiesce) +
                  std::chrono::seconds(1));
  } catch (const paho::exception&) {
    // Not connected: nothing to close, and Paho's own connect retries are off now.
  }
}

Status Client::Connect(std::stop_token stop) {
  if (connectJitter_ != Duration::zero()) {
    if (auto st = JitterLock(stop, {connectJitter_}); !st) return st;
  }
  std::lock_guard lock(mu_);
  return connectSession(*client_);
}

void Client::Disconnect() {
  std::lock_guard lock(mu_);
  disconnectSession(*client_);
  if (log_) log_->Debug().Msg("Выполнено отключение от MQTT");
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return client_->wanted || client_->cli->is_connected();
}

Status Client::Publish(const std::string& topic, int qos, bool retained,
                       std::string_view payload) {
  std::lock_guard lock(mu_);
  try {
    auto tok = client_->cli->publish(topic, payload.data(), payload.size(), qos, retained);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.operationWait)))
      return Fail(std::string(kPublishTimeout));
  } catch (const paho::exception& e) {
    return Fail(FromPaho(e));
  }
  return {};
}

Status Client::PublishUnlocked(const std::string& topic, int qos, bool retained,
                               std::string_view payload, std::stop_token stop) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = client_;
  }
  try {
    auto tok = s->cli->publish(topic, payload.data(), payload.size(), qos, retained);
    while (!tok->wait_for(std::chrono::milliseconds(100)))
      if (stop.stop_requested()) return Fail(ErrStopped());
  } catch (const paho::exception& e) {
    return Fail(FromPaho(e));
  }
  return {};
}

TokenPtr Client::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  std::lock_guard lock(mu_);
  {
    // The route is in place before the broker can send anything for it.
    std::lock_guard routes(client_->routesMu);
    auto& r = client_->routes;
    std::erase_if(r, [&](const auto& e) { return e.first == topic; });
    r.emplace_back(topic, std::move(handler));
  }
  try {
    return std::make_shared<PahoToken>(client_->cli->subscribe(topic, qos));
  } catch (const paho::exception& e) {
    return std::make_shared<DoneToken>(Fail(FromPaho(e)));
  }
}

TokenPtr Client::Unsubscribe(const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  if (!client_->cli->is_connected()) {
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
    std::erase_if(client_->routes, [&](const auto& e) {
      return std::find(topics.begin(), topics.end(), e.first) != topics.end();
    });
  }
  try {
    auto list = paho::string_collection::create(topics);
    return std::make_shared<PahoToken>(client_->cli->unsubscribe(list));
  } catch (const paho::exception& e) {
    return std::make_shared<DoneToken>(Fail(FromPaho(e)));
  }
}

Status Client::UpdateCredentials(const std::string& token) {
  Status result;
  {
    std::lock_guard lock(mu_);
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
      result = Fail(Error::Wrap(std::string(kConnectFailed), fresh.error()));
    } else {
      // The session retired before this one has long been quiet; only the newest may still be
      // finishing a callback.
      retired_.clear();
      if (client_) retired_.push_back(std::move(client_));
      client_ = std::move(*fresh);
      result = connectSession(*client_);
    }
  }
  std::vector<std::function<void(const Status&)>> callbacks;
  {
    std::lock_guard lock(rebuiltMu_);
    for (const auto& [id, cb] : rebuilt_) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(result);
  return result;
}

std::string Client::Password() {
  std::lock_guard lock(mu_);
  return client_->password;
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

}  // namespace zel::platform::mqtt
