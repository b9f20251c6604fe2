// The reference updater client run as a program against a real updater server.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/process.h"
#include "updater_server/fixture.h"

namespace zel::updater_server::testing {
namespace {

// What one run left: status is -1 when the client did not end in time, and out is a discarded JSON
// value when it printed something else than JSON.
struct ClientRun {
  int status = -1;
  nlohmann::json out;
};

class UpdaterClientTest : public UpdaterServerTest {
 protected:
  ClientRun Client(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), ZEL_UPDATER_CLIENT);
    // A folder per run keeps the output files of earlier runs from being truncated by the next
    // one.
    const auto dir = tmp_.Path() / fmt::format("run{}", runs_++);
    std::filesystem::create_directories(dir);
    zel::testing::Process p(args, env, dir);
    ClientRun r;
    // When the time runs out the test goes on with status -1, and the destructor of p kills the
    // client.
    const auto status = p.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(status) << "the client did not end";
    r.status = status.value_or(-1);
    std::ifstream f(dir / "stdout.txt");
    std::stringstream text;
    text << f.rdbuf();
    r.out = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    return r;
  }

  int runs_ = 0;
};

TEST_F(UpdaterClientTest, InfoOtaAndPingPrintJson) {
  StartServer();
  const std::string address = Address();

  // Nothing is stored yet, so the server refuses; the client must turn the gRPC status into JSON
  // on its standard output and exit with 1.
  auto before = Client({"--address", address, "ota"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.out["error"]["code"], "FAILED_PRECONDITION");
  EXPECT_EQ(before.out["error"]["message"], "параметр auid не найден");

  // Stored while the server runs: the next call has to find the values without a restart.
  Store("auid", "A-1");
  Store("token", "T-1");
  auto ota = Client({"--address", address, "ota"});
  EXPECT_EQ(ota.status, 0);
  EXPECT_EQ(
      ota.out,
      (nlohmann::json{
          {"address", kBroker}, {"port", kBrokerPort}, {"login", "A-1"}, {"password", "T-1"}}));

  // The address may come from the environment instead.
  auto info = Client({"info"}, {{"ZEL_UPDATER_ADDRESS", address}});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out["name"], "zel-agent");
  EXPECT_EQ(info.out["version"], "0.2.2.0");
  EXPECT_EQ(info.out["log_path"], "/var/log/zel/agent");
  // The path depends on where the test program was built, so it is only checked to be present.
  EXPECT_FALSE(info.out["path"].get<std::string>().empty());

  auto ping = Client({"--address", address, "ping", "25"});
  EXPECT_EQ(ping.status, 0);
  EXPECT_EQ(ping.out["sent"], 25);
  EXPECT_EQ(ping.out["echoed"], 25);
  EXPECT_EQ(ping.out["in_order"], true);
  EXPECT_EQ(ping.out["ping_direction"], "UPDATER_TO_AGENT");
}

TEST_F(UpdaterClientTest, NoAgentListeningIsAnError) {
  StartServer();
  // Taken before the stop, because the server's port reads 0 afterwards.
  const std::string address = Address();
  StopServer();
  auto r = Client({"--address", address, "--timeout", "0.5", "info"});
  EXPECT_EQ(r.status, 1);
  const std::string code = r.out["error"]["code"];
  // A refused connection and an expired half-second timeout are both right answers here; which one
  // comes first depends on timing.
  EXPECT_TRUE(code == "UNAVAILABLE" || code == "DEADLINE_EXCEEDED") << code;
}

}  // namespace
}  // namespace zel::updater_server::testing
