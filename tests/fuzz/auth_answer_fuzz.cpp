// The authorization service's answers to the three exchanges (registration, token refresh,
// time-outs), each with the status that makes the client read its body.
//
// Input: one byte choosing the exchange and the status, then the body.

#include <array>
#include <memory>
#include <string>

#include "log/logger.h"
#include "fuzz/fuzz_input.h"
#include "platform/auth/client.h"

namespace {

namespace auth = zel::platform::auth;
namespace rest = zel::platform::rest;

// Logs are formatted as in the agent and then dropped.
class NullOutput : public zel::LogOutput {
 public:
  zel::Status Write(std::string_view) override { return {}; }
};

// Answers every request with the status and body of the current input.
class CannedRest : public rest::IRestClient {
 public:
  explicit CannedRest(const zel::Logger& log) : client_(log, {}, rest::SystemResolve) {}
  rest::Response answer;

  zel::Result<rest::Response> Get(std::stop_token, const std::string&,
                                  const rest::Headers&) override {
    return answer;
  }
  zel::Result<rest::Response> Post(std::stop_token, const std::string&, const rest::Headers&,
                                   std::string_view) override {
    return answer;
  }
  rest::RetryingClient& GetClient() override { return client_; }
  void SkipRetry() override {}

 private:
  rest::RetryingClient client_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zel::Logger log{{zel::Logger::WithLogLevel(zel::LogLevel::kDebug),
                          zel::Logger::WithOutput(std::make_shared<NullOutput>())}};
  static auto rest = std::make_shared<CannedRest>(log);
  static auth::Client client(rest, "https://auth.test", log);
  constexpr std::array<int, 3> kStatuses = {200, 422, 503};

  auto input = zel::fuzz::AsText(data, size);
  const uint8_t choice = zel::fuzz::TakeByte(input);
  rest->answer = rest::Response{std::string(input), kStatuses[(choice / 3) % kStatuses.size()]};
  switch (choice % 3) {
    case 0:
      (void)client.GetNewCreds({}, {"temp-1", "secret", "0.0.0.0", "session"});
      break;
    case 1:
      (void)client.GetUpdateCreds({}, {"auid-1", "secret", "session"});
      break;
    default:
      (void)client.GetTimeout({}, "auid-1");
      break;
  }
  return 0;
}
