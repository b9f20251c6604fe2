// The authorization client against the real simulator binary, as developers and ./run.sh use it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "foundation/base64.h"
#include "foundation/record.h"
#include "platform/auth/client.h"
#include "platform/auth/simulator_process.h"
#include "support/capture_log.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace zel::platform::auth {
namespace {

using namespace std::chrono_literals;
using zel::testing::CapturedLogger;
using zel::testing::Eventually;
using zel::testing::Process;
using zel::testing::Simulator;

// Both bounds on the wait between tries are 1 ms, so the cases that go through the transport's
// retries finish quickly; the other timings keep their defaults.
rest::Timings Fast() {
  rest::Timings t;
  t.retryWaitMin = 1ms;
  t.retryWaitMax = 1ms;
  return t;
}

Json TokenPayload(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  auto text = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  return text ? Json::parse(*text) : Json();
}

// Makes a bare TCP connection on loopback and closes it again. No TLS or MQTT is spoken, so true
// means only that something listens on the port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Two simulators run one after the other on the same state directory. The first registers an agent
// and refuses a wrong secret and an unknown id; the second must know the agent from the files
// alone.
TEST(PlatformSim, RegistersRefreshesAndAnswersTimeouts) {
  zel::testing::TempDir dir("zel-sim");
  CapturedLogger log;
  const CredsNewRequest reg{"temp_abc", "the-secret", "0.2.2.0", "session-1"};
  // Declared outside the block because the id issued by the first simulator is used against the
  // second.
  std::string auid;
  {
    // The four numbers differ from one another, so a value landing in the wrong response field
    // fails its check below.
    Simulator sim(dir.Path() / "state", {"--token-lifetime", "120", "--connection-ttl", "7",
                                         "--next-connection", "8", "--poll-period", "9"});
    const std::string mqttURL = sim.Addresses()["mqtt_url"];
    EXPECT_EQ(mqttURL,
              "mqtts://127.0.0.1:" + std::to_string(sim.Addresses()["mqtt_port"].get<int>()));
    EXPECT_TRUE(Accepts(sim.Addresses()["mqtt_port"].get<int>()));

    Client client(rest::NewRestClient(log.log, Fast()), sim.AuthURL(), log.log);
    auto creds = client.GetNewCreds({}, reg);
    ASSERT_TRUE(creds) << creds.error().Text();
    auid = creds->AUID;
    EXPECT_FALSE(auid.empty());
    // The id sent with a registration is temporary; the answer has to carry another one.
    EXPECT_NE(auid, reg.AUID);
    EXPECT_EQ(creds->ConnectionTTL, 7);
    EXPECT_EQ(creds->NextConnection, 8);
    EXPECT_EQ(creds->NextTimeoutUpdate, 9);
    EXPECT_EQ(creds->MqttURL, mqttURL);
    const Json payload = TokenPayload(creds->Token);
    ASSERT_TRUE(payload.contains("iat") && payload.contains("exp")) << payload.dump();
    // Comparing the two claims with each other keeps the clock out of the check: issued at 1000,
    // the token has to expire at 1120.
    EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), 120);

    // The id is right and only the secret is wrong, so the refusal is about the secret. The
    // beginning of the text is compared byte for byte, while the detail after it is left open.
    auto wrong = client.GetUpdateCreds({}, CredsUpdateRequest{auid, "not-the-secret", "session-1"});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Text().starts_with("ошибка обновлени токена. Подробно: "))
        << wrong.error().Text();

    auto unknown = client.GetTimeout({}, "nobody");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().Text().starts_with("ошибка получения таймаутов. Подробно: "));
  }
  // A restarted simulator with the same state still knows the agent, and the same CA.
  Simulator again(dir.Path() / "state", {"--no-broker"});
  EXPECT_EQ(again.Addresses()["mqtt_url"], "");
  Client client(rest::NewRestClient(log.log, Fast()), again.AuthURL(), log.log);
  // The secret is the one from the registration but the session is new: a refresh is tied to the
  // agent, not to the session that registered it.
  auto refreshed = client.GetUpdateCreds({}, CredsUpdateRequest{auid, reg.Secret, "session-2"});
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_FALSE(refreshed->Token.empty());
  auto timeouts = client.GetTimeout({}, auid);
  ASSERT_TRUE(timeouts) << timeouts.error().Text();
  // This simulator was started without --connection-ttl, so 60 is expected here and not the 7
  // given to the first one.
  EXPECT_EQ(timeouts->ConnectionTTL, 60);
  // The secret is never stored as it was sent.
  EXPECT_EQ(Process::ReadFile(dir.Path() / "state" / "agents.json").find(reg.Secret),
            std::string::npos);
}

// Each row starts its own simulator with one failure mode and registers once. Without --fail-count
// the "unavailable" answer outlasts the client's retries; with a count of 2 the same call has to
// succeed.
TEST(PlatformSim, FailureModesEndInTheClientsTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // beginning of the registration error; empty: success
  };
  const Case cases[] = {
      {{"--fail", "unavailable"}, "ошибка регистрации. Неожиданный ответ от сервера"},
      {{"--fail", "unavailable", "--fail-count", "2"}, ""},  // the transport's retries get through
      {{"--fail", "reject-registration"}, "ошибка регистрации. Подробно: "},
      {{"--fail", "bad-json"}, "ошибка при десериализации данных: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    zel::testing::TempDir dir("zel-sim-fail");
    // The row is const, so the option is added to a copy; c.args[1] stays the failure mode's name,
    // which the messages below print.
    auto args = c.args;
    args.push_back("--no-broker");
    // Declared after dir, so the child process is stopped before the directory object is
    // destroyed.
    Simulator sim(dir.Path() / ("state" + std::to_string(n++)), args);
    CapturedLogger log;
    Client client(rest::NewRestClient(log.log, Fast()), sim.AuthURL(), log.log);
    auto r = client.GetNewCreds({}, CredsNewRequest{"temp_1", "s", "0.2.2.0", "x"});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.args[1] << ": " << r.error().Text();
    } else {
      // ASSERT leaves the whole test, so the rows after this one are not run; it also keeps
      // error() from being read on a success.
      ASSERT_FALSE(r) << c.args[1];
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.args[1] << ": " << r.error().Text();
    }
  }
}

// Drives Process directly, because the Simulator helper throws when the child exits without
// printing its address line.
TEST(PlatformSim, BadCommandLineIsRefused) {
  zel::testing::TempDir dir("zel-sim-bad");
  Process proc(
      {ZEL_PLATFORM_SIM, "--fail", "sometimes", "--state-dir", (dir.Path() / "s").string()}, {},
      dir.Path());
  // An empty status means the process was still running after 20 seconds, which is a failure here
  // too: a bad option has to end it.
  auto status = proc.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(proc.Stderr().find("unknown failure mode"), std::string::npos) << proc.Stderr();
}

}  // namespace
}  // namespace zel::platform::auth
