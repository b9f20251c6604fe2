// Registration, verification and notices against a real broker, with the platform's answers
// sent by the test.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "fixture.h"
#include "foundation/retry.h"
#include "foundation/timestamp.h"

namespace zel::platform::listener::testing {
namespace {

// Plays the platform against a listener on a real broker: each test waits for a request on one of
// the outgoing topics, sends back a JSON answer, then checks what the listener stored, logged and
// sent next. Tests first set the agent's identity, then build the listener, then open a window;
// timings are changed before the listener is built. An agent without a permanent id goes through
// registration, statistics, verification, a session rebuild and a report, while applications enter
// through bus calls that block until their answer comes. Many waits match parts of Russian log
// lines, so rewording those lines breaks tests here.
Json RegAnswer(const std::string& temp, const std::string& id, const std::string& error = "") {
  Json r{{"temporary_id", temp}};
  if (!id.empty()) r["id"] = id;
  if (!error.empty()) r["error"] = error;
  return Json{{"result", Json::array({r})}};
}

// Success has no field of its own: an entry without "error" means verified. VerifyAnswer("APP-1")
// gives {"result":[{"application":"APP-1"}]}. The answer names the application under
// "application", while the request names it under "id".
Json VerifyAnswer(const std::string& app, const std::string& error = "") {
  Json r{{"application", app}};
  if (!error.empty()) r["error"] = error;
  return Json{{"result", Json::array({r})}};
}

// Walks one agent through its whole first start, then opens a second window to see what changes
// once the id is permanent and verified. The steps depend on each other, so each wait is an
// ASSERT: later checks index into messages that must have arrived.
TEST_F(ListenerTest, FreshAgentRegistersReportsVerifiesRebuildsWithTheWillAndAnnouncesItself) {
  // With no permanent id stored, the token manager makes up a temporary one. It differs from run
  // to run, so the test reads it back and splices it into the expected payloads.
  Identity("", false);
  const std::string temp = tm_->AppUID();
  ASSERT_TRUE(temp.starts_with("temp_"));
  MakeListener();
  StartWindow();
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has(
        "AppUID агента - временный, уведомления об инициализации не отправляются");
  }));

  ASSERT_TRUE(platform_.WaitFor(kOutRegister, 1));
  // Compared as text, not as parsed JSON, so an added field or a changed key order fails here too.
  EXPECT_EQ(platform_.On(kOutRegister)[0].payload,
            R"({"params":{"applications":[{"temporary_id":")" + temp +
                R"(","name":"ZO Zavir","vendor":"РАВО","version":"0.2.2.0"}]}})");
  EXPECT_EQ(platform_.On(kOutRegister)[0].qos, 2);
  platform_.SendToAgent(kAuid, kInRegister, RegAnswer(temp, "APP-1").dump());

  ASSERT_TRUE(platform_.WaitFor(kOutVerify, 1));
  // The reports carrying the permanent id were acknowledged before verification was asked for.
  EXPECT_EQ(peers_.Statistics(), std::vector<std::string>{"APP-1"});
  // The permanent id has to replace the temporary one both in the running token manager and in the
  // stored parameters; otherwise a restart would register the agent again.
  EXPECT_EQ(tm_->AppUID(), "APP-1");
  EXPECT_EQ(params_.Get("appuid"), Json("APP-1"));
  EXPECT_EQ(platform_.On(kOutVerify)[0].payload,
            R"({"params":{"applications":[{"id":"APP-1","secret":"A1"}]}})");
  EXPECT_EQ(platform_.On(kOutVerify)[0].qos, 2);
  // The broker's log accumulates, so finding no will before verification is what lets the later
  // search prove that the rebuild brought it.
  EXPECT_EQ(broker_.Log().find("Will message specified"), std::string::npos);

  platform_.SendToAgent(kAuid, kInVerify, VerifyAnswer("APP-1").dump());
  // The checks below read the flag and the broker's log without waiting. They rely on the report
  // leaving after the flag is stored and the session rebuilt.
  ASSERT_TRUE(platform_.WaitFor(kOutReport, 1));
  EXPECT_EQ(params_.Get("verified"), Json(true));
  // The session was rebuilt with the connection-break will.
  const auto brokerLog = broker_.Log();
  // The broker prints the will's size, retain flag and QoS: an empty message, not retained, at QoS
  // 2.
  EXPECT_NE(brokerLog.find("Will message specified (0 bytes) (r0, q2)."), std::string::npos);
  EXPECT_NE(brokerLog.find("external/svc:plt.update/agent:A1/connection_break"), std::string::npos);
  auto report = platform_.JsonOn(kOutReport)[0];
  EXPECT_EQ(
      report["application"],
      Json(
          {{"appuid", "APP-1"}, {"name", "ZO Zavir"}, {"vendor", "РАВО"}, {"version", "0.2.2.0"}}));
  EXPECT_EQ(report["status"], "done");
  EXPECT_EQ(report["operation"], "config_export");
  // Requests are still heard on the rebuilt session.
  ASSERT_TRUE(ExportRoundTrip("after-verification"));

  // The next window announces the agent and its connected applications; no second report.
  peers_.SetConnected(
      {bus::BusinessApp{.AppUID = "APP-7", .AppName = "Касса", .Verify = true, .Version = "3.1"}});
  StopWindow();
  StartWindow();
  // The first window sent no notice because the id was temporary when it opened, so the count to
  // wait for is one, not two.
  ASSERT_TRUE(platform_.WaitFor(kOutConnInit, 1));
  auto notice = platform_.JsonOn(kOutConnInit)[0];
  const auto& apps = notice["params"]["applications"];
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["appuid"], "APP-1");
  EXPECT_EQ(apps[0]["name"], "ZO Zavir");
  EXPECT_EQ(apps[1]["appuid"], "APP-7");
  EXPECT_EQ(apps[1]["name"], "Касса");
  EXPECT_EQ(apps[1]["version"], "3.1");
  // APP-7 was given to the listener without a vendor, so the vendor and platform seen here are
  // filled in by the listener for the agent and applications alike.
  for (const auto& a : apps) {
    EXPECT_EQ(a["vendor"], "РАВО");
    EXPECT_EQ(a["device_platform"], "desktop");
    EXPECT_FALSE(a.contains("device_model"));
  }
  EXPECT_EQ(notice["params"]["agent"]["version"], "0.2.2.0");
  EXPECT_EQ(notice["params"]["device"]["timezone"], GetLocalTimezone());
  EXPECT_EQ(notice["external_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(platform_.On(kOutConnInit)[0].qos, 2);
  EXPECT_EQ(platform_.On(kOutReport)[0].qos, 1);
  // Two windows have opened by now but the report was requested once; the log line below shows the
  // second window reached that step and skipped it.
  EXPECT_EQ(peers_.reportRequests.load(), 1);
  EXPECT_TRUE(log_.lines->Has("Стартовый отчет уже был отправлен, пропускаем дублирование"));
  EXPECT_EQ(platform_.On(kOutRegister).size(), 1u);
}

// Leaves registration unanswered to watch the repetition, then answers it and shows that the guard
// against duplicates is released with it.
TEST_F(ListenerTest, UnansweredRequestsAreRepeatedAtGrowingDelaysUntilAnswered) {
  // Shared with the listener's retry task, which may ask for one more delay after the test body.
  struct Attempts {
    std::mutex mu;
    std::vector<int> seen;
  };
  // The callback holds its own copy of the pointer, so the counters outlive the test body. The two
  // references below are just shorthand for use inside it, under the lock.
  auto shared = std::make_shared<Attempts>();
  std::mutex& mu = shared->mu;
  std::vector<int>& attempts = shared->seen;
  // Records which attempt asks for a delay and shortens the real delay a hundredfold: attempt 0
  // waits 5 s / 100 = 50 ms. The growth stays the real one while four requests fit in about a
  // second.
  timings_.retryDelay = [shared](int n) {
    std::lock_guard lock(shared->mu);
    shared->seen.push_back(n);
    return Duration(RetryTimeout(n) / 100);  // 50ms, 186ms, 695ms, ...
  };
  Identity("", false);
  const std::string temp = tm_->AppUID();
  MakeListener();
  StartWindow();
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, 4));
  // Four requests mean three waits have run out between them. The fourth may have run out as well
  // by the time the log is read, hence "at least".
  EXPECT_GE(log_.lines->Count("таймаут ожидания ответа в app.cloudReg.registerRetry.request"), 3u);
  // The delay after the fourth request may be asked for a moment after the request is seen.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return attempts.size() >= 4;
  }));
  {
    std::lock_guard lock(mu);
    // Attempts are numbered from zero and without gaps. Just the first four are checked, since the
    // repetition is still going and may add more.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempts[i], i);
  }
  // Every attempt is the same request.
  for (const auto& m : platform_.On(kOutRegister))
    EXPECT_EQ(m.payload, platform_.On(kOutRegister)[0].payload);

  // While it runs, a second request for the same application is not started.
  bus::Publish(eb_, bus::kAppCloudRegRegisterRetryRequest,
               bus::BusinessApp{.ID = temp, .AppName = "ZO Zavir", .Version = "0.2.2.0"});
  // The guard's key is the request topic, a colon and the application's id, so another
  // application's request would not be held back by this one.
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has(
        "Запрос app.cloudReg.registerRetry.request для приложения "
        "app.cloudReg.registerRetry.request:" +
        temp + " уже выполняется, пропускаем дублирующий запрос");
  }));

  platform_.SendToAgent(kAuid, kInRegister, RegAnswer(temp, "APP-1").dump());
  ASSERT_TRUE(platform_.WaitFor(kOutVerify, 1));
  // Answered: the repetition has ended, so the same request is no longer a duplicate.
  const size_t duplicates = log_.lines->Count("уже выполняется");
  bus::Publish(eb_, bus::kAppCloudRegRegisterRetryRequest,
               bus::BusinessApp{.ID = temp, .AppName = "ZO Zavir", .Version = "0.2.2.0"});
  // This count may or may not already include the request just published. One more arrives in both
  // cases, because a request left unanswered is repeated.
  const size_t sent = platform_.On(kOutRegister).size();
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, sent + 1));
  EXPECT_EQ(log_.lines->Count("уже выполняется"), duplicates);
}

