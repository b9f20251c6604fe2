/*
 * Gives the agent its identity and token, keeps the token fresh and learns the connection windows.
 * Init loads the secret, AUID and token from the parameter store over the bus, or registers and
 * stores what the service returns; GetToken then hands out the token and refreshes it when little
 * life is left. One background thread polls for timeouts, and a refresh that brings a new period
 * cuts its sleep short. idMu_ guards the identity, mu_ the token and sleepMu_ the poller's sleep;
 * where mu_ and idMu_ nest, mu_ is taken first.
 */
#include "platform/auth/token_manager.h"

#include <cmath>
#include <limits>

#include "bus/topics.h"
#include "foundation/base64.h"
#include "log/fault.h"
#include "foundation/platform_seconds.h"
#include "foundation/retry.h"
#include "foundation/timestamp.h"
#include "foundation/tokens.h"
#include "foundation/version.h"

namespace zel::platform::auth {
namespace {

using namespace std::chrono_literals;

// Names for the debug lines of the typed readers below. Signed and unsigned integers share one
// name because the readers treat them alike.
std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int64";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "unknown";
  }
}

// A JSON number as a whole number of seconds; nullopt for one that no 64-bit count holds.
std::optional<int64_t> WholeSeconds(const Json& v) {
  // Checked first because is_number_integer() is true for unsigned values too, and reading a large
  // one as int64_t would wrap: 18446744073709551615 would become -1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Drops the fraction towards zero: 3600.9 gives 3600 and -1.5 gives -1. NaN and infinity pass
    // through trunc and are caught by the next check.
    const double d = std::trunc(v.get<double>());
    // 2^63 itself is out of range; the lower end -2^63 is in.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      return std::nullopt;
    // The range check has to come first: converting a double that does not fit is undefined
    // behaviour.
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// ---- window signals ----

void WindowSignals::raise(Event event) {
  {
    // The flag changes under the lock so that a waiter cannot test it, miss the change and then
    // sleep through the notification. It is a flag and not a counter: two opens raised before a
    // Wait are delivered as one.
    MutexLock lock(mu_);
    (event == Event::kOpen ? open_ : close_) = true;
  }
  cv_.notify_all();
}

// Looks without consuming; a Wait in another thread may take the event right after this returns.
bool WindowSignals::OpenPending() const {
  MutexLock lock(mu_);
  return open_;
}

WindowSignals::Event WindowSignals::Wait(std::stop_token stop) {
  UniqueLock lock(mu_);
  // The stop wins over an event raised just before it: no window opens during shutdown.
  if (!cv_.wait(lock, stop, [&]() ZEL_REQUIRES(mu_) { return open_ || close_; }) ||
      stop.stop_requested())
    return Event::kStopped;
  // With both flags set, open is delivered first and close by the next call, whatever order they
  // were raised in. One call clears one flag.
  if (open_) {
    open_ = false;
    return Event::kOpen;
  }
  close_ = false;
  return Event::kClose;
}

// ---- manager ----

TokenManager::TokenManager(IClient& client, bus::EventBus& eb, const Logger& log,
                           std::stop_token stop, Timings timings)
    : client_(client),
      eb_(eb),
      log_(log),
      stop_(stop),
      timings_(timings),
      forwardStop_(stop, std::function<void()>([this] { pollStop_.request_stop(); })) {}

// pollLoop watches pollStop_, not the jthread's own stop token, so the request must come before
// the join, which would otherwise wait on a sleeping poller. Joining here keeps the members alive
// until the thread has stopped using them. poller_ is not joinable when polling was never started.
TokenManager::~TokenManager() {
  pollStop_.request_stop();
  if (poller_.joinable()) poller_.join();
}

// Returns a copy made under the lock, since the poller reads the AUID while other threads may be
// setting it.
std::string TokenManager::AUID() const {
  MutexLock lock(idMu_);
  return auid_;
}
std::string TokenManager::AppUID() const {
  MutexLock lock(idMu_);
  return appUID_;
}
// Changes the value in memory; nothing is written to the store here.
void TokenManager::SetAppUID(std::string appUID) {
  MutexLock lock(idMu_);
  appUID_ = std::move(appUID);
}
std::string TokenManager::SessionID() const {
  MutexLock lock(idMu_);
  return sessionID_;
}

// Asks the store over the bus and waits for the answer, bounded by paramTimeout and the stop
// token. An error means that no answer came; an answer of an unexpected type is a success, and
// judging it is left to the caller.
Result<Json> TokenManager::readParam(const std::string& key) {
  auto answer = bus::CallWithResponse(
      eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](std::string) { return bus::Param{key, {}}; }, timings_.paramTimeout, stop_);
  if (!answer) return std::unexpected(answer.error());
  return answer->Value;
}

