/*
 * Runs the real PlatformClient against a fake parameter store, authorization service and MQTT
 * session, and checks how it opens and closes connection windows, retries and stops. A test sets
 * parameters and switches first, then calls Start, which builds the client and returns while the
 * work goes on in the background. Results are read from the log and from the fakes' counters,
 * mostly by waiting for them. One platform second is shrunk to 1 ms, so a length of 40 shows up in
 * the log as 40ms.
 */
#include "platform/platform_client.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeAuth;
using testing::FakeParams;
using testing::FakeSession;
using testing::TokenExpiringIn;
using zel::testing::Eventually;

// Runs from Start until its window is stopped, like the listener and the sender; counts how many
// runs are under way at once.
class CountingWorker : public IWindowWorker {
 public:
  void Start(std::stop_token window) override {
    ++starts;
    // The highest number of overlapping runs is kept: if a new window started its run before the
    // old one had ended, running would reach 2 and stay recorded here.
    maxRunning = std::max(maxRunning.load(), ++running);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request on the window's token ends the wait.
    // Stop() merely counts and would not end the run.
    cv.wait(lock, window, [] { return false; });
    --running;
  }
  void Stop() override { ++stops; }
  std::atomic<int> starts{0}, stops{0}, running{0}, maxRunning{0};
};

class PlatformClientTest : public ::testing::Test {
 protected:
  // Stores a full identity with a token good for an hour, so a test that needs registration has to
  // clear it first.
  void SetUp() override {
    auth_ = std::make_shared<FakeAuth>();
    params_.Set("auid", "AUID-1");
    params_.Set("token", TokenExpiringIn(1h));
    params_.Set("secret", "s");
  }
  void Start(PlatformClientTimings t = {}) {
    t.retryDelay = [](int) { return 1ms; };
    t.connectFailurePause = 1ms;
    t.second = 1ms;
    t.tokens.registrationJitter = 1ms;
    t.tokens.refreshJitterBound = 1ms;
    t.tokens.second = 1ms;
    // FakeAuth fails a poll while its queue is empty; an hour, not shrunk, is longer than any test
    // here runs.
    t.tokens.pollRetry = 1h;
    client_ = std::make_unique<PlatformClient>(
        stop_.get_token(), eb_, wg_, auth_, logger_.log,
        [this](const SessionParams& p) {
          // The switches are copied into the session before it is handed over, so they hold from
          // its first Connect. Changing them after the session exists has no effect on it.
          params = p;
          auto s = std::make_unique<FakeSession>();
          s->failConnects = failConnects_;
          s->holdUntilStop = holdConnect_;
          s->recordFails = recordFails_;
          // Borrowed: the client gets the ownership, so the pointer must not be used after
          // client_.reset().
          session_ = s.get();
          return s;
        },
        [this](mqtt::ISession&, auth::TokenManager&) {
          WindowWorkers w;
          auto l = std::make_unique<CountingWorker>();
          listener_ = l.get();
          w.listener = std::move(l);
          return w;
        },
        t);
    client_->InitWithRetry("mqtts://broker:8883");
  }
  // The order matters: ask for the stop, wait until the background work has left the group, and
  // only then destroy the client that work uses.
  void TearDown() override {
    stop_.request_stop();
    EXPECT_TRUE(wg_.WaitFor(20s));
    client_.reset();
  }
  bool Logged(std::string_view text) {
    return Eventually([&] { return logger_.lines->Has(text); });
  }

  zel::testing::CapturedLogger logger_;
  // The bus takes the logger and params_ takes the bus, so these members have to stay in this
  // order; destruction runs the other way round.
  bus::EventBus eb_{logger_.log};
  FakeParams params_{eb_};
  std::shared_ptr<FakeAuth> auth_;
  WaitGroup wg_;
  std::stop_source stop_;
  std::unique_ptr<PlatformClient> client_;
  SessionParams params;
  FakeSession* session_ = nullptr;
  CountingWorker* listener_ = nullptr;
  int failConnects_ = 0;
  bool holdConnect_ = false;
  bool recordFails_ = false;
};

