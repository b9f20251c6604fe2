#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>  // std::once_flag
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bus/event_bus.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"
#include "foundation/mutex.h"
#include "foundation/timestamp.h"
#include "platform/auth/client.h"

namespace zel::platform::auth {

// The two events that drive the connection windows: open a window now, and the window has
// ended. Each holds at most one pending event; raising a pending one again changes nothing, so a
// raise never waits for a receiver that may have gone.
class WindowSignals {
 public:
  enum class Event { kOpen, kClose, kStopped };
  void RaiseOpen() { raise(Event::kOpen); }
  void RaiseClose() { raise(Event::kClose); }
  // Waits for the first pending event (open before close) or the stop signal.
  Event Wait(std::stop_token stop);
  bool OpenPending() const;

 private:
  void raise(Event event);
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool open_ ZEL_GUARDED_BY(mu_) = false;
  bool close_ ZEL_GUARDED_BY(mu_) = false;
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
  Result<std::string> refreshToken() ZEL_REQUIRES(mu_);
  // Makes `token` the current one. A token that has just come from the platform lives
  // "exp" - "iat" from now on the monotonic clock, whatever the wall clock says.
  void adoptToken(std::string token, bool arrivedNow) ZEL_REQUIRES(mu_);
  // The time the current token has left; nullopt when it says nothing of its expiry.
  std::optional<Duration> tokenLeft(const JWTTimes& times) const ZEL_REQUIRES(mu_);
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

  // Lock order: mu_ → idMu_, mu_ → sleepMu_ (a refresh reads the identity and may shorten the
  // poller's sleep); idMu_ and sleepMu_ are never held together. WindowSignals' lock is taken
  // with none of these held.
  // mu_ also serialises GetToken, the platform call of a refresh included.
  Mutex mu_;
  std::string currentToken_ ZEL_GUARDED_BY(mu_);
  // When the current token expires by the platform's clock, measured from its arrival; nullopt
  // for a token read from the store, whose expiry only the wall clock can tell.
  std::optional<std::chrono::steady_clock::time_point> tokenDeadline_ ZEL_GUARDED_BY(mu_);
  mutable Mutex idMu_;
  std::string auid_ ZEL_GUARDED_BY(idMu_);
  std::string appUID_ ZEL_GUARDED_BY(idMu_);
  std::string secret_ ZEL_GUARDED_BY(idMu_);
  std::string sessionID_ ZEL_GUARDED_BY(idMu_);

  std::once_flag timeoutUpdaterOnce_;
  Mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  std::optional<Duration> sleepReset_ ZEL_GUARDED_BY(sleepMu_);
  WindowSignals signals_;
  // Ends the poller at the service's stop signal or when the manager goes away.
  std::stop_source pollStop_;
  std::stop_callback<std::function<void()>> forwardStop_;
  // Not under a lock: started once (timeoutUpdaterOnce_), joined by the destructor.
  std::jthread poller_;
};

}  // namespace zel::platform::auth
