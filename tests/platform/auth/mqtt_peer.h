#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "support/capture_log.h"

namespace zel::testing {

// A plain MQTT client on the simulator's broker, standing where an agent stands: it publishes
// what an agent would and keeps every message on its subscription, in arrival order.
class MqttPeer {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };

  // `userName` as an agent logs in ("agent:<AUID>"), or none; `cleanSession` false keeps the
  // session at the broker when the peer leaves, as an agent's is kept.
  MqttPeer(const std::string& url, const std::string& caFile, const std::string& clientID,
           const std::string& filter, const std::string& userName = "", bool cleanSession = true)
      : cli_(url, clientID, ::mqtt::create_options(), nullptr) {
    ::mqtt::ssl_options ssl;
    ssl.set_trust_store(caFile);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    ::mqtt::connect_options opts;
    opts.set_ssl(ssl);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(cleanSession);
    if (!userName.empty()) opts.set_user_name(userName);
    cli_.set_message_callback([this](::mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      messages_.push_back({m->get_topic(), m->get_payload_str()});
    });
    if (!cli_.connect(opts)->wait_for(std::chrono::seconds(20)))
      throw std::runtime_error("no connection to " + url);
    if (!cli_.subscribe(filter, 1)->wait_for(std::chrono::seconds(20)))
      throw std::runtime_error("no subscription to " + filter);
  }
  ~MqttPeer() { Disconnect(); }

  // Leaves the broker cleanly, as an agent does when its window ends.
  void Disconnect() {
    try {
      cli_.disable_callbacks();
      if (cli_.is_connected()) cli_.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
  }

  void Publish(const std::string& topic, const std::string& payload) {
    if (!cli_.publish(topic, payload.data(), payload.size(), 1, false)
             ->wait_for(std::chrono::seconds(20)))
      throw std::runtime_error("publication on " + topic + " not confirmed");
  }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits until at least `n` messages have arrived.
  bool WaitFor(size_t n) {
    return Eventually([&] { return Messages().size() >= n; });
  }

 private:
  ::mqtt::async_client cli_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

}  // namespace zel::testing