TEST_F(PlatformClientTest, WindowsOpenAndCloseOnThePlatformsLengths) {
  params_.Set("verified", true);
  params_.Set("connection_ttl", 40);
  params_.Set("next_connection", 60);
  params_.Set("mqtt_url", "mqtts://other:1");
  Start();
  // Three connects mean that two windows have already closed, hence at least two disconnects
  // below.
  ASSERT_TRUE(Eventually([&] { return session_ && session_->connects >= 3; }));
  EXPECT_GE(session_->disconnects.load(), 2);
  EXPECT_EQ(params.address, "mqtts://broker:8883");  // the session keeps the configured broker
  EXPECT_EQ(params.auid, "AUID-1");
  EXPECT_TRUE(params.verified);
  // Ten real seconds: the shrunk unit does not apply to this value.
  EXPECT_EQ(params.connectJitter, 10s);
  EXPECT_TRUE(logger_.lines->Has(
      "Обновлены параметры подключения: NextConnection=60ms, ConnectionTTL=40ms, "
      "MqttURL=mqtts://other:1,"));
  EXPECT_TRUE(logger_.lines->Has("Пауза перед разрывом подключением к MQTT: 40ms"));
  EXPECT_TRUE(logger_.lines->Has("Пауза перед очередным подключением к MQTT: 60ms"));
  EXPECT_TRUE(logger_.lines->Has("Завершение паузы, начинаем работу"));
  ASSERT_TRUE(Eventually([&] { return listener_ && listener_->starts >= 2; }));
  EXPECT_EQ(listener_->maxRunning, 1);  // one window's run at a time
  EXPECT_GE(listener_->stops, 1);
}

// The session's identifier is listed once, before its first connect; the sessions of earlier
// starts are collected in every window. A store that cannot list it keeps nobody off the
// platform.
TEST_F(PlatformClientTest, TheSessionIsListedBeforeItsFirstConnectAndCollectedInEveryWindow) {
  // The good round has to come first. Both rounds share one log, so after a failing round the line
  // about the failed record would still be found.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the record fails" : "recorded");
    recordFails_ = fails;
    params_.Set("connection_ttl", 40);
    params_.Set("next_connection", 60);
    // Otherwise the wait below could look at the previous round's session, which went away with
    // its client.
    session_ = nullptr;
    Start();
    ASSERT_TRUE(Eventually([&] {
      return session_ && session_->connects >= 3 && session_->collector.starts >= 3;
    }));
    // FakeSession counts a call before it fails, so one record is expected in both rounds: a
    // failure is not tried again.
    EXPECT_EQ(session_->records, 1);
    EXPECT_EQ(session_->recordsBeforeConnect, 1);
    EXPECT_GE(session_->collector.stops, 2);  // every window's end tells it
    EXPECT_EQ(logger_.lines->Has("Не удалось внести сессию MQTT в список до подключения"), fails);
    // The next round is another start of the service.
    stop_.request_stop();
    ASSERT_TRUE(wg_.WaitFor(20s));
    client_.reset();
    // A stop source cannot be rearmed once stopped, so the next Start needs a new one to take its
    // token from.
    stop_ = std::stop_source();
  }
}

// Neither length is set, so no closing pause may begin and only the service's stop ends the
// window.
TEST_F(PlatformClientTest, WindowWithoutLengthsStaysOpen) {
  Start();
  ASSERT_TRUE(Logged("Работа с очередью запущена"));
  EXPECT_EQ(session_->connects.load(), 1);
  EXPECT_FALSE(params.verified);
  EXPECT_FALSE(logger_.lines->Has("Пауза перед разрывом"));
  stop_.request_stop();
  ASSERT_TRUE(Logged("Остановка циклического режима работы (контекст завершён)"));
}

