// A message far beyond the payload bound, sent by the broker to the agent's client: it is dropped,
// the messages after it arrive, and the memory it took goes back. MQTT 3.1.1 has no way to tell the
// broker a largest packet, so the packet is read whole. Paho keeps its read buffer at the size of
// the largest packet it has read until its last client goes: at most that one packet is held.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mqtt/client.h"
#include "support/capture_log.h"
#include "support/proc_status.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/test_ca.h"

// A binary of its own: freed memory goes back to the allocator at once instead of waiting in the
// sanitizer's quarantine, so that the resident memory can come back at all.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4:allocator_release_to_os_interval_ms=200";
}

namespace zel::platform::mqtt {
namespace {

using namespace std::chrono_literals;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;
using zel::testing::ResidentKiB;


TEST(MqttOversized, AHundredMebibyteMessageIsDroppedAndItsMemoryGoesBack) {
  zel::testing::TempDir dir{"zel-mqtt-big"};
  auto ca = zel::testing::TestCA::Create(dir.Path() / "ca");
  zel::testing::Mosquitto broker{ca, dir.Path() / "broker"};
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  CapturedLogger log;
  auto client =
      std::move(Client::NewClient(broker.Address(), "A1", "T1", "S1", &log.log).value());
  ASSERT_TRUE(client->Connect({}).has_value());
  std::mutex mu;
  std::vector<std::string> small;
  ASSERT_TRUE(client
                  ->Subscribe("big/#", 1,
                              [&](const Message& m) {
                                std::lock_guard lock(mu);
                                small.push_back(m.payload);
                              })
                  ->WaitTimeout(20s));
  const long before = ResidentKiB();

  // From another process, so that only the client's side of the message is in this one.
  const auto file = dir.Path() / "huge.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) out << block;
  }
  auto publish = [&](const std::string& topic, const std::string& source) {
    zel::testing::Process p(
        {"/bin/sh", "-c",
         fmt::format("exec mosquitto_pub -h 127.0.0.1 -p {} --cafile '{}' -i outside -q 1 -t '{}' "
                     "{}",
                     broker.Port(), ca.caFile.string(), topic, source)},
        {}, dir.Path());
    auto status = p.Wait(120s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0) << p.Stderr();
  };
  publish("big/huge", fmt::format("-f '{}'", file.string()));
  publish("big/small", "-m after");

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !small.empty();
  }, 120s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(small, std::vector<std::string>{"after"});
  }
  EXPECT_EQ(client->DroppedMessages(), 1);
  EXPECT_TRUE(log.lines->Has("отброшено: 104857600 байт"));
  constexpr long kSlackKiB = 32 * 1024, kPacketKiB = 100 * 1024;
  EXPECT_TRUE(Eventually([&] { return ResidentKiB() <= before + kPacketKiB + kSlackKiB; }, 30s))
      << ResidentKiB() << " KiB resident, " << before << " before";
  client->Disconnect();
  client.reset();
  EXPECT_TRUE(Eventually([&] { return ResidentKiB() <= before + kSlackKiB; }, 30s))
      << ResidentKiB() << " KiB resident after the client went, " << before << " before";
}

}  // namespace
}  // namespace zel::platform::mqtt