// Publishes and returns at once, with no word on whether the value was stored. A caller that must
// know reads it back, as getSecret does.
void TokenManager::writeParam(const std::string& key, Json value) {
  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{key, std::move(value)});
}

// The second value says whether the first is usable: a stored 0 gives {0, true}, while a failed
// read, a string or an unsuitable type gives {0, false}. Callers answer false by writing the value
// again.
std::pair<int64_t, bool> TokenManager::readInt64FromBolt(const std::string& key) {
  auto v = readParam(key);
  if (!v) return {0, false};
  if (v->is_number()) {
    // A number beyond 64 bits is as good as none: it is written again, never misread.
    auto whole = WholeSeconds(*v);
    return {whole.value_or(0), whole.has_value()};
  }
  if (v->is_string()) return {0, false};
  log_.Debug().Msgf("Неожиданный тип значения в хранилище для {}: {}", key, JsonTypeName(*v));
  return {0, false};
}

// An empty string counts as missing, so the second value is false for it. Numbers are accepted as
// text: a stored 1883 gives "1883".
std::pair<std::string, bool> TokenManager::readStringFromBolt(const std::string& key) {
  auto v = readParam(key);
  if (!v) return {"", false};
  if (v->is_string()) {
    auto s = v->get<std::string>();
    return {s, !s.empty()};
  }
  if (v->is_number_float()) return {fmt::format("{}", v->get<double>()), true};
  if (v->is_number_integer()) return {std::to_string(v->get<int64_t>()), true};
  log_.Debug().Msgf("Неожиданный тип значения в хранилище для {}: {}", key, JsonTypeName(*v));
  return {"", false};
}

