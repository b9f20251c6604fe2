#include "platform/auth/token_manager.h"

#include <gtest/gtest.h>

#include <limits>

#include "fakes.h"

namespace zel::platform::auth {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeAuth;
using platform::testing::FakeParams;
using platform::testing::MakeToken;
using platform::testing::TokenExpiringIn;
using zel::testing::Eventually;

class TokenManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TokenManager> Make() {
    TokenManagerTimings t;
    t.registrationJitter = 1ms;
    t.refreshJitterBound = 1ms;
    t.second = 1ms;
    t.pollRetry = 5ms;
    return std::make_unique<TokenManager>(auth_, eb_, logger_.log, stop_.get_token(), t);
  }
  void TearDown() override { stop_.request_stop(); }

  zel::testing::CapturedLogger logger_;
  bus::EventBus eb_{logger_.log};
  FakeParams params_{eb_};
  FakeAuth auth_;
  std::stop_source stop_;
};

TEST_F(TokenManagerTest, FirstStartRegistersAndStoresTheIdentity) {
  auth_.registration = {"AUID-1", TokenExpiringIn(1h), 60, "mqtts://b:8883", 300, 50};
  auth_.timeouts = {{60, "", 300, 100000}};
  auto tm = Make();
  tm->StartTimeoutPollingOnStart();
  EXPECT_TRUE(logger_.lines->Has("Не найден next_timeout_update и auid") ||
              logger_.lines->Has("auid пуст"));
  ASSERT_TRUE(tm->Init());

  ASSERT_EQ(auth_.newRequests.size(), 1u);
  const auto& req = auth_.newRequests[0];
  EXPECT_TRUE(req.AUID.starts_with("temp_"));
  EXPECT_EQ(req.AUID.size(), 13u);
  EXPECT_EQ(req.Version, "0.2.2.0");
  EXPECT_EQ(req.Secret.size(), 22u);
  EXPECT_EQ(req.AgentSessionID, tm->SessionID());
  EXPECT_EQ(params_.Get("secret"), Json(req.Secret));
  EXPECT_EQ(params_.Get("auid"), Json("AUID-1"));
  EXPECT_EQ(params_.Get("next_connection"), Json(300));
  EXPECT_EQ(params_.Get("connection_ttl"), Json(60));
  EXPECT_EQ(params_.Get("next_timeout_update"), Json(50));
  EXPECT_EQ(params_.Get("mqtt_url"), Json("mqtts://b:8883"));
  EXPECT_EQ(tm->AUID(), "AUID-1");
  EXPECT_TRUE(tm->AppUID().starts_with("temp_"));
  EXPECT_TRUE(logger_.lines->Has("Запуск опроса таймаутов с задержкой 50ms"));
  // The poller follows after next_timeout_update and asks with the platform's AUID.
  ASSERT_TRUE(Eventually([&] { return auth_.Polls() >= 1; }));
  EXPECT_EQ(auth_.timeoutAuids[0], "AUID-1");
}

TEST_F(TokenManagerTest, RestartWithStoredIdentityDoesNotRegister) {
  params_.Set("auid", "AUID-7");
  params_.Set("token", TokenExpiringIn(1h));
  params_.Set("secret", "s");
  params_.Set("next_timeout_update", 5);
  params_.Set("appuid", "APP-1");
  auto tm = Make();
  tm->StartTimeoutPollingOnStart();
  EXPECT_TRUE(logger_.lines->Has("Запуск опроса таймаутов с задержкой 5s (из хранилища)"));
  ASSERT_TRUE(tm->Init());
  EXPECT_TRUE(auth_.newRequests.empty());
  EXPECT_EQ(tm->AUID(), "AUID-7");
  EXPECT_EQ(tm->AppUID(), "APP-1");
  auto token = tm->GetToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(auth_.Refreshes(), 0u);
}

TEST_F(TokenManagerTest, EveryInitWithoutStoredAppUidMakesANewTemporaryOne) {
  params_.Set("auid", "A");
  params_.Set("token", TokenExpiringIn(1h));
  auto tm = Make();
  ASSERT_TRUE(tm->Init());
  std::string first = tm->AppUID(), firstSession = tm->SessionID();
  ASSERT_TRUE(tm->Init());
  EXPECT_NE(tm->AppUID(), first);
  EXPECT_NE(tm->SessionID(), firstSession);
  EXPECT_EQ(tm->SessionID().size(), 8u);
}

