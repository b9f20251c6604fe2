#include "platform/listener/inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "bus/topics.h"
#include "log/fault.h"
#include "foundation/mask.h"

namespace zel::platform::listener {
namespace {

// Keys of one width sort as their numbers do, which is the order of arrival.
std::string KeyOf(uint64_t n) { return fmt::format("{:020}", n); }

uint64_t NumberOf(const std::string& key) {
  uint64_t n = 0;
  auto r = std::from_chars(key.data(), key.data() + key.size(), n);
  if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size()) return 0;
  return n;
}

}  // namespace

Inbox::Inbox(std::stop_token stop, bus::EventBus& eb, const Logger& log, Limits limits)
    : stop_(std::move(stop)), eb_(eb), log_(log), limits_(limits) {
  remover_ = std::jthread(
      [this](std::stop_token own) { RunGuarded(log_, /*fatal=*/false, [&] { removeDone(own); }); });
}

Inbox::~Inbox() {
  remover_.request_stop();
  doneCv_.notify_all();
  if (remover_.joinable()) remover_.join();
}

// What is done and was not taken by an arrival's write within a short while goes in one write.
// At the end, what is left is removed before the task returns.
void Inbox::removeDone(std::stop_token stop) {
  while (true) {
    std::vector<std::string> keys;
    {
      std::unique_lock lock(mu_);
      doneCv_.wait(lock, stop, [&] { return !done_.empty(); });
      doneCv_.wait_for(lock, stop, limits_.removeAfter, [] { return false; });
      keys.swap(done_);
    }
    if (!keys.empty()) (void)remove(keys);  // remove has logged a failure
    if (stop.stop_requested()) {
      std::lock_guard lock(mu_);
      if (done_.empty()) return;
    }
  }
}

// A bus on which nothing keeps the inbox (a component run on its own) has none: nothing is kept,
// and nothing waits for a store that is not there.
bool Inbox::served() const { return eb_.SubscriptionCount(bus::kAgentInboxWrite.Name) > 0; }

std::vector<mqtt::Message> Inbox::Left() {
  if (!served()) return {};
  auto stored = bus::CallWithResponse(
      eb_, bus::kAgentInboxRequest, bus::kAgentInboxResponse,
      [](std::string) { return bus::IDRequest{}; }, limits_.storeCall, stop_);
  if (!stored) {
    log_.Error().Msgf("Не удалось прочитать необработанные входящие сообщения: {}",
                      stored.error().Text());
    return {};
  }
  std::vector<mqtt::Message> left;
  std::vector<std::string> unusable;
  std::unique_lock lock(mu_);
  for (auto& entry : *stored) {
    const uint64_t n = NumberOf(entry.Key);
    if (n == 0 || entry.Payload.size() > limits_.maxPayload) {
      log_.Error().Msgf("Пропущено входящее сообщение с некорректной записью {}", entry.Key);
      unusable.push_back(entry.Key);
      continue;
    }
    nextEntry_ = std::max(nextEntry_, n + 1);
    const size_t bytes = entry.Topic.size() + entry.Payload.size();
    kept_[n] = bytes;
    bytes_ += bytes;
    left.push_back({.topic = std::move(entry.Topic),
                    .payload = std::move(entry.Payload),
                    .qos = 1,
                    .retained = false,
                    .inboxEntry = n});
  }
  lock.unlock();
  if (!unusable.empty()) (void)remove(unusable);  // remove has logged a failure
  return left;
}

uint64_t Inbox::Keep(const mqtt::Message& message) {
  if (!served()) return 0;
  const size_t bytes = message.topic.size() + message.payload.size();
  uint64_t n = 0;
  std::vector<std::string> done;
  {
    std::lock_guard lock(mu_);
    if (kept_.size() >= limits_.maxEntries || bytes_ + bytes > limits_.maxBytes) {
      // A flood gets a line at the 1st, 2nd, 4th, 8th... message not kept.
      ++notKept_;
      if ((notKept_ & (notKept_ - 1)) == 0)
        log_.Warn().Msgf(
            "Входящее сообщение на топике {} не сохранено до обработки: хранилище входящих "
            "заполнено ({}), всего не сохранено {}",
            MaskTopic(message.topic), kept_.size(), notKept_);
      return 0;
    }
    n = nextEntry_++;
    kept_[n] = bytes;
    bytes_ += bytes;
    done.swap(done_);
  }
  auto written = bus::StoreStatus(bus::CallWithResponse(
      eb_, bus::kAgentInboxWrite, bus::kAgentInboxWriteResponse,
      [&](std::string) {
        return bus::InboxEntry{
            .Key = KeyOf(n), .Topic = message.topic, .Payload = message.payload, .Done = done};
      },
      limits_.storeCall, stop_));
  if (written) return n;
  log_.Error().Msgf("Входящее сообщение на топике {} не сохранено до обработки: {}",
                    MaskTopic(message.topic), written.error().Text());
  {
    std::lock_guard lock(mu_);
    bytes_ -= kept_[n];
    kept_.erase(n);
    // Still to be removed: by the next write, or the inbox's own task.
    done_.insert(done_.end(), done.begin(), done.end());
  }
  doneCv_.notify_all();
  return 0;
}

// Also after the stop signal: a handler that finished then is done with its message. An entry
// whose removal failed is handled once more at the next start, where the repeat of a request is
// recognised by its id.
void Inbox::Done(uint64_t entry) {
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(entry);
    if (it == kept_.end()) return;
    bytes_ -= it->second;
    kept_.erase(it);
    done_.push_back(KeyOf(entry));
  }
  doneCv_.notify_all();
}

Status Inbox::remove(const std::vector<std::string>& keys) {
  if (!served()) return Fail("хранилище входящих сообщений недоступно");
  auto removed = bus::StoreStatus(bus::CallWithResponse(
      eb_, bus::kAgentInboxDel, bus::kAgentInboxDelResponse,
      [&](std::string) { return bus::InboxKeys{keys}; }, limits_.storeCall));
  if (!removed)
    log_.Error().Msgf("Не удалось удалить обработанные входящие сообщения: {}",
                      removed.error().Text());
  return removed;
}

size_t Inbox::Size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

int64_t Inbox::NotKept() const {
  std::lock_guard lock(mu_);
  return notKept_;
}

}  // namespace zel::platform::listener