// Platform-given lengths beyond a year are held to a year (of the shrunk unit here): the window
// stays open instead of closing and reopening in a spin.
TEST_F(PlatformClientTest, HugeOrInvalidWindowLengths) {
  struct Case {
    std::string name;
    Json ttl;
    std::string line;
  };
  // A year is 365 * 24 * 3600 = 31536000 units; at 1 ms each that is 31536 s, or 8h45m36s. Both
  // large values are cut to it, while the negative one becomes zero and, like a missing length,
  // leaves the window open.
  const Case cases[] = {
      {"ten billion seconds", 1e10, "ConnectionTTL=8h45m36s"},
      {"largest integer", std::numeric_limits<int64_t>::max(), "ConnectionTTL=8h45m36s"},
      {"negative", -1, "ConnectionTTL=0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two rows expect the same line in a shared log, so only lines added since this
    // point count.
    const size_t from = logger_.lines->Lines().size();
    auto loggedSince = [&](std::string_view text) {
      auto lines = logger_.lines->Lines();
      return std::any_of(lines.begin() + from, lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    params_.Set("connection_ttl", c.ttl);
    // With a pause of just 1 ms, a window that closed by mistake would soon reconnect and raise
    // connects above 1.
    params_.Set("next_connection", 1);
    Start();
    ASSERT_TRUE(Eventually([&] { return loggedSince("Работа с очередью запущена"); }));
    EXPECT_TRUE(loggedSince(c.line));
    EXPECT_EQ(session_->connects.load(), 1);
    stop_.request_stop();
    EXPECT_TRUE(wg_.WaitFor(20s));
    client_.reset();
    stop_ = std::stop_source();
  }
}

TEST_F(PlatformClientTest, FailedConnectionIsTriedAgain) {
  // The count belongs to the session, so success on the third try also shows that one session is
  // kept: a new one for each try would start again at 2. Only successful connects are counted,
  // hence the 1 below.
  failConnects_ = 2;
  Start();
  ASSERT_TRUE(Logged("Работа с очередью запущена"));
  EXPECT_EQ(logger_.lines->Count("Ошибка первоначального подключения к облаку: connection refused"), 2u);
  EXPECT_EQ(session_->connects.load(), 1);
}

// The service stopping while the broker has not answered yet is a clean stop: no error line.
TEST_F(PlatformClientTest, AStopDuringTheConnectIsNoError) {
  holdConnect_ = true;
  Start();
  ASSERT_TRUE(Logged("Запуск активной работы MQTT клиента"));
  stop_.request_stop();
  EXPECT_TRUE(wg_.WaitFor(20s));
  EXPECT_TRUE(logger_.lines->Has("Подключение к облаку прервано остановкой сервиса"));
  EXPECT_FALSE(logger_.lines->Has("Ошибка первоначального подключения к облаку"));
  // Looks for the level field in the raw log lines, so an error from any part of the client fails
  // the test.
  EXPECT_FALSE(logger_.lines->Has("\"level\":\"error\""));
}

TEST_F(PlatformClientTest, InitialisationIsRetriedUntilTheIdentityIsThere) {
  params_.Set("auid", "");
  params_.Set("token", "");
  auth_->registrationError = "ошибка регистрации. Неожиданный ответ от сервера";
  Start();
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Count("Ошибка инициализации менеджера токенов: ошибка регистрации") >= 3;
  }));
  // The session factory must not be called before there is an identity to give it.
  EXPECT_EQ(session_, nullptr);
  {
    // The client calls the fake from its own thread. Changing both fields under one lock keeps a
    // registration from seeing the error gone but the answer not yet filled in.
    std::lock_guard lock(auth_->mu_);
    auth_->registrationError.reset();
    auth_->registration = {"AUID-2", TokenExpiringIn(1h), 0, "", 0, 0};
  }
  ASSERT_TRUE(Logged("MQTT клиент создан, начинаем циклический режим работы"));
  EXPECT_EQ(params.auid, "AUID-2");
}

TEST_F(PlatformClientTest, StopDuringAPauseEndsEverything) {
  params_.Set("connection_ttl", 1);
  // The window closes after 1 ms and the pause then lasts 3600000 * 1 ms, so the 20-second wait
  // below succeeds only if the stop interrupts the pause.
  params_.Set("next_connection", 3600000);  // an hour in test seconds
  Start();
  ASSERT_TRUE(Logged("Пауза перед очередным подключением к MQTT"));
  stop_.request_stop();
  ASSERT_TRUE(wg_.WaitFor(20s));
  // Once from the pause timer, once from the loop.
  EXPECT_TRUE(Eventually([&] {
    return logger_.lines->Count("Остановка циклического режима работы (контекст завершён)") == 2;
  }));
  EXPECT_TRUE(logger_.lines->Has("Группа ожидания: освобождаем клиент от взаимодействия с облачной платформой"));
}

}  // namespace
}  // namespace zel::platform
