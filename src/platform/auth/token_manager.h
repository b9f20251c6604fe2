#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bus/event_bus.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "foundation/timestamp.h"
#include "platform/auth/client.h"

namespace zel::platform::auth {

// The two events that drive the connection windows: open a window now, and the window has
// ended. Each holds at most one pending event; raising a pending one again changes nothing, so a
// raise never waits for a receiver that may have gone.
class WindowSignals {
 public:
  enum class Event { kOpen, kClose, kStopped };
  void RaiseOpen() { raise(open_); }
  void RaiseClose() { raise(close_); }
  // Waits for the first pending event (open before close) or the stop signal.
  Event Wait(std::stop_token stop);
  bool OpenPending() const;

 private:
  void raise(bool& flag);
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  bool close_ = false;
};

struct TokenManagerTimings {
  // What one second of a platform-given length is; tests shrink it.
  Duration second = std::chrono::seconds(1);
  Duration registrationJitter = std::chrono::seconds(30);
  Duration refreshJitterBound = std::chrono::seconds(30);
  Duration minTokenLife = std::chrono::seconds(10);
  Duration pollRetry = std::chrono::seconds(60);
  Duration paramTimeout = std::chrono::seconds(3);
};

struct JWTTimes {
  std::optional<Timestamp> issuedAt;
  std::optional<Timestamp> expiresAt;
};

// The agent's identity towards the platform: secret, AUID and token, application uid, session
// id; a token that is always fresh; the poller of connection time-outs.
class TokenManager {
 public:
  using Timings = TokenManagerTimings;
  TokenManager(IClient& client, bus::EventBus& eb, const Logger& log, std::stop_token stop,
               Timings timings = {});
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  Status Init();
  // A token with more than 10 seconds left, refreshed when needed.
  Result<std::string> GetToken();
  void StartTimeoutPollingOnStart();

  WindowSignals& Signals() { return signals_; }

  std::string AUID() const;
  std::string AppUID() const;
  void SetAppUID(std::string appUID);
  std::string SessionID() const;

  // "iat" and "exp" of a JWT, read without checking its signature.
  static Result<JWTTimes> GetJWTTimeInfo(const std::string& token);

  // Typed reads of stored parameters: (value, found).
  std::pair<int64_t, bool> readInt64FromBolt(const std::string& key);
  std::pair<std::string, bool> readStringFromBolt(const std::string& key);

 private:
  void noteContact();
  Result<Json> readParam(const std::string& key);
  void writeParam(const std::string& key, Json value);
  Result<std::string> getSecret();
  // The stored identity, or a new one from the platform (`registered`).
  Status getAUID(const std::string& secret, const std::string& sessionID, std::string& auid,
                 std::string& token, bool& registered);
  Result<std::string> refreshToken();
  // Makes `token` the current one (mu_ held). A token that has just come from the platform
  // lives "exp" - "iat" from now on the monotonic clock, whatever the wall clock says.
  void adoptToken(std::string token, bool arrivedNow);
  // The time the current token has left (mu_ held); nullopt when it says nothing of its expiry.
  std::optional<Duration> tokenLeft(const JWTTimes& times) const;
  void updateTimeoutsIfChanged(const TimeoutResponse& t);
  // The poller's period for a platform-given number of seconds: 60 s when it is none.
  Duration pollPeriod(int64_t seconds) const;
  void startTimeoutUpdater(Duration delay);
  void pollLoop(std::stop_token stop, Duration delay);
  // false when the stop signal came; a new length handed over restarts the wait.
  bool sleepWithContext(std::stop_token stop, Duration d);
  void resetSleep(Duration d);

  IClient& client_;
  bus::EventBus& eb_;
  const Logger& log_;
  std::stop_token stop_;
  Timings timings_;

  std::mutex mu_;  // serialises GetToken
  std::string currentToken_;
  // When the current token expires by the platform's clock, measured from its arrival; nullopt
  // for a token read from the store, whose expiry only the wall clock can tell.
  std::optional<std::chrono::steady_clock::time_point> tokenDeadline_;
  mutable std::mutex idMu_;  // guards the identity fields
  std::string auid_, appUID_, secret_, sessionID_;

  std::once_flag timeoutUpdaterOnce_;
  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  std::optional<Duration> sleepReset_;
  WindowSignals signals_;
  // Ends the poller at the service's stop signal or when the manager goes away.
  std::stop_source pollStop_;
  std::stop_callback<std::function<void()>> forwardStop_;
  std::jthread poller_;
};

}  // namespace zel::platform::auth