// Reuses the stored secret; otherwise makes one, writes it and reads it back before letting
// registration go on.
Result<std::string> TokenManager::getSecret() {
  auto v = readParam("secret");
  if (!v) {
    log_.Error().Err(v.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return std::unexpected(v.error());
  }
  if (v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
  auto secret = GenerateBase62Token();
  if (!secret) log_.Panic().Msgf("Ошибка создания секрета: {}", secret.error().Text());
  writeParam("secret", *secret);
  // A failed write is not reported back; only reading it shows whether the secret is kept. A
  // registration made with a secret the next start no longer knows would leave the agent
  // unable to prove who it is.
  auto stored = readParam("secret");
  // If the store still answers null or an older value after the write, the comparison fails, and
  // Init ends before any request is sent.
  if (!stored || !stored->is_string() || stored->get<std::string>() != *secret) {
    Error err = stored ? Error("не удалось сохранить секрет")
                       : Error::Wrap("не удалось сохранить секрет: ", stored.error());
    log_.Error().Msgf("Ошибка сохранения секрета: {}", err.Text());
    return std::unexpected(err);
  }
  return *secret;
}

// The order matters: registration needs the session and the secret, and the token can be adopted
// only once getAUID has supplied it. The first failing step ends the call and leaves the fields
// set so far. The session identifier is new at each call and is not stored.
Status TokenManager::Init() {
  auto session = GenerateBase36Token();
  if (!session) return std::unexpected(session.error());
  {
    // Held for the assignment alone; the store and network calls around it can take long, and
    // readers such as SessionID() must not wait for them.
    MutexLock lock(idMu_);
    sessionID_ = *session;
  }
  auto secret = getSecret();
  if (!secret) return std::unexpected(secret.error());
  {
    MutexLock lock(idMu_);
    secret_ = *secret;
  }
  std::string auid, token;
  // Stays false for a token read from the store. adoptToken needs the difference, since the age of
  // a stored token is unknown.
  bool registered = false;
  if (auto st = getAUID(*secret, *session, auid, token, registered); !st) return st;
  {
    MutexLock lock(idMu_);
    auid_ = auid;
  }
  {
    MutexLock lock(mu_);
    adoptToken(token, registered);
  }
  auto appuid = readParam("appuid");
  if (!appuid) {
    log_.Error().Err(appuid.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return std::unexpected(appuid.error());
  }
  std::string app;
  // A value that is not a string is treated like a missing one, leaving app empty.
  if (appuid->is_string()) app = appuid->get<std::string>();
  if (app.empty()) {
    // Not stored: every initialisation makes a new temporary one until the platform gives one.
    auto temp = GenerateBase36Token();
    if (!temp)
      log_.Panic().Msgf("Ошибка создания временного идентификатора приложения: {}",
                        temp.error().Text());
    app = "temp_" + *temp;
  }
  SetAppUID(app);
  return {};
}

// Uses the stored AUID and token when both are non-empty strings; if either is missing, the agent
// registers afresh with the same secret. The stored case does not start the poller, which is left
// to StartTimeoutPollingOnStart.
Status TokenManager::getAUID(const std::string& secret, const std::string& sessionID,
                             std::string& auid, std::string& token, bool& registered) {
  // A failed read ends the call instead of counting as "not registered"; otherwise a slow store
  // would make a known agent register a second time.
  auto storedAuid = readParam("auid");
  if (!storedAuid) {
    log_.Error().Err(storedAuid.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return std::unexpected(storedAuid.error());
  }
  auto storedToken = readParam("token");
  if (!storedToken) {
    log_.Error().Err(storedToken.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return std::unexpected(storedToken.error());
  }
  if (storedAuid->is_string() && storedToken->is_string() &&
      !storedAuid->get<std::string>().empty() && !storedToken->get<std::string>().empty()) {
    auid = storedAuid->get<std::string>();
    token = storedToken->get<std::string>();
    return {};
  }

  auto temp = GenerateBase36Token();
  if (!temp) log_.Panic().Msg("Ошибка создания идентификатора");
  // A fleet switched on together (a shop's morning, a power cut ending) would otherwise reach
  // the authorization service in the same second; the wait spreads it out.
  const Duration wait = JitterDuration({timings_.registrationJitter});
  log_.Info().Msgf("Регистрация агента через {}: случайная пауза, чтобы устройства не "
                   "регистрировались одновременно",
                   FormatDuration(std::chrono::ceil<std::chrono::seconds>(wait)));
  // The first test catches a stop that came before the pause, the second one that comes during it;
  // either way no request is sent.
  if (stop_.stop_requested() || !SleepFor(stop_, wait)) return std::unexpected(ErrStopped());
  CredsNewRequest req{"temp_" + *temp, secret, std::string(kAgentVersion), sessionID};
  auto creds = client_.GetNewCreds(stop_, req);
  if (!creds) {
    log_.Error().Msgf("Ошибка регистрации нового агента: {}", creds.error().Text());
    return std::unexpected(creds.error());
  }
  noteContact();
  // Kept for the next start, which finds the AUID and token here and skips registration.
  writeParam("auid", creds->AUID);
  writeParam("token", creds->Token);
  writeParam("next_connection", creds->NextConnection);
  writeParam("next_timeout_update", creds->NextTimeoutUpdate);
  writeParam("connection_ttl", creds->ConnectionTTL);
  writeParam("mqtt_url", creds->MqttURL);
  {
    // Set before the poller starts, because pollLoop takes the AUID for its requests from this
    // field.
    MutexLock lock(idMu_);
    auid_ = creds->AUID;
  }
  // The registration answer has just delivered the timeouts, so the first poll waits one whole
  // period.
  Duration delay = pollPeriod(creds->NextTimeoutUpdate);
  log_.Info().Msgf("Запуск опроса таймаутов с задержкой {}", FormatDuration(delay));
  startTimeoutUpdater(delay);
  auid = creds->AUID;
  token = creds->Token;
  registered = true;
  return {};
}

// Reads "iat" and "exp" from the middle segment; the header and the signature are not examined. An
// absent claim is left empty and is not an error.
Result<JWTTimes> TokenManager::GetJWTTimeInfo(const std::string& token) {
  auto fail = [](std::string why) {
    return std::unexpected(Error::Wrap("ошибка парсинга JWT: ", Error(std::move(why))));
  };
  // Exactly two dots are required: "a.b" and "a.b.c.d" are refused. For "a.b.c", first is 1 and
  // second is 3, so the payload is one character from position 2, "b".
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    return fail("token contains an invalid number of segments");
  auto payload = Base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return fail("could not base64 decode claims");
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into an
  // error.
  Json claims = Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) return fail("could not JSON decode claims");
  if (!claims.is_object()) return std::unexpected(Error("неверная структура claims"));
  JWTTimes times;
  auto numeric = [&](const char* key, std::optional<Timestamp>& out) -> bool {
    auto it = claims.find(key);
    // Missing and null both succeed and leave the time empty; false is kept for a claim of the
    // wrong type.
    if (it == claims.end() || it->is_null()) return true;
    // A number written as a string fails the parse. A fraction is floored before conversion, so
    // -1.5 becomes -2, where WholeSeconds alone would give -1.
    if (!it->is_number()) return false;
    // A moment no 64-bit count of seconds holds is read as absent.
    if (auto whole = it->is_number_float() ? WholeSeconds(std::floor(it->get<double>()))
                                           : WholeSeconds(*it))
      out = Timestamp{*whole, 0};
    return true;
  };
  if (!numeric("iat", times.issuedAt) || !numeric("exp", times.expiresAt))
    return std::unexpected(Error("неверная структура claims"));
  return times;
}

// mu_ is held through the refresh, with its random pause and network call, so callers arriving
// meanwhile wait and then get the new token without a request of their own. A failed refresh
// leaves the old token in place. Init has to come first: with no token adopted, refreshToken
// cannot parse the empty one and an error is returned.
Result<std::string> TokenManager::GetToken() {
  MutexLock lock(mu_);
  if (!currentToken_.empty()) {
    auto times = GetJWTTimeInfo(currentToken_);
    if (!times) return std::unexpected(Error::Wrap("ошибка проверки токена: ", times.error()));
    // A token that says nothing of its expiry is refreshed like one about to expire.
    if (auto left = tokenLeft(*times); left && *left > timings_.minTokenLife) return currentToken_;
  }
  auto fresh = refreshToken();
  if (!fresh) return std::unexpected(Error::Wrap("не удалось обновить токен: ", fresh.error()));
  writeParam("token", *fresh);
  adoptToken(*fresh, true);
  return currentToken_;
}

// The caller holds mu_. The old deadline is cleared first, so that it cannot be applied to the new
// token when one of the returns below is taken.
void TokenManager::adoptToken(std::string token, bool arrivedNow) {
  currentToken_ = std::move(token);
  tokenDeadline_.reset();
  if (!arrivedNow) return;
  // A device clock that is off by more than a token's life would otherwise find every new token
  // expired (and ask for another at each call), or keep one the platform no longer takes.
  auto times = GetJWTTimeInfo(currentToken_);
  // Without both times the lifetime is unknown, and tokenLeft falls back to the system clock.
  if (!times || !times->issuedAt || !times->expiresAt) return;
  int64_t life = 0;
  // Takes the length from the token itself: "iat" 1000 and "exp" 4600 give 3600 seconds from now,
  // whatever the device clock shows. Claims at opposite ends of the range could overflow, and then
  // no deadline is set.
  if (__builtin_sub_overflow(times->expiresAt->unix, times->issuedAt->unix, &life)) return;
  if (auto d = PlatformSeconds(life)) tokenDeadline_ = std::chrono::steady_clock::now() + *d;
}

// The times must be those of currentToken_, since the deadline belongs to it. The steady clock is
// preferred because setting the device's time does not move it. The result is negative once the
// token has expired, and empty when there is neither a deadline nor an "exp".
std::optional<Duration> TokenManager::tokenLeft(const JWTTimes& times) const {
  if (tokenDeadline_)
    return std::chrono::duration_cast<Duration>(*tokenDeadline_ - std::chrono::steady_clock::now());
  if (!times.expiresAt) return std::nullopt;
  return PlatformSecondsUntil(times.expiresAt->unix, std::chrono::system_clock::now());
}

// The caller holds mu_. The new token is returned, not adopted; GetToken stores and adopts it.
Result<std::string> TokenManager::refreshToken() {
  auto times = GetJWTTimeInfo(currentToken_);
  if (!times) return std::unexpected(times.error());
  Duration bound = timings_.refreshJitterBound;
  if (auto left = tokenLeft(*times)) {
    // Shortens the random pause to the life left above minTokenLife when that is smaller than the
    // usual bound. If minTokenLife were 60 s and the bound 30 s, 80 s left would give a pause of
    // up to 20 s; 50 s left gives -10 and keeps the 30.
    auto rest = *left - timings_.minTokenLife;
    if (rest >= Duration::zero() && rest <= timings_.refreshJitterBound)
      bound = std::chrono::duration_cast<Duration>(rest);
  }
  if (auto st = JitterLock(stop_, {bound}); !st) return std::unexpected(st.error());
  CredsUpdateRequest req;
  {
    // Copied under the lock and released before the request, so that the poller can read the AUID
    // while the refresh is on its way.
    MutexLock lock(idMu_);
    req = CredsUpdateRequest{auid_, secret_, sessionID_};
  }
  auto creds = client_.GetUpdateCreds(stop_, req);
  if (!creds) return std::unexpected(creds.error());
  noteContact();
  // The answer carries the timeouts too, so a change takes effect now and not at the next poll.
  updateTimeoutsIfChanged(TimeoutResponse{creds->ConnectionTTL, creds->MqttURL,
                                          creds->NextConnection, creds->NextTimeoutUpdate});
  return creds->Token;
}

// Writes the values that differ from the store or cannot be read from it. The poll period comes
// last because a change in it also has to reach the sleeping poller.
void TokenManager::updateTimeoutsIfChanged(const TimeoutResponse& t) {
  for (auto [key, value] : {std::pair<const char*, int64_t>{"next_connection", t.NextConnection},
                            {"connection_ttl", t.ConnectionTTL}}) {
    auto [stored, found] = readInt64FromBolt(key);
    if (!found || stored != value) writeParam(key, value);
  }
  auto [url, urlFound] = readStringFromBolt("mqtt_url");
  if (!urlFound || url != t.MqttURL) writeParam("mqtt_url", t.MqttURL);
  auto [next, nextFound] = readInt64FromBolt("next_timeout_update");
  // An unchanged period leaves the current sleep alone; restarting it at each refresh would keep
  // pushing the next poll back.
  if (nextFound && next == t.NextTimeoutUpdate) return;
  writeParam("next_timeout_update", t.NextTimeoutUpdate);
  resetSleep(pollPeriod(t.NextTimeoutUpdate));
}

// A zero, negative or unconvertible period becomes pollRetry, so that such an answer does not make
// pollLoop send requests without a pause.
Duration TokenManager::pollPeriod(int64_t seconds) const {
  auto period = PlatformSeconds(seconds, timings_.second);
  return period && *period > Duration::zero() ? *period : timings_.pollRetry;
}

// Resumes polling for an agent registered earlier. A stored period is waited out first; with an
// AUID but no usable period the first poll goes out at once; with neither, getAUID starts the
// poller after registration.
void TokenManager::StartTimeoutPollingOnStart() {
  auto [next, found] = readInt64FromBolt("next_timeout_update");
  if (found && next > 0) {
    log_.Info().Msgf("Запуск опроса таймаутов с задержкой {}s (из хранилища)",
                     std::min(next, kPlatformSecondsLimit));
    startTimeoutUpdater(pollPeriod(next));
    return;
  }
  auto auid = readParam("auid");
  if (!auid) {
    log_.Info().Msg("Не найден next_timeout_update и auid, опрос таймаутов будет запущен после регистрации");
    return;
  }
  if (!auid->is_string() || auid->get<std::string>().empty()) {
    log_.Info().Msg("auid пуст, опрос таймаутов будет запущен после регистрации");
    return;
  }
  {
    // The poll below has no delay, so the AUID must be in place before the thread starts, even if
    // Init has not set it yet.
    MutexLock lock(idMu_);
    auid_ = auid->get<std::string>();
  }
  log_.Info().Msg("Запуск опроса таймаутов");
  startTimeoutUpdater(Duration::zero());
}

// Both registration and StartTimeoutPollingOnStart may call this; the first call starts the thread
// with its delay, and later ones have no effect.
void TokenManager::startTimeoutUpdater(Duration delay) {
  std::call_once(timeoutUpdaterOnce_, [&] {
    // A fault here would leave the agent running without ever learning new connection windows;
    // ending the process lets the service manager start it afresh.
    poller_ = std::jthread([this, delay] {
      RunGuarded(log_, /*fatal=*/true, [&] { pollLoop(pollStop_.get_token(), delay); });
    });
  });
}

// Replaces the rest of the poller's sleep with d; a negative d ends it at once. If the poller is
// not sleeping, the value stays and takes the place of its next sleep; of several, the last one
// counts.
void TokenManager::resetSleep(Duration d) {
  {
    MutexLock lock(sleepMu_);
    sleepReset_ = d < Duration::zero() ? Duration::zero() : d;
  }
  sleepCv_.notify_all();
}

// True when the time has run out, false when a stop was requested.
bool TokenManager::sleepWithContext(std::stop_token stop, Duration d) {
  UniqueLock lock(sleepMu_);
  auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    // Returns the predicate's value, so false means either a timeout or a stop; the stop is
    // therefore tested before the timeout.
    bool woke = sleepCv_.wait_until(
        lock, stop, until, [&]() ZEL_REQUIRES(sleepMu_) { return sleepReset_.has_value(); });
    if (stop.stop_requested()) return false;
    if (!woke) return true;
    // The new length counts from now, not from when the sleep began: a reset to 600 s, 1000 s into
    // a sleep, ends it at 1600 s. The value must then be cleared, or the predicate would stay true
    // and the loop would spin.
    until = std::chrono::steady_clock::now() + *sleepReset_;
    sleepReset_.reset();
  }
}

void TokenManager::pollLoop(std::stop_token stop, Duration delay) {
  if (!sleepWithContext(stop, delay)) return;
  while (true) {
    if (stop.stop_requested()) {
      log_.Info().Msg("Обновление таймаутов остановлено");
      return;
    }
    // Reads the AUID anew each time, so a change made by registration is picked up.
    auto answer = client_.GetTimeout(stop, AUID());
    if (!answer) {
      log_.Warn().Msgf("Ошибка запроса таймаутов: {}", answer.error().Text());
      // After a failure the stored values stay as they were and the retry pause replaces the
      // normal period.
      if (!sleepWithContext(stop, timings_.pollRetry)) return;
      continue;
    }
    noteContact();
    // The values held before the writes are kept in these variables, because the check for a first
    // window below depends on them.
    auto [next, nextFound] = readInt64FromBolt("next_connection");
    if (!nextFound || next != answer->NextConnection) writeParam("next_connection", answer->NextConnection);
    auto [ttl, ttlFound] = readInt64FromBolt("connection_ttl");
    if (!ttlFound || ttl != answer->ConnectionTTL) writeParam("connection_ttl", answer->ConnectionTTL);
    auto [upd, updFound] = readInt64FromBolt("next_timeout_update");
    if (!updFound || upd != answer->NextTimeoutUpdate)
      writeParam("next_timeout_update", answer->NextTimeoutUpdate);
    // Opens a window the first time usable timeouts arrive: a stored connection_ttl of 0 and an
    // answer of 300 and 900 raise the signal. If both stored values were already non-zero, a
    // changed answer is saved without a signal.
    bool wasUnset = !nextFound || next == 0 || !ttlFound || ttl == 0;
    if (wasUnset && answer->NextConnection > 0 && answer->ConnectionTTL > 0) {
      log_.Info().Msg("Установлен таймаут соединения");
      signals_.RaiseOpen();
    }
    // Uses the period from the answer itself, so it does not depend on the write above having
    // reached the store.
    if (!sleepWithContext(stop, pollPeriod(answer->NextTimeoutUpdate))) return;
  }
}

// The operator's status shows when the authorization service last answered.
void TokenManager::noteContact() {
  // Called after a successful registration, refresh or poll, so failed attempts do not move the
  // time. The nested braces build {"auth": {"last_contact_at": <Unix seconds>}}.
  bus::Publish(eb_, bus::kAgentStatusUpdate,
               Json{{"auth", {{"last_contact_at", Timestamp::Now().unix}}}});
}

}  // namespace zel::platform::auth