TEST_F(TokenManagerTest, GetTokenRefreshesOnlyWhenNeeded) {
  struct Case {
    std::string name, token;
    bool refreshed;
  };
  const Case cases[] = {
      {"two minutes left", TokenExpiringIn(120s), false},
      {"five seconds left", TokenExpiringIn(5s), true},
      {"expired", TokenExpiringIn(-60s), true},
      {"no exp", MakeToken(Json{{"iat", 1}}), true},
      // Beyond the nanosecond clock's range (year 2262): far off, not wrapped into the past.
      {"exp 10^10", MakeToken(Json{{"exp", int64_t{10'000'000'000}}}), false},
      {"exp INT64_MAX", MakeToken(Json{{"exp", std::numeric_limits<int64_t>::max()}}), false},
      {"exp beyond 64 bits", MakeToken(Json{{"exp", 1e30}}), true},  // read as absent
      {"exp 0", MakeToken(Json{{"exp", 0}}), true},
      {"exp -1", MakeToken(Json{{"exp", -1}}), true},
  };
  for (const auto& c : cases) {
    params_.Set("auid", "A");
    params_.Set("token", c.token);
    auth_.refresh = {TokenExpiringIn(1h), 60, "u", 300, 50};
    auto tm = Make();
    ASSERT_TRUE(tm->Init()) << c.name;
    size_t before = auth_.Refreshes();
    auto token = tm->GetToken();
    ASSERT_TRUE(token) << c.name << ": " << token.error().Text();
    EXPECT_EQ(auth_.Refreshes() - before, c.refreshed ? 1u : 0u) << c.name;
    if (c.refreshed) {
      EXPECT_EQ(*token, auth_.refresh.Token) << c.name;
      EXPECT_EQ(params_.Get("token"), Json(auth_.refresh.Token)) << c.name;
      EXPECT_EQ(auth_.updateRequests.back().AUID, "A");
    }
  }
}

// A token from the platform lives "exp" - "iat" from its arrival, however far the device's wall
// clock is from the platform's: a clock ahead by more than a token's life must not make every
// call ask for a new one, nor a clock behind keep a token past its life.
TEST_F(TokenManagerTest, ANewTokenLivesItsLifeWhateverTheDeviceClockSays) {
  struct Case {
    std::string name;
    std::chrono::seconds platformAhead, life;
    size_t refreshesOverFourCalls;
  };
  const Case cases[] = {
      {"clocks agree", 0s, 1h, 1},
      {"device two hours ahead", -2h, 1h, 1},
      {"device two hours behind", 2h, 1h, 1},
      {"device a day ahead", -24h, 1h, 1},
      // A life under the ten seconds a token must have left: every call needs a new one.
      {"five-second tokens, device ahead", -2h, 5s, 4},
  };
  for (const auto& c : cases) {
    params_.Set("auid", "A");
    params_.Set("token", TokenExpiringIn(-60s));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch() + c.platformAhead)
                   .count();
    auth_.refresh = {MakeToken(Json{{"iat", now}, {"exp", now + c.life.count()}}), 60, "u", 300,
                     50};
    auto tm = Make();
    ASSERT_TRUE(tm->Init()) << c.name;
    size_t before = auth_.Refreshes();
    for (int i = 0; i < 4; ++i) {
      auto token = tm->GetToken();
      ASSERT_TRUE(token) << c.name << ": " << token.error().Text();
      EXPECT_EQ(*token, auth_.refresh.Token) << c.name;
    }
    EXPECT_EQ(auth_.Refreshes() - before, c.refreshesOverFourCalls) << c.name;
  }
}

TEST_F(TokenManagerTest, TokenErrors) {
  params_.Set("auid", "A");
  params_.Set("token", "not-a-jwt");
  auto tm = Make();
  ASSERT_TRUE(tm->Init());
  auto r = tm->GetToken();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ошибка проверки токена: ошибка парсинга JWT: "))
      << r.error().Text();
  EXPECT_EQ(auth_.Refreshes(), 0u);

  auto times = TokenManager::GetJWTTimeInfo(MakeToken(Json{{"exp", "soon"}}));
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error().Text(), "неверная структура claims");
  auto ok = TokenManager::GetJWTTimeInfo(MakeToken(Json{{"iat", 10}, {"exp", 20.5}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->issuedAt->unix, 10);
  EXPECT_EQ(ok->expiresAt->unix, 20);
  // Moments that no 64-bit count of seconds holds are absent, not misread.
  auto huge = TokenManager::GetJWTTimeInfo(
      MakeToken(Json{{"iat", std::numeric_limits<uint64_t>::max()}, {"exp", -1e300}}));
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->issuedAt);
  EXPECT_FALSE(huge->expiresAt);
}

// The platform's "next_timeout_update" in every form it may take; an overflowing product once
// made the poller ask again and again without a pause.
struct PeriodCase {
  std::string name;
  int64_t value;
  std::string delay;  // as logged, in test seconds of 1 ms; 7 ms is the fallback of 60 s
  bool pollsAgainSoon;
};
const PeriodCase kPeriodCases[] = {
    {"Zero", 0, "7ms", true},
    {"Negative", -1, "7ms", true},
    {"Five", 5, "5ms", true},
    {"TenToTheTen", 10'000'000'000, "8h45m36s", false},  // a year of test seconds
    {"Int64Max", std::numeric_limits<int64_t>::max(), "8h45m36s", false},
};

// A store, a bus and a platform of its own for each case of a table.
struct Platform {
  zel::testing::CapturedLogger logger;
  bus::EventBus eb{logger.log};
  FakeParams params{eb};
  FakeAuth auth;
  std::stop_source stop;
  std::unique_ptr<TokenManager> manager;
  explicit Platform(TokenManagerTimings t = {}) {
    t.registrationJitter = 1ms;
    t.refreshJitterBound = 1ms;
    t.second = 1ms;
    t.pollRetry = 7ms;
    manager = std::make_unique<TokenManager>(auth, eb, logger.log, stop.get_token(), t);
  }
  ~Platform() {
    stop.request_stop();
    manager.reset();
  }
};

TEST(TokenManagerPeriods, RegistrationStartsThePollerAfterAClampedDelay) {
  for (const auto& c : kPeriodCases) {
    Platform p;
    p.auth.registration = {"AUID-1", TokenExpiringIn(1h), 60, "u", 300, c.value};
    ASSERT_TRUE(p.manager->Init()) << c.name;
    EXPECT_TRUE(p.logger.lines->Has("Запуск опроса таймаутов с задержкой " + c.delay + "\""))
        << c.name;
  }
}

TEST(TokenManagerPeriods, AStoredPeriodIsClampedToo) {
  Platform p;
  p.params.Set("next_timeout_update", 1e10);
  p.manager->StartTimeoutPollingOnStart();
  EXPECT_TRUE(p.logger.lines->Has("Запуск опроса таймаутов с задержкой 31536000s (из хранилища)"));
  EXPECT_EQ(p.auth.Polls(), 0u);
}

TEST(TokenManagerPeriods, ThePollerNeverSpins) {
  for (const auto& c : kPeriodCases) {
    Platform p;
    p.params.Set("auid", "A");
    p.auth.timeouts = {{60, "", 300, c.value}};  // every poll gets this answer
    p.manager->StartTimeoutPollingOnStart();     // polls at once
    if (c.pollsAgainSoon) {
      EXPECT_TRUE(Eventually([&] { return p.auth.Polls() >= 3; })) << c.name;
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return p.params.Get("next_timeout_update") == Json(c.value); }))
        << c.name;
    // A spinning poller asks again within microseconds; give it ample room to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p.auth.Polls(), 1u) << c.name;
  }
}

TEST_F(TokenManagerTest, RegistrationFailureStoresNothing) {
  auth_.registrationError = "ошибка регистрации. Неожиданный ответ от сервера";
  auto tm = Make();
  auto st = tm->Init();
  ASSERT_FALSE(st);
  EXPECT_TRUE(logger_.lines->Has("Ошибка регистрации нового агента: ошибка регистрации. "
                                 "Неожиданный ответ от сервера"));
  EXPECT_TRUE(params_.Get("auid").is_null());
  EXPECT_TRUE(params_.Get("token").is_null());
  EXPECT_EQ(params_.Get("secret").get<std::string>().size(), 22u);
  ASSERT_FALSE(tm->Init());
  ASSERT_EQ(auth_.newRequests.size(), 2u);
  EXPECT_NE(auth_.newRequests[0].AUID, auth_.newRequests[1].AUID);
  EXPECT_EQ(auth_.newRequests[0].Secret, auth_.newRequests[1].Secret);  // made once
}

TEST_F(TokenManagerTest, ASecretTheStoreDidNotKeepIsNeverRegistered) {
  // The store loses every write of the secret, as with a full disk.
  auto lost = bus::SubscribeSync(eb_, bus::kAnyAppParamWrite, [&](const bus::Param& p) {
    if (p.Key == "secret") params_.Set("secret", "");
  });
  auth_.registration = {"AUID-1", TokenExpiringIn(1h), 60, "u", 300, 50};
  auto tm = Make();
  auto st = tm->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "не удалось сохранить секрет");
  EXPECT_TRUE(logger_.lines->Has("Ошибка сохранения секрета: не удалось сохранить секрет"));
  EXPECT_TRUE(auth_.newRequests.empty());
  EXPECT_EQ(params_.Get("auid"), Json());
}

TEST_F(TokenManagerTest, PollerSignalsTheFirstGrantOnly) {
  params_.Set("auid", "A");
  params_.Set("next_connection", 0);
  params_.Set("connection_ttl", 0);
  auth_.timeouts = {{60, "", 300, 1}, {60, "", 600, 1}, {60, "", 600, 100000}};
  auto tm = Make();
  tm->StartTimeoutPollingOnStart();
  EXPECT_TRUE(logger_.lines->Has("Запуск опроса таймаутов"));
  ASSERT_TRUE(Eventually([&] { return auth_.Polls() >= 3; }));
  EXPECT_EQ(params_.Get("next_connection"), Json(600));
  EXPECT_EQ(params_.Get("connection_ttl"), Json(60));
  EXPECT_EQ(logger_.lines->Count("Установлен таймаут соединения"), 1u);
  EXPECT_EQ(tm->Signals().Wait(stop_.get_token()), WindowSignals::Event::kOpen);
  EXPECT_FALSE(tm->Signals().OpenPending());
  // connection_ttl was written once: unchanged values are not written again.
  EXPECT_EQ(params_.Writes("connection_ttl"), 1);
}

TEST_F(TokenManagerTest, ChangedPollPeriodCutsTheSleepShort) {
  params_.Set("auid", "A");
  params_.Set("token", TokenExpiringIn(5s));
  params_.Set("next_timeout_update", 100000000);  // a day in test seconds
  auth_.timeouts = {{60, "", 300, 100000000}};
  auth_.refresh = {TokenExpiringIn(1h), 60, "u", 300, 1};
  auto tm = Make();
  tm->StartTimeoutPollingOnStart();
  ASSERT_TRUE(tm->Init());
  EXPECT_EQ(auth_.Polls(), 0u);
  ASSERT_TRUE(tm->GetToken());  // the refresh brings a new period of one test second
  // The poll follows at once and writes the platform's period back.
  ASSERT_TRUE(Eventually([&] { return params_.Get("next_timeout_update") == Json(100000000); }));
  EXPECT_EQ(auth_.Polls(), 1u);
}

TEST_F(TokenManagerTest, StopEndsThePoller) {
  params_.Set("auid", "A");
  auth_.timeouts = {};  // every poll fails and is retried
  auto tm = Make();
  tm->StartTimeoutPollingOnStart();
  ASSERT_TRUE(Eventually([&] { return auth_.Polls() >= 2; }));
  EXPECT_TRUE(logger_.lines->Has("Ошибка запроса таймаутов: no answer"));
  stop_.request_stop();
  tm.reset();  // joins the poller
  SUCCEED();
}

TEST(TokenManagerFaults, AFaultInThePollerEndsTheProcess) {
  struct FaultyAuth : FakeAuth {
    Result<TimeoutResponse> GetTimeout(std::stop_token, const std::string&) override {
      throw std::runtime_error("poll fault");
    }
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zel::testing::CapturedLogger logger;
        bus::EventBus eb{logger.log};
        FakeParams params{eb};
        params.Set("auid", "A");
        FaultyAuth auth;
        std::stop_source stop;
        TokenManager tm(auth, eb, logger.log, stop.get_token());
        tm.StartTimeoutPollingOnStart();  // polls at once
        Eventually([] { return false; });
        std::_Exit(0);  // the fault was swallowed
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zel::platform::auth

namespace zel::platform::auth {
namespace {

TEST(WindowSignals, StopWinsOverAPendingEvent) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "close");
    WindowSignals signals;
    open ? signals.RaiseOpen() : signals.RaiseClose();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(signals.Wait(stop.get_token()), WindowSignals::Event::kStopped);
    // Without the stop the event is still there.
    EXPECT_EQ(signals.Wait(std::stop_token{}),
              open ? WindowSignals::Event::kOpen : WindowSignals::Event::kClose);
  }
}

}  // namespace
}  // namespace zel::platform::auth
