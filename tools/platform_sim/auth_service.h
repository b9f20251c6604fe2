#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/error.h"
#include "foundation/record.h"
#include "platform_sim/cert_authority.h"
#include "platform_sim/windows.h"

namespace zel::platform_sim {

// What the authorization service answers when asked to misbehave.
enum class FailureMode {
  kNone,
  kUnavailable,     // 503 with no body
  kWrongSecret,     // refresh always rejected with 422, as if the secret did not match
  kRejectRegister,  // registration rejected with 422
  kBadJson,         // 200 with a body that is not JSON
};
Result<FailureMode> ParseFailureMode(std::string_view text);

struct AuthSettings {
  std::chrono::seconds tokenLifetime{3600};
  int64_t connectionTTL = 60;     // seconds of a connection window
  int64_t nextConnection = 30;    // seconds between windows
  int64_t timeoutPeriod = 60;     // seconds between time-out queries
  std::string mqttURL;            // reported in every answer
  FailureMode failure = FailureMode::kNone;
  int failCount = 0;              // requests that fail before normal service; 0: all of them
};

// Who hears what the service answers: the record of the windows it grants, and one "[platform]"
// line per registration, token and refused request for a person watching. Either may be null.
struct AuthListeners {
  WindowBook* windows = nullptr;
  std::FILE* echo = nullptr;
};

// The platform's authorization service over HTTPS: registration, token refresh and the
// time-out query. Agents are kept in <stateDir>/agents.json with their secrets hashed, so a
// restarted simulator still knows the agents it registered.
class AuthService {
 public:
  AuthService(AuthSettings settings, std::filesystem::path stateDir, AuthListeners listeners = {});
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Loads the agents, binds host:port (0 picks a free port) and starts serving.
  Status Start(const std::string& host, int port, const CertificateFiles& certs);
  void Stop();
  int Port() const { return port_; }

  // Request handling without the network, for tests of the service's logic: (status, body).
  std::pair<int, std::string> Handle(const std::string& path, const std::string& body);

 private:
  struct Agent {
    std::string secretHash;
  };
  std::pair<int, std::string> answer(const std::string& path, const std::string& body);
  void tellRefusal(const std::string& path, const std::string& request,
                   const std::pair<int, std::string>& answer, std::string_view simulated) const;
  void granted(const std::string& auid, std::string_view event) const;
  std::pair<int, std::string> registration(const Json& body);
  std::pair<int, std::string> refresh(const Json& body);
  std::pair<int, std::string> timeouts(const Json& body);
  std::optional<std::pair<int, std::string>> injectedFailure(const std::string& path);
  Json timeoutFields() const;
  Result<std::string> issueToken(const std::string& auid);
  Status load();
  Status save();  // mu_ held

  AuthSettings settings_;
  std::filesystem::path stateDir_;
  AuthListeners listeners_;
  std::string signingKey_;
  std::mutex mu_;
  std::map<std::string, Agent> agents_;
  int requests_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace zel::platform_sim