// One way for the platform to refuse the agent. The temporary id is not known when the cases are
// built, so the texts carry the placeholder TEMP, which the test replaces at run time.
struct RefusalCase {
  std::string name;
  bool registered;           // the agent already has a permanent id
  std::string refusal;       // the platform's first answer (TEMP: the temporary id)
  std::string expectedLine;  // TEMP likewise
  // Found by gtest through argument lookup; failure output then shows the case's name in place of
  // a dump of the object's bytes.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusalTest : public ListenerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Whichever step is refused, the agent clears its verified flag, pauses and repeats that step, and
// a good answer then takes it through to the report.
TEST_P(RefusalTest, ARefusedAgentStartsOverAfterThePauseAndThenSucceeds) {
  const auto& c = GetParam();
  Identity(c.registered ? "APP-1" : "", false);
  const std::string temp = tm_->AppUID();
  // Starts each search from the beginning of the text, so it ends only if the id put in does not
  // itself contain TEMP. In the registered case the id is APP-1 and the texts hold no placeholder.
  auto sub = [&](std::string s) {
    for (auto p = s.find("TEMP"); p != std::string::npos; p = s.find("TEMP")) s.replace(p, 4, temp);
    return s;
  };
  MakeListener();
  StartWindow();
  // A registered agent skips registration, so its first request, and the one repeated after the
  // pause, is verification.
  const std::string& first = c.registered ? kOutVerify : kOutRegister;
  ASSERT_TRUE(platform_.WaitFor(first, 1));
  // An unverified agent does not read as verified before the refusal either, so the value alone
  // cannot show a reset. The number of writes taken here can.
  const int verifiedWrites = params_.Writes("verified");
  platform_.SendToAgent(kAuid, c.registered ? kInVerify : kInRegister, sub(c.refusal));

  ASSERT_TRUE(Eventually([&] { return log_.lines->Has(sub(c.expectedLine)); }));
  // After the pause it asks again, from the start.
  ASSERT_TRUE(platform_.WaitFor(first, 2));
  EXPECT_TRUE(log_.lines->Has("Флаг стартового отчета сброшен"));
  EXPECT_GT(params_.Writes("verified"), verifiedWrites);
  EXPECT_EQ(params_.Get("verified"), Json(false));
  EXPECT_EQ(tm_->AppUID(), temp);  // a refused registration keeps the temporary id
  // A refused registration has to be answered well before verification is asked for. In the
  // registered case the repeated request already is the verification.
  if (!c.registered) {
    platform_.SendToAgent(kAuid, kInRegister, RegAnswer(temp, "APP-1").dump());
    ASSERT_TRUE(platform_.WaitFor(kOutVerify, 1));
  }
  platform_.SendToAgent(kAuid, kInVerify, VerifyAnswer("APP-1").dump());
  ASSERT_TRUE(platform_.WaitFor(kOutReport, 1));
  EXPECT_EQ(params_.Get("verified"), Json(true));
  EXPECT_EQ(tm_->AppUID(), "APP-1");
}

// The second case holds neither an error nor an id: a reply that grants nothing counts as a
// refusal. The last argument names the tests after the cases, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"RegistrationRefused", false,
                    R"({"result":[{"temporary_id":"TEMP","error":"запрещено"}]})",
                    "Ошибка регистрации приложения TEMP: запрещено"},
        RefusalCase{"RegistrationWithoutAnId", false, R"({"result":[{"temporary_id":"TEMP"}]})",
                    "Ошибка регистрации приложения TEMP: платформа не выдала постоянный "
                    "идентификатор"},
        RefusalCase{"VerificationRefused", true,
                    R"({"result":[{"application":"APP-1","error":"неверный секрет"}]})",
                    "Ошибка верификации приложения APP-1: неверный секрет"}),
    [](const auto& info) { return info.param.name; });

