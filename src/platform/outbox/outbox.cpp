/*
 * Queues messages for the platform, keeps a copy of each in the store through the bus, and sends
 * them from one thread in the order of writing. Stored messages are loaded before the
 * subscriptions and the thread start, so they go ahead of new ones. Post and Repeat feed the queue
 * through enqueue; run empties it in batches while a session is attached. postMu_ keeps key order
 * and queue order the same, while mu_ guards the queue, the counters and the session and is not
 * held across store calls or sending. A message is deleted from the store only after its publish
 * succeeded, so a restart in between repeats it.
 */
#include "platform/outbox/outbox.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "bus/topics.h"
#include "foundation/timestamp.h"
#include "log/fault.h"
#include "foundation/mask.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/topics.h"

namespace zel::platform::outbox {
namespace {

// Keys of one width sort as their numbers do, which is the order of writing.
std::string KeyOf(uint64_t n) { return fmt::format("{:020}", n); }

// The whole key must be a number that fits: "00000000000000000042" gives 42, while "42x", an empty
// key or an overflowing one gives nothing.
std::optional<uint64_t> NumberOf(const std::string& key) {
  uint64_t n = 0;
  auto r = std::from_chars(key.data(), key.data() + key.size(), n);
  if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size()) return std::nullopt;
  return n;
}

bus::TaskStatus ExportAnswer(const std::string& taskId, const Bytes& document) {
  return bus::StatusOf({}, taskId, bus::TaskState::kDone, {},
                       RawJson{std::string(document.begin(), document.end())});
}

}  // namespace

Outbox::Outbox(std::stop_token stop, bus::EventBus& eb, const Logger& log, Limits limits,
               Timings timings)
    : stop_(std::move(stop)), eb_(eb), log_(log), limits_(limits), timings_(timings) {
  load();
  subscribe();
  thread_ = std::jthread([this](std::stop_token own) {
    std::stop_source both;
    // Either token, the service's or the thread's own, ends the loop. The callbacks refer to the
    // local source and stay registered until run has returned.
    std::stop_callback byService(stop_, [&] { both.request_stop(); });
    std::stop_callback byOwner(own, [&] { both.request_stop(); });
    RunGuarded(log_, /*fatal=*/false, [&] { run(both.get_token()); });
  });
}

Outbox::~Outbox() {
  // The subscriptions go first so that events stop feeding the queue; Detach then waits for the
  // round in progress before the thread is told to stop.
  subs_.clear();
  Detach();
  thread_.request_stop();
  cv_.notify_all();
}

// Everything is queued in the publisher's thread: the message is stored, and in its place in the
// order, before the publisher's next step. A message the store did not take is still sent while
// the agent runs, and Post has logged it: the publisher has nothing else to do about it.
void Outbox::subscribe() {
  using namespace mqtt;
  // One record for the platform on `topic` (named `name`); `logged` says whether the log line of
  // its sending shows it.
  auto queue = [this](const auto& topic, std::string name, const auto& record, std::string taskId,
                      bool logged) {
    (void)Post({.topic = std::move(name),
                .qos = topic.qos,
                .retained = topic.retained,
                .payload = EncodePayload(record).value_or(std::string()),
                .taskId = std::move(taskId),
                .logged = logged ? MaskedForLog(record) : std::string()});
  };
  // Each handler holds its own copy of the lambda, which is a local of this function. A record
  // that fails to encode reaches Post as an empty payload and is refused there.
  subs_.push_back(
      bus::SubscribeSync(eb_, bus::kAppCloudTaskResponse, [this, queue](const bus::TaskStatus& s) {
        queue(kOutTaskAnswer,
              kOutTaskAnswer.Name(s.CommonRequest.Service, auid(), s.CommonRequest.TaskName), s,
              s.TaskID, true);
      }));
  // The agent's configuration is not logged; its template is.
  subs_.push_back(
      bus::SubscribeSync(eb_, bus::kAgentCloudConfigResponse, [this, queue](const bus::Config& c) {
        queue(kOutConfigExport, kOutConfigExport.Name(auid()), ExportAnswer(c.TaskID, c.Config),
              c.TaskID, false);
      }));
  subs_.push_back(bus::SubscribeSync(
      eb_, bus::kAgentCloudTemplateResponse, [this, queue](const bus::ConfigTemplate& t) {
        queue(kOutConfigTemplateExport, kOutConfigTemplateExport.Name(auid()),
              ExportAnswer(t.TaskID, t.Template), t.TaskID, true);
      }));
  auto report = [this, queue](const bus::StartResponse& r) {
    queue(kOutTaskAnswer,
          kOutTaskAnswer.Name(r.CommonRequest.Service, auid(), r.CommonRequest.TaskName), r,
          std::string(), true);
  };
  subs_.push_back(bus::SubscribeSync(eb_, bus::kAgentCloudConfigReportResponse, report));
  // Nothing in the agent publishes a template report; one that does arrive goes out as a report.
  subs_.push_back(bus::SubscribeSync(eb_, bus::kAgentCloudConfigTemplateReportResponse, report));
}

