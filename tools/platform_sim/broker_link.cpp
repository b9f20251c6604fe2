/*
 * Takes messages in on Paho's thread and handles them on another: the callback puts each one into
 * a queue bounded by count and bytes, and a worker takes them out singly and runs the handler with
 * no lock held. mu_ guards the queue, its byte count and the drop counter; filters_, handler_ and
 * limits_ are const and read without it. Connect installs the callbacks before it connects, so
 * they are in place when the first subscription takes effect. The destructor ends the worker
 * before it touches the client, because a running handler may still publish through it.
 */
#include "platform_sim/broker_link.h"

#include <atomic>

#include <fmt/format.h>
#include <mqtt/async_client.h>

namespace zel::platform_sim {

BrokerLink::BrokerLink(std::vector<std::string> filters, Handler handler, Limits limits)
    : filters_(std::move(filters)), handler_(std::move(handler)), limits_(limits) {}

Result<std::unique_ptr<BrokerLink>> BrokerLink::Connect(const std::string& url,
                                                        const std::string& caFile,
                                                        const std::string& clientID,
                                                        std::vector<std::string> filters,
                                                        Handler handler, Limits limits) {
  // Owned from here on, so a failed return below runs the destructor, which joins the worker and
  // closes whatever connection there is.
  std::unique_ptr<BrokerLink> link(new BrokerLink(std::move(filters), std::move(handler), limits));
  try {
    link->cli_ =
        std::make_unique<::mqtt::async_client>(url, clientID, ::mqtt::create_options(), nullptr);
    ::mqtt::ssl_options ssl;
    ssl.set_trust_store(caFile);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    ::mqtt::connect_options opts;
    opts.set_ssl(ssl);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(30);
    // Paho takes whole seconds. The added one keeps a short wait from becoming 0: 10000 ms gives
    // 11 and 500 ms gives 1.
    opts.set_connect_timeout(static_cast<int>(limits.wait.count() / 1000 + 1));
    opts.set_automatic_reconnect(1, 10);

    BrokerLink* raw = link.get();
    if (raw->handler_) {
      raw->worker_ = std::jthread([raw](std::stop_token stop) { raw->work(stop); });
      raw->cli_->set_message_callback([raw](::mqtt::const_message_ptr m) {
        raw->enqueue(m->get_topic(), m->get_payload_str());
      });
      // A clean session loses the subscriptions with the connection; the first connect
      // subscribes below and waits, the later ones (Paho's reconnections) here.
      auto connects = std::make_shared<std::atomic<int>>(0);
      // fetch_add returns the count before the increment: 0 on the first connect, which is
      // skipped, and 1 or more on a reconnection. The handler's copy of the shared_ptr keeps the
      // counter alive after Connect has returned.
      raw->cli_->set_connected_handler([raw, connects](const std::string&) {
        if (connects->fetch_add(1) > 0) raw->resubscribe();
      });
    }
    if (!link->cli_->connect(opts)->wait_for(limits.wait))
      return Fail(fmt::format("no connection to {} within {} ms", url, limits.wait.count()));
    if (raw->handler_)
      for (const auto& filter : raw->filters_)
        if (!link->cli_->subscribe(filter, 1)->wait_for(limits.wait))
          return Fail(fmt::format("subscription to {} not confirmed", filter));
  } catch (const std::exception& e) {
    return Fail(fmt::format("MQTT {}: {}", url, e.what()));
  }
  return link;
}

BrokerLink::~BrokerLink() {
  if (worker_.joinable()) {
    worker_.request_stop();
    cv_.notify_all();
    worker_.join();
  }
  if (!cli_) return;
  try {
    cli_->disable_callbacks();
    if (cli_->is_connected())
      cli_->disconnect(std::chrono::milliseconds(100))->wait_for(limits_.wait);
  } catch (const std::exception&) {
    // Gone already; nothing left to close.
  }
  cli_.reset();
}

// Does not wait on the tokens: this runs inside a Paho callback, and waiting there would hold up
// the thread that has to complete them.
void BrokerLink::resubscribe() {
  try {
    for (const auto& filter : filters_) cli_->subscribe(filter, 1);
  } catch (const std::exception& e) {
    fmt::print(stderr, "[platform] resubscription failed: {}\n", e.what());
  }
}

Status BrokerLink::Publish(const std::string& topic, std::string_view payload, int qos) {
  try {
    auto token = cli_->publish(topic, payload.data(), payload.size(), qos, false);
    if (!token->wait_for(limits_.wait))
      return Fail(fmt::format("publication on {} not confirmed", topic));
  } catch (const std::exception& e) {
    return Fail(fmt::format("publication on {}: {}", topic, e.what()));
  }
  return {};
}

size_t BrokerLink::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// On Paho's thread: never waits.
void BrokerLink::enqueue(std::string topic, std::string payload) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    const size_t bytes = topic.size() + payload.size();
    // The newest message is the one dropped. One that lands exactly on maxQueuedBytes still fits;
    // one larger than that limit is dropped even when the queue is empty.
    if (queue_.size() >= limits_.maxQueued || queuedBytes_ + bytes > limits_.maxQueuedBytes) {
      dropped = ++dropped_;
    } else {
      queuedBytes_ += bytes;
      queue_.push_back({std::move(topic), std::move(payload)});
    }
  }
  // Prints outside the lock, for drop 1, 1000, 2000 and so on, so that a flood of messages does
  // not flood stderr too.
  if (dropped == 1 || (dropped > 0 && dropped % 1000 == 0))
    fmt::print(stderr, "[platform] inbound queue full: {} messages dropped so far\n", dropped);
  else if (dropped == 0)
    cv_.notify_one();
}

void BrokerLink::work(std::stop_token stop) {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // The same sum enqueue added for this item, so the count returns to 0 when the queue is
      // empty.
      queuedBytes_ -= item.topic.size() + item.payload.size();
    }
    // An exception that left the thread function would end the whole process; here it costs one
    // message.
    try {
      handler_(*this, item.topic, item.payload);
    } catch (const std::exception& e) {
      fmt::print(stderr, "[platform] message on {} not handled: {}\n", item.topic, e.what());
    }
  }
}

}  // namespace zel::platform_sim