// Not registered: both the registration and the verification answers are sent twice. Registered:
// the test begins at verification and doubles that answer alone.
struct DuplicateCase {
  std::string name;
  bool registered;
  friend void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }
};

class DuplicateTest : public ListenerTest, public ::testing::WithParamInterface<DuplicateCase> {};

// The platform answering twice, or replaying an old answer, changes nothing more: one
// statistics round, one verification, one rebuild of the session, one report.
TEST_P(DuplicateTest, ADuplicateAnswerAboutTheAgentIsDropped) {
  const bool registered = GetParam().registered;
  Identity(registered ? "APP-1" : "", false);
  const std::string temp = tm_->AppUID();
  MakeListener();
  StartWindow();
  if (!registered) {
    ASSERT_TRUE(platform_.WaitFor(kOutRegister, 1));
    // The first copy settles the waiting request; the second finds none waiting and must not start
    // another statistics round or verification.
    for (int i = 0; i < 2; ++i)
      platform_.SendToAgent(kAuid, kInRegister, RegAnswer(temp, "APP-1").dump());
  }
  ASSERT_TRUE(platform_.WaitFor(kOutVerify, 1));
  for (int i = 0; i < 2; ++i) platform_.SendToAgent(kAuid, kInVerify, VerifyAnswer("APP-1").dump());
  ASSERT_TRUE(platform_.WaitFor(kOutReport, 1));
  // A completed export shows that the rebuilt session is listening, so the replay that follows is
  // not lost as a message sent during the rebuild could be.
  ASSERT_TRUE(ExportRoundTrip("settled"));
  // A replay long after.
  platform_.SendToAgent(kAuid, kInVerify, VerifyAnswer("APP-1").dump());
  ASSERT_TRUE(ExportRoundTrip("replayed"));

  // The duplicate of the verification answer may be lost with the session it arrived on (it is
  // rebuilt at once); the duplicate registration answer and the replay are not.
  EXPECT_GE(log_.lines->Count("без ожидающего запроса (повтор или дубликат)"),
            registered ? 1u : 2u);
  EXPECT_EQ(log_.lines->Count("Верификация успешна: включаем LWT и перезапускаем MQTT-клиент"), 1u);
  // The broker logs a will for each connection that carries one, so counting the lines counts the
  // rebuilds after verification. Searching on from p + 1 steps past the match just counted.
  size_t wills = 0;
  const auto brokerLog = broker_.Log();
  for (auto p = brokerLog.find("Will message specified"); p != std::string::npos;
       p = brokerLog.find("Will message specified", p + 1))
    ++wills;
  EXPECT_EQ(wills, 1u);
  EXPECT_EQ(platform_.On(kOutVerify).size(), 1u);
  EXPECT_EQ(platform_.On(kOutReport).size(), 1u);
  // Statistics are sent when the agent receives a permanent id. An agent that already had one
  // sends none: 1 round for the first case, 0 for the second.
  EXPECT_EQ(peers_.Statistics().size(), registered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Duplicates, DuplicateTest,
                         ::testing::Values(DuplicateCase{"Registration", false},
                                           DuplicateCase{"Verification", true}),
                         [](const auto& info) { return info.param.name; });

// The acknowledgement is waited for but not required: once the wait runs out, the listener logs it
// and asks for verification regardless.
TEST_F(ListenerTest, VerificationGoesOnWhenTheStatisticsAreNotAcknowledged) {
  peers_.ackStatistics = false;
  timings_.statisticsAckTimeout = 100ms;
  Identity("", false);
  const std::string temp = tm_->AppUID();
  MakeListener();
  StartWindow();
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, 1));
  platform_.SendToAgent(kAuid, kInRegister, RegAnswer(temp, "APP-1").dump());
  ASSERT_TRUE(platform_.WaitFor(kOutVerify, 1));
  // The line prints the configured timeout, so this text has to change together with the value set
  // above.
  EXPECT_TRUE(log_.lines->Has("Не дождались подтверждения отправки статистики за 100ms: "));
  EXPECT_TRUE(log_.lines->Has(". Продолжаем верификацию."));
}