void Outbox::load() {
  auto stored = bus::CallWithResponse(
      eb_, bus::kAgentOutboxRequest, bus::kAgentOutboxResponse,
      [](std::string) { return bus::IDRequest{}; }, timings_.storeCall, stop_);
  if (!stored) {
    log_.Error().Msgf("Не удалось прочитать неотправленные сообщения для облака: {}",
                      stored.error().Text());
    return;
  }
  // publishDepth locks mu_ itself. Locals are destroyed in reverse order, so this guard, declared
  // before the locks, runs after both are released.
  struct Publish {
    Outbox& o;
    ~Publish() { o.publishDepth(); }
  } publishAfter{*this};  // once the locks below are released
  MutexLock post(postMu_);
  MutexLock lock(mu_);
  for (auto& entry : *stored) {
    auto n = NumberOf(entry.Key);
    if (!n) {
      log_.Error().Msgf("Пропущено сообщение для облака с некорректным ключом {}", entry.Key);
      continue;
    }
    // New keys continue after the highest stored one: with 7 and 9 loaded, the next is 10. The
    // queue itself takes the entries in the order the store returned them.
    nextKey_ = std::max(nextKey_, *n + 1);
    const size_t bytes = entry.Topic.size() + entry.Payload.size();
    bytes_ += bytes;
    // A loaded entry has no log text and counts as queued from now, not from its first writing.
    // The limits are not applied here; the next enqueue trims whatever exceeds them.
    queue_.push_back({std::move(entry), {}, true, bytes, Timestamp::Now().unix});
  }
  if (!queue_.empty())
    log_.Info().Msgf("Неотправленных сообщений для облака: {}", queue_.size());
}

std::string Outbox::auid() {
  {
    MutexLock lock(mu_);
    if (!auid_.empty()) return auid_;
  }
  // Before the first window: the identity the store keeps.
  auto param = bus::CallWithResponse(
      eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [](std::string) { return bus::Param{"auid", {}}; }, timings_.storeCall, stop_);
  if (!param || !param->Value.is_string()) return {};
  MutexLock lock(mu_);
  // The lock was released during the store call, so an Attach may have set the identity meanwhile,
  // and that one wins. A failed lookup is not remembered: the next call asks the store again.
  if (auid_.empty()) auid_ = param->Value.get<std::string>();
  return auid_;
}

void Outbox::Attach(mqtt::ISession& session, std::string auid, std::function<Status()> ready) {
  {
    MutexLock lock(mu_);
    if (!auid.empty()) auid_ = std::move(auid);
    // The session is borrowed: it must stay alive until Detach has returned.
    session_ = &session;
    ready_ = std::move(ready);
    // The new count cuts short a retry pause in run, so a fresh session is tried at once.
    ++attachments_;
    // A stop source cannot be reset, and Detach has stopped the previous one; without a new one
    // each later round would start out cancelled.
    round_ = std::stop_source();
  }
  cv_.notify_all();
}

void Outbox::Detach() {
  UniqueLock lock(mu_);
  session_ = nullptr;
  ready_ = nullptr;
  // Signals the publish in progress through its token, so that the wait below need not last for
  // the whole batch.
  round_.request_stop();
  cv_.notify_all();
  // Once this returns, no round uses the old session, and the caller may destroy it. Calling
  // Detach from the ready callback would hang, because the round running that callback is the one
  // waited for.
  cv_.wait(lock, [&]() ZEL_REQUIRES(mu_) { return !sending_; });
}

// A failure does not always mean that the message is lost. An empty or oversized one is refused,
// but one the store did not take is queued all the same and the store's error is returned.
Status Outbox::Post(Message m) {
  if (m.topic.empty() || m.payload.empty()) {
    log_.Error().Msgf("Сообщение для облака не сформировано ({}), не отправлено",
                      m.topic.empty() ? "нет AUID" : "ошибка сериализации");
    return Fail("сообщение для облака не сформировано");
  }
  return enqueue(bus::OutboxEntry{.Topic = std::move(m.topic),
                                  .QoS = m.qos,
                                  .Retained = m.retained,
                                  .Payload = std::move(m.payload),
                                  .TaskID = std::move(m.taskId)},
                 std::move(m.logged));
}

