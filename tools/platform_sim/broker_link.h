#pragma once

// The platform's own MQTT client on its broker (Paho C++, MQTT 3.1.1 over TLS, the simulator's
// authority as the only trusted root). Messages on the subscribed filters wait in a bounded queue
// for one worker thread, which runs the handler in arrival order; the handler may publish.
//
//   auto link = BrokerLink::Connect(url, caFile, "zel-platform-sim", {"external/svc:+/agent:+/#"},
//                                   [&](BrokerLink& l, const std::string& topic,
//                                       const std::string& payload) { l.Publish(...); });
//   (*link)->Publish(topic, payload, 1);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/error.h"

namespace mqtt {
class async_client;
}

namespace zel::platform_sim {

class BrokerLink {
 public:
  // Runs on the link's worker; publishes through the link it is given.
  using Handler =
      std::function<void(BrokerLink& link, const std::string& topic, const std::string& payload)>;

  struct Limits {
    size_t maxQueued = 4096;                   // messages waiting for the handler
    size_t maxQueuedBytes = size_t{64} << 20;  // and their payload bytes
    std::chrono::milliseconds wait{10000};     // connect, subscribe and publish completion
  };

  // Connects to `url` (mqtts://host:port), subscribes `filters` with QoS 1 and waits for both;
  // with no handler nothing is subscribed. After a dropped connection Paho reconnects and the
  // filters are subscribed again.
  static Result<std::unique_ptr<BrokerLink>> Connect(const std::string& url,
                                                     const std::string& caFile,
                                                     const std::string& clientID,
                                                     std::vector<std::string> filters,
                                                     Handler handler, Limits limits);
  static Result<std::unique_ptr<BrokerLink>> Connect(const std::string& url,
                                                     const std::string& caFile,
                                                     const std::string& clientID,
                                                     std::vector<std::string> filters,
                                                     Handler handler) {
    return Connect(url, caFile, clientID, std::move(filters), std::move(handler), Limits{});
  }
  // Stops the worker after the message under way, then disconnects.
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // Publishes (not retained) and waits until the broker has it.
  Status Publish(const std::string& topic, std::string_view payload, int qos);

  // Messages dropped because the queue was full.
  size_t Dropped() const;

 private:
  struct Item {
    std::string topic;
    std::string payload;
  };
  BrokerLink(std::vector<std::string> filters, Handler handler, Limits limits);
  void enqueue(std::string topic, std::string payload);
  void work(std::stop_token stop);
  void resubscribe();

  const std::vector<std::string> filters_;
  const Handler handler_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;
  size_t dropped_ = 0;

  std::unique_ptr<::mqtt::async_client> cli_;
  std::jthread worker_;
};

}  // namespace zel::platform_sim