// Applications ask through the bus and wait there; each gets the answer about itself, however
// the platform orders its answers.
TEST_F(ListenerTest, OverlappingApplicationRegistrationsEachGetTheirOwnAnswer) {
  // A verified agent sends no registration of its own, so the requests counted on the topic are
  // those of the applications.
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  constexpr int kApps = 16;
  std::vector<std::future<Result<bus::BusinessApp>>> calls;
  // The bus call blocks, so each caller needs its own thread. The id is captured by value because
  // the argument may be a temporary that is gone before the thread reads it.
  auto call = [&](const std::string& temp) {
    return std::async(std::launch::async, [this, temp] {
      return bus::CallWithResponse(
          eb_, bus::kAppCloudRegRegisterRequest, bus::kCloudRegAppRegisterResponse,
          [&](std::string) {
            return bus::BusinessApp{.ID = temp, .AppName = "app", .Version = "1"};
          },
          20s);
    });
  };
  for (int i = 0; i < kApps; ++i) calls.push_back(call("tmp-" + std::to_string(i)));
  // Two callers for one application both hear the answer.
  calls.push_back(call("tmp-0"));
  // All 17 requests (16 ids plus the second caller for tmp-0) are out before the first answer, so
  // the calls really overlap.
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, kApps + 1));
  // Answers go out last to first, with odd numbers refused: tmp-15 gets an error, tmp-14 gets
  // P-14. One answer is sent for tmp-0 although two callers wait for it.
  for (int i = kApps - 1; i >= 0; --i) {
    const std::string n = std::to_string(i);
    platform_.SendToAgent(
        kAuid, kInRegister,
        (i % 2 ? RegAnswer("tmp-" + n, "", "отказано") : RegAnswer("tmp-" + n, "P-" + n)).dump());
  }
  for (int i = 0; i <= kApps; ++i) {
    // Index 16 is the second caller for tmp-0, so it expects the same answer as index 0.
    const int n = i == kApps ? 0 : i;
    auto got = calls[i].get();
    // A refusal is still an answer: the call succeeds, and the empty AppUID is what tells the
    // caller it was refused.
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().Text();
    EXPECT_EQ(got->ID, "tmp-" + std::to_string(n));
    EXPECT_EQ(got->AppUID, n % 2 ? "" : "P-" + std::to_string(n));
  }
  EXPECT_TRUE(log_.lines->Has("Ошибка регистрации приложения tmp-1: отказано"));
}