bool Outbox::Repeat(const std::string& taskId) {
  auto latest = bus::CallWithResponse(
      eb_, bus::kAgentOutboxLatestRequest, bus::kAgentOutboxLatestResponse,
      [&](std::string) { return bus::IDRequest{taskId}; }, timings_.storeCall, stop_);
  // No answer and an empty key both mean that there is nothing to repeat. A message that is found
  // gets a new key in enqueue, so it joins the end of the queue as an entry of its own.
  if (!latest || latest->Key.empty()) return false;
  // A repeat the store did not take is still sent; enqueue has logged it.
  (void)enqueue(std::move(*latest), {});
  return true;
}

Status Outbox::enqueue(bus::OutboxEntry entry, std::string logged) {
  const size_t bytes = entry.Topic.size() + entry.Payload.size();
  // A message larger than the whole bound is refused up front; otherwise the loop below would
  // throw out the entire queue and it still would not fit.
  if (bytes > limits_.maxBytes) {
    log_.Warn().Msgf("Сообщение для облака в {} отброшено: {} байт, допустимо не больше {}",
                     MaskTopic(entry.Topic), bytes, limits_.maxBytes);
    return Fail("сообщение для облака слишком велико");
  }
  // Held from the choice of the key until the message is in the queue. Without it, two publishers
  // could store keys 5 and 6 but queue them as 6 and 5, and the order would change after a
  // restart.
  MutexLock post(postMu_);
  entry.Key = KeyOf(nextKey_++);
  auto written = bus::StoreStatus(bus::CallWithResponse(
      eb_, bus::kAgentOutboxWrite, bus::kAgentOutboxWriteResponse,
      [&](std::string) { return entry; }, timings_.storeCall, stop_));
  if (!written)
    log_.Error().Msgf("Сообщение для облака {} не сохранено, будет отправлено без сохранения: {}",
                      entry.Key, written.error().Text());

  std::vector<std::string> overflow;
  int64_t dropped = 0;
  {
    MutexLock lock(mu_);
    // Room is made from the front. With a bound of 1000 bytes, 900 queued and 200 arriving, the
    // oldest leave until at most 800 remain. An entry that is being sent may go too, since
    // sendRound works on copies.
    while (!queue_.empty() &&
           (queue_.size() >= limits_.maxEntries || bytes_ + bytes > limits_.maxBytes)) {
      if (queue_.front().stored) overflow.push_back(queue_.front().entry.Key);
      bytes_ -= queue_.front().bytes;
      queue_.pop_front();
      // This is the running total since the start, not the number dropped by this call; it stays 0
      // when nothing had to go.
      dropped = ++dropped_;
    }
    bytes_ += bytes;
    queue_.push_back(
        {std::move(entry), std::move(logged), written.has_value(), bytes, Timestamp::Now().unix});
  }
  cv_.notify_all();
  publishDepth();
  if (dropped > 0) {
    log_.Warn().Msgf(
        "Очередь сообщений для облака переполнена ({} сообщений, {} байт): самые старые отброшены, "
        "всего отброшено {}",
        limits_.maxEntries, limits_.maxBytes, dropped);
    forget(overflow);
  }
  return written;
}

void Outbox::forget(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto done = bus::StoreStatus(bus::CallWithResponse(
      eb_, bus::kAgentOutboxDel, bus::kAgentOutboxDelResponse,
      [&](std::string) { return bus::OutboxKeys{keys}; }, timings_.storeCall, stop_));
  // They go out again after a restart: a repeat, never a loss.
  if (!done)
    log_.Error().Msgf("Не удалось удалить из хранилища отправленные сообщения: {}",
                      done.error().Text());
}

void Outbox::run(std::stop_token stop) {
  Duration pause = Duration::zero();
  uint64_t failedIn = 0;  // the attachment of the last failed round
  while (!stop.stop_requested()) {
    mqtt::ISession* session = nullptr;
    std::function<Status()> ready;
    std::stop_token round;
    {
      UniqueLock lock(mu_);
      // After a failure the next round waits, unless a new session comes meanwhile.
      if (pause > Duration::zero())
        cv_.wait_for(lock, stop, pause,
                     [&]() ZEL_REQUIRES(mu_) { return attachments_ != failedIn; });
      cv_.wait(lock, stop,
               [&]() ZEL_REQUIRES(mu_) { return session_ != nullptr && !queue_.empty(); });
      // The waits also return on a stop, when there may be no session and no message, so this
      // check comes before the session is used.
      if (stop.stop_requested()) return;
      session = session_;
      // Copied under the lock, because Detach may clear the members while the round is running.
      ready = ready_;
      round = round_.get_token();
      // Noted before the outcome is known: if a new session is attached during a round that fails,
      // the counts already differ and the next round does not wait.
      failedIn = attachments_;
      // Set under the same lock that read the session, so Detach either sees the round and waits
      // for it, or has cleared the session before it could begin.
      sending_ = true;
    }
    bool ok = false;
    RunGuarded(log_, /*fatal=*/false, [&] { ok = sendRound(*session, ready, round); });
    {
      MutexLock lock(mu_);
      sending_ = false;
    }
    cv_.notify_all();
    // With a retry pause of 1 s and a maximum of 30 s, failures in a row wait 1, 2, 4, 8, 16 and
    // then 30 s. The inner max keeps the bounds in order when the maximum is set below the first
    // pause, as std::clamp requires.
    pause = ok ? Duration::zero()
               : std::clamp(pause * 2, timings_.retryPause, std::max(timings_.retryPause, timings_.maxRetryPause));
  }
}

bool Outbox::sendRound(mqtt::ISession& session, const std::function<Status()>& ready,
                       std::stop_token round) {
  if (ready) {
    // Runs before each batch, not once per session. On failure nothing has been taken from the
    // queue, and the round is tried again after the pause.
    if (auto st = ready(); !st) {
      log_.Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
      return false;
    }
  }
  std::vector<Item> batch;
  {
    MutexLock lock(mu_);
    // At least one message is taken: a batch of 0 would count as a success, and run would spin
    // without a pause.
    const size_t n = std::min(queue_.size(), std::max<size_t>(timings_.batch, 1));
    // The batch is a copy and the queue keeps its entries until they are acknowledged, so
    // publishers can add or drop messages during the sending.
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<std::string> acked;
  bool ok = true;
  for (const auto& item : batch) {
    const auto& e = item.entry;
    log_.Debug().Msgf("Отправка сообщения в топик MQTT: {} {}", MaskTopic(e.Topic), item.logged);
    if (auto st = session.PublishUnlocked(e.Topic, static_cast<int>(e.QoS), e.Retained, e.Payload,
                                          round);
        !st) {
      log_.Error().Msgf("Ошибка отправки в {} данных {}", MaskTopic(e.Topic), st.error().Text());
      ok = false;
      // Stopping at the first failure keeps the order, as a later message must not overtake this
      // one. Those already acknowledged are still removed below.
      break;
    }
    acked.push_back(e.Key);
  }
  std::vector<std::string> stored;
  {
    MutexLock lock(mu_);
    // Messages dropped for room meanwhile are no longer at the front; those left are removed.
    for (const auto& key : acked) {
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Item& i) { return i.entry.Key == key; });
      // enqueue dropped this one during the sending and has already adjusted the byte count and
      // the store.
      if (it == queue_.end()) continue;
      if (it->stored) stored.push_back(key);
      bytes_ -= it->bytes;
      queue_.erase(it);
    }
    // Counts such dropped messages as well, since they did go out; one message can therefore
    // appear in both the sent and the dropped totals.
    sent_ += static_cast<int64_t>(acked.size());
  }
  // Called after mu_ is released, so that a slow store does not hold up publishers and readers of
  // the counters.
  forget(stored);
  if (!acked.empty()) publishDepth(/*sent=*/true);
  return ok;
}

void Outbox::publishDepth(bool sent) {
  Json outbox;
  {
    MutexLock lock(mu_);
    // The age is null for an empty queue, so that the status does not keep showing an old time.
    outbox = Json{{"depth", queue_.size()},
                  {"oldest_at", queue_.empty() ? Json() : Json(queue_.front().queuedAt)}};
  }
  Json patch{{"outbox", std::move(outbox)}};
  if (sent) patch["broker"] = Json{{"last_contact_at", Timestamp::Now().unix}};
  // Published without mu_, because a subscriber that runs in this thread may call back into the
  // queue.
  bus::Publish(eb_, bus::kAgentStatusUpdate, std::move(patch));
}

size_t Outbox::Depth() const {
  MutexLock lock(mu_);
  // Messages of the batch being sent still count until their round has ended.
  return queue_.size();
}

size_t Outbox::Bytes() const {
  MutexLock lock(mu_);
  // Only topic and payload are counted, the same sum that the limit is checked against; keys and
  // task ids are left out.
  return bytes_;
}

int64_t Outbox::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

int64_t Outbox::Sent() const {
  MutexLock lock(mu_);
  return sent_;
}

}  // namespace zel::platform::outbox