// The same overlap for verification, where the outcome is carried by the Verify flag: V-2 comes
// back true, V-3 false, and neither call fails.
TEST_F(ListenerTest, OverlappingApplicationVerificationsEachGetTheirOwnAnswer) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  constexpr int kApps = 16;
  auto call = [&](const std::string& app) {
    return std::async(std::launch::async, [this, app] {
      return bus::CallWithResponse(
          eb_, bus::kAppCloudVerifyRequest, bus::kCloudAppVerifyResponse,
          [&](std::string) { return bus::BusinessApp{.AppUID = app, .Secret = "s-" + app}; }, 20s);
    });
  };
  std::vector<std::future<Result<bus::BusinessApp>>> calls;
  for (int i = 0; i < kApps; ++i) calls.push_back(call("V-" + std::to_string(i)));
  ASSERT_TRUE(platform_.WaitFor(kOutVerify, kApps));
  // Requests may leave in a different order from the calls, so each secret is checked against the
  // id in its own message.
  for (const auto& j : platform_.JsonOn(kOutVerify)) {
    const auto& a = j["params"]["applications"][0];
    EXPECT_EQ(a["secret"], "s-" + a["id"].get<std::string>());
  }
  for (int i = kApps - 1; i >= 0; --i) {
    const std::string app = "V-" + std::to_string(i);
    platform_.SendToAgent(
        kAuid, kInVerify,
        (i % 2 ? VerifyAnswer(app, "неверный секрет") : VerifyAnswer(app)).dump());
  }
  for (int i = 0; i < kApps; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().Text();
    EXPECT_EQ(got->AppUID, "V-" + std::to_string(i));
    EXPECT_EQ(got->Verify, i % 2 == 0) << i;
  }
}

// An answer that names no application refuses every verification waiting at that moment.
TEST_F(ListenerTest, AnAnswerNamingNoApplicationRefusesEveryWaitingVerification) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  // Two replies without an application name: a general error, and a result list with no entries.
  // Both run on the same listener, so the first must leave nothing waiting for the second.
  for (const std::string answer : {R"({"error":"сбой платформы"})", R"({"result":[]})"}) {
    SCOPED_TRACE(answer);
    // Messages from the previous round stay counted, so the wait is relative: 5 in the first
    // round, 10 in the second.
    const size_t before = platform_.On(kOutVerify).size();
    std::vector<std::future<Result<bus::BusinessApp>>> calls;
    for (int i = 0; i < 5; ++i) {
      const std::string app = "W-" + std::to_string(i);
      calls.push_back(std::async(std::launch::async, [this, app] {
        return bus::CallWithResponse(
            eb_, bus::kAppCloudVerifyRequest, bus::kCloudAppVerifyResponse,
            [&](std::string) { return bus::BusinessApp{.AppUID = app, .Secret = "s"}; }, 20s);
      }));
    }
    ASSERT_TRUE(platform_.WaitFor(kOutVerify, before + 5));
    platform_.SendToAgent(kAuid, kInVerify, answer);
    // Five distinct ids show that each caller got back its own application, even though the one
    // reply named none.
    std::set<std::string> answered;
    for (auto& c : calls) {
      auto got = c.get();
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_FALSE(got->Verify);
      answered.insert(got->AppUID);
    }
    EXPECT_EQ(answered.size(), 5u);
  }
  EXPECT_TRUE(log_.lines->Has("Общая ошибка верификации приложения: сбой платформы"));
  EXPECT_TRUE(log_.lines->Has("Верификация приложения на сервере не вернула результат"));
}

// Shutdown notices are matched to callers by external_id, not by application or order of arrival.
TEST_F(ListenerTest, ShutdownNoticesAreAnsweredToTheirOwnCallers) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  auto call = [&](const std::string& app) {
    return std::async(std::launch::async, [this, app] {
      return bus::CallWithResponse(
          eb_, bus::kAppCloudConnCloseRequest, bus::kCloudAppConnCloseResponse,
          [&](std::string) {
            return bus::BusinessApps{bus::BusinessApp{
                .AppUID = app, .AppName = "n-" + app, .Verify = true, .Version = "1"}};
          },
          20s);
    });
  };
  auto first = call("APP-1");
  auto second = call("APP-2");
  ASSERT_TRUE(platform_.WaitFor(kOutConnStop, 2));
  auto notices = platform_.JsonOn(kOutConnStop);
  std::set<std::string> ids;
  for (const auto& n : notices) {
    ids.insert(n["external_id"].get<std::string>());
    ASSERT_EQ(n["params"]["applications"].size(), 1u);
    EXPECT_EQ(n["params"]["applications"][0]["vendor"], "РАВО");
  }
  // Distinct ids are what make the matching possible; equal ones would let one answer settle the
  // other caller's notice.
  EXPECT_EQ(ids.size(), 2u);
  // Answered in the opposite order, each echoing its notice's id.
  for (auto it = notices.rbegin(); it != notices.rend(); ++it)
    platform_.SendToAgent(
        kAuid, kInConnStop,
        Json{{"result", Json::array({{{"appuid", (*it)["params"]["applications"][0]["appuid"]}}})},
             {"external_id", (*it)["external_id"]}}
            .dump());
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
  EXPECT_TRUE(log_.lines->Has("Успешное уведомление для приложения APP-2"));

  // An answer about another notice is not this caller's; one that cannot be read still tells
  // the waiting caller that the platform answered.
  auto third = call("APP-3");
  // Counts from the start of the test: the two earlier notices plus this one.
  ASSERT_TRUE(platform_.WaitFor(kOutConnStop, 3));
  platform_.SendToAgent(kAuid, kInConnStop, R"({"external_id":"someone-else"})");
  ASSERT_TRUE(Eventually([&] {
    return log_.lines->Has(
        "Ответ в cloud.app.connClose.response для someone-else никто не ожидает");
  }));
  // Meaningful because the log line above shows the foreign answer was already handled; the third
  // caller is still waiting after it.
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  platform_.SendToAgent(kAuid, kInConnStop, "not json");
  auto c = third.get();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(*c);
}

}  // namespace
}  // namespace zel::platform::listener::testing
