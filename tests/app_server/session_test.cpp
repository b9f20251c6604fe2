// Sessions, registration, authentication and verification through a real gRPC channel.

#include <future>
#include <set>

#include "fixture.h"

namespace zel::app_server::testing {
namespace {

const std::string kWellShapedSid = std::string(43, 'Q') + "=";

class StatusTable : public AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    auto o = Options();
    o.timings.call = 1s;  // silent peers cost this much per row
    o.newSessionToken = [this]() -> Result<std::string> {
      if (failTokens_) return Fail("нет случайных байтов");
      return GenerateSessionToken();
    };
    o.newInstanceId = [this]() -> Result<std::string> {
      if (failIds_) return Fail("нет случайных байтов");
      return GenerateBase36Token();
    };
    StartServer(o, /*scriptedStore=*/true);
  }
  void Reset() {
    using A = ScriptedStore::Answer;
    for (auto* a : {&scripted_.sessionWrite, &scripted_.sessionRead, &scripted_.appWrite,
                    &scripted_.appRead, &scripted_.pendingRead})
      *a = A::kYes;
    platform_.registration = ScriptedPlatform::Mode::kAnswer;
    platform_.verification = ScriptedPlatform::Mode::kAnswer;
    failTokens_ = failIds_ = false;
  }

  grpc::Status ConnectAs(const std::string& uid, const std::string& version) {
    sa::SoftwareInfo info;
    info.set_software_uid(uid);
    info.set_software_version(version);
    sa::SessionInfo reply;
    return session_->Connect(Ctx().get(), info, &reply);
  }
  grpc::Status Disconnect(const std::string& sid) {
    google::protobuf::Empty e;
    return session_->Disconnect(Ctx(sid).get(), e, &e);
  }
  grpc::Status Register(const std::string& sid) {
    sa::RegistrationResponse r;
    return auth_->Register(Ctx(sid).get(), sa::RegistrationRequest(), &r);
  }
  grpc::Status Authenticate(const std::string& sid, const std::string& id) {
    sa::AuthenticationRequest req;
    req.set_software_instance_id(id);
    sa::AuthenticationResponse r;
    return auth_->Authenticate(Ctx(sid).get(), req, &r);
  }
  grpc::Status Verify(const std::string& sid, const std::string& token) {
    sa::VerificationRequest req;
    req.set_token(token);
    sa::VerificationResponse r;
    return auth_->Verify(Ctx(sid).get(), req, &r);
  }
  grpc::Status Pending(const std::string& sid) {
    google::protobuf::Empty e;
    return tasks_->PendingTaskRequest(Ctx(sid).get(), e, &e);
  }
  grpc::Status StreamFinish(const std::string& sid) {
    auto ctx = Ctx(sid);
    auto stream = tasks_->TaskRequests(ctx.get());
    stream->WritesDone();
    return stream->Finish();
  }
  // A pending-task request made while the session's task stream is open.
  grpc::Status PendingWithStream(const std::string& sid) {
    auto ctx = Ctx(sid);
    auto stream = tasks_->TaskRequests(ctx.get());
    EXPECT_TRUE(RegistryHas(1));
    auto status = Pending(sid);
    ctx->TryCancel();
    (void)stream->Finish();
    EXPECT_TRUE(RegistryHas(0));
    return status;
  }

  std::atomic<bool> failTokens_{false}, failIds_{false};
};

TEST_F(StatusTable, EveryCodeAndText) {
  using A = ScriptedStore::Answer;
  using M = ScriptedPlatform::Mode;
  using C = grpc::StatusCode;
  const std::string sid = kWellShapedSid;
  const std::string app(ScriptedStore::kAppId);
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<grpc::Status()> call;
    C code;
    std::string message;
  };
  const auto none = [] {};
  const Case cases[] = {
      // The session checks, shared by every handler that needs a session.
      {"Disconnect without session-id", none, [&] { return Disconnect(""); }, C::UNAUTHENTICATED,
       "session-id не указан"},
      {"Register with a malformed session-id", none, [&] { return Register("abc"); },
       C::UNAUTHENTICATED, "сессия в хранилище не найдена"},
      {"Verify on an unknown session", [&] { scripted_.sessionRead = A::kNo; },
       [&] { return Verify(sid, "t"); }, C::UNAUTHENTICATED, "сессия в хранилище не найдена"},
      {"Disconnect, session lookup unanswered", [&] { scripted_.sessionRead = A::kSilent; },
       [&] { return Disconnect(sid); }, C::DEADLINE_EXCEEDED,
       "таймаут при ожидании ответа от хранилища"},
      {"Authenticate without session-id", none, [&] { return Authenticate("", app); }, C::INTERNAL,
       "error: rpc error: code = Unauthenticated desc = session-id не указан"},
      {"Authenticate on an unknown session", [&] { scripted_.sessionRead = A::kNo; },
       [&] { return Authenticate(sid, app); }, C::INTERNAL,
       "error: rpc error: code = Unauthenticated desc = сессия в хранилище не найдена"},
      {"Authenticate, session lookup unanswered", [&] { scripted_.sessionRead = A::kSilent; },
       [&] { return Authenticate(sid, app); }, C::INTERNAL,
       "error: rpc error: code = DeadlineExceeded desc = таймаут при ожидании ответа от хранилища"},
      // Connect.
      {"Connect", none, [&] { return ConnectAs("pos", "1.0"); }, C::OK, ""},
      {"Connect without random bytes", [&] { failTokens_ = true; },
       [&] { return ConnectAs("pos", "1.0"); }, C::INTERNAL,
       "не удалось создать сессию: нет случайных байтов"},
      {"Connect, session store unanswered", [&] { scripted_.sessionWrite = A::kSilent; },
       [&] { return ConnectAs("pos", "1.0"); }, C::DEADLINE_EXCEEDED,
       "таймаут сохранения данных в хранилище"},
      {"Connect, session store refused", [&] { scripted_.sessionWrite = A::kNo; },
       [&] { return ConnectAs("pos", "1.0"); }, C::INTERNAL,
       "не удалось сохранить сессию в хранилище"},
      {"Connect with a control character", none, [&] { return ConnectAs("p\nos", "1.0"); },
       C::INVALID_ARGUMENT,
       "некорректное поле software_uid: идентификатор содержит управляющие символы"},
      {"Connect with an overlong version", none,
       [&] { return ConnectAs("pos", std::string(300, '1')); }, C::INVALID_ARGUMENT,
       "некорректное поле software_version: идентификатор длиннее 256 символов"},
      // Register.
      {"Register without an instance id", [&] { failIds_ = true; }, [&] { return Register(sid); },
       C::INTERNAL, "Не удалось сгенерировать временный идентификатор приложения"},
      {"Register, platform unanswered", [&] { platform_.registration = M::kSilent; },
       [&] { return Register(sid); }, C::DEADLINE_EXCEEDED,
       "таймаут ожидания ответа в cloudReg.app.register.response: context deadline exceeded"},
      {"Register, platform refused", [&] { platform_.registration = M::kRefuse; },
       [&] { return Register(sid); }, C::UNAUTHENTICATED,
       "не удалось зарегистрировать бизнес-приложение в облаке"},
      {"Register, application store refused", [&] { scripted_.appWrite = A::kNo; },
       [&] { return Register(sid); }, C::INTERNAL,
       "не удалось обновить данные о приложении в хранилище"},
      {"Register, application store unanswered", [&] { scripted_.appWrite = A::kSilent; },
       [&] { return Register(sid); }, C::DEADLINE_EXCEEDED,
       "таймаут сохранения данных в хранилище"},
      // Authenticate.
      {"Authenticate, application read unanswered", [&] { scripted_.appRead = A::kSilent; },
       [&] { return Authenticate(sid, app); }, C::DEADLINE_EXCEEDED,
       "таймаут при ожидании ответа от хранилища"},
      {"Authenticate, session store refused", [&] { scripted_.sessionWrite = A::kNo; },
       [&] { return Authenticate(sid, app); }, C::INTERNAL,
       "не удалось сохранить сессию в хранилище"},
      {"Authenticate, session store unanswered", [&] { scripted_.sessionWrite = A::kSilent; },
       [&] { return Authenticate(sid, app); }, C::DEADLINE_EXCEEDED,
       "таймаут сохранения данных в хранилище"},
      {"Authenticate, application store refused", [&] { scripted_.appWrite = A::kNo; },
       [&] { return Authenticate(sid, app); }, C::INTERNAL,
       "не удалось обновить данные о приложении в хранилище"},
      // Verify.
      {"Verify, application read unanswered", [&] { scripted_.appRead = A::kSilent; },
       [&] { return Verify(sid, "t"); }, C::DEADLINE_EXCEEDED,
       "таймаут при ожидании ответа от хранилища"},
      {"Verify, platform unanswered", [&] { platform_.verification = M::kSilent; },
       [&] { return Verify(sid, "t"); }, C::DEADLINE_EXCEEDED,
       "таймаут при ожидании ответа от облака"},
      {"Verify, application store unanswered", [&] { scripted_.appWrite = A::kSilent; },
       [&] { return Verify(sid, "t"); }, C::DEADLINE_EXCEEDED,
       "таймаут сохранения данных в хранилище"},
      {"Verify, application store refused", [&] { scripted_.appWrite = A::kNo; },
       [&] { return Verify(sid, "t"); }, C::INTERNAL,
       "не удалось обновить данные о приложении в хранилище"},
      {"Verify with an overlong token", none,
       [&] { return Verify(sid, std::string(kMaxTokenLength + 1, 't')); }, C::INVALID_ARGUMENT,
       "некорректный токен верификации"},
      // The task stream.
      {"TaskRequests without session-id", none, [&] { return StreamFinish(""); },
       C::UNAUTHENTICATED, "session-id не указан"},
      {"TaskRequests, session lookup unanswered", [&] { scripted_.sessionRead = A::kSilent; },
       [&] { return StreamFinish(sid); }, C::DEADLINE_EXCEEDED,
       "таймаут при ожидании ответа от хранилища"},
      {"TaskRequests on an unknown session", [&] { scripted_.sessionRead = A::kNo; },
       [&] { return StreamFinish(sid); }, C::UNAUTHENTICATED, "сессия в хранилище не найдена"},
      // Pending tasks.
      {"PendingTaskRequest without session-id", none, [&] { return Pending(""); },
       C::UNAUTHENTICATED, "session-id не указан"},
      {"PendingTaskRequest with a malformed session-id", none,
       [&] { return Pending(std::string(300, 'x')); }, C::UNAUTHENTICATED,
       "сессия в хранилище не найдена"},
      {"PendingTaskRequest without an open stream, nothing pending", none,
       [&] { return Pending(sid); }, C::NOT_FOUND, "отложенные задания отсутствуют"},
      {"PendingTaskRequest without an open stream, on an unknown session",
       [&] { scripted_.sessionRead = A::kNo; }, [&] { return Pending(sid); }, C::UNAUTHENTICATED,
       "сессия в хранилище не найдена"},
      {"PendingTaskRequest without an open stream, pending lookup unanswered",
       [&] { scripted_.pendingRead = A::kSilent; }, [&] { return Pending(sid); }, C::INTERNAL,
       "таймаут ожидания ответа в app.app.pendingTask.response: context deadline exceeded"},
      {"PendingTaskRequest, nothing pending", none, [&] { return PendingWithStream(sid); },
       C::NOT_FOUND, "отложенные задания отсутствуют"},
      {"PendingTaskRequest, pending lookup unanswered", [&] { scripted_.pendingRead = A::kSilent; },
       [&] { return PendingWithStream(sid); }, C::INTERNAL,
       "таймаут ожидания ответа в app.app.pendingTask.response: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup();
    auto status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Nothing was ever sent to the platform for an application it does not know.
  EXPECT_TRUE(platform_.Copy(platform_.inits).empty());
}

TEST_F(AppServerTest, SessionsRegistrationAndVerification) {
  StartServer();
  // Two connects of one application: two different URL-safe session ids.
  const std::string sid = Connect("pos", "1.0");
  const std::string other = Connect("pos", "1.0");
  EXPECT_EQ(sid.size(), 44u);
  EXPECT_NE(sid, other);
  EXPECT_EQ(sid.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(StoredSession(sid), (bus::Session{.SID = sid, .AppName = "pos", .Version = "1.0"}));

  // Register: the platform is sent "temp_" and the instance id, the application gets the id alone.
  sa::RegistrationResponse reg;
  ASSERT_TRUE(auth_->Register(Ctx(sid).get(), sa::RegistrationRequest(), &reg).ok());
  const std::string id = reg.software_instance_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  auto registrations = platform_.Copy(platform_.registrations);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0],
            (bus::BusinessApp{.ID = "temp_" + id, .AppName = "pos", .Version = "1.0"}));
  auto app = StoredApp(id);
  EXPECT_EQ(app,
            (bus::BusinessApp{
                .SID = sid, .ID = id, .AppUID = AppUidOf(id), .AppName = "pos", .Version = "1.0"}));
  EXPECT_EQ(StoredSession(sid).ID, id);  // the session is bound to the application

  // A token the platform refuses: stored false, no notice, no error in the reply.
  sa::VerificationRequest vr;
  vr.set_token("wrong");
  sa::VerificationResponse verified;
  ASSERT_TRUE(auth_->Verify(Ctx(sid).get(), vr, &verified).ok());
  EXPECT_FALSE(verified.verified());
  EXPECT_FALSE(verified.has_error());
  EXPECT_FALSE(StoredApp(id).Verify);
  EXPECT_TRUE(platform_.Copy(platform_.inits).empty());
  EXPECT_FALSE(logger_.lines->Has("wrong"));  // the token is masked in the log

  vr.set_token(std::string(ScriptedPlatform::kGoodToken));
  ASSERT_TRUE(auth_->Verify(Ctx(sid).get(), vr, &verified).ok());
  EXPECT_TRUE(verified.verified());
  EXPECT_TRUE(StoredApp(id).Verify);
  auto verifications = platform_.Copy(platform_.verifications);
  ASSERT_EQ(verifications.size(), 2u);
  EXPECT_EQ(verifications[1],
            (bus::BusinessApp{.AppUID = AppUidOf(id),
                              .Secret = std::string(ScriptedPlatform::kGoodToken)}));
  ASSERT_TRUE(Eventually([&] { return platform_.Copy(platform_.inits).size() == 1; }));
  auto init = platform_.Copy(platform_.inits)[0];
  EXPECT_EQ(init.SID, sid);
  EXPECT_EQ(init.ID, id);
  EXPECT_TRUE(init.Verify);
  EXPECT_TRUE(init.Secret.empty());

  // A later session with a new version authenticates: the version is updated, then announced.
  const std::string next = Connect("pos", "2.0");
  sa::AuthenticationRequest ar;
  ar.set_software_instance_id(id);
  sa::AuthenticationResponse authenticated;
  ASSERT_TRUE(auth_->Authenticate(Ctx(next).get(), ar, &authenticated).ok());
  EXPECT_TRUE(authenticated.verified());
  EXPECT_EQ(authenticated.software_instance_id(), id);
  EXPECT_EQ(StoredApp(id).Version, "2.0");
  EXPECT_EQ(StoredApp(id).SID, next);
  EXPECT_EQ(StoredSession(next).ID, id);
  EXPECT_TRUE(logger_.lines->Has("Обновление версии приложения с 1.0 на 2.0"));
  ASSERT_TRUE(Eventually([&] { return platform_.Copy(platform_.inits).size() == 2; }));
  EXPECT_EQ(platform_.Copy(platform_.inits)[1].Version, "2.0");

  // Disconnect: the platform hears the verified application leave; the session is gone.
  google::protobuf::Empty e;
  ASSERT_TRUE(session_->Disconnect(Ctx(next).get(), e, &e).ok());
  ASSERT_TRUE(Eventually([&] { return platform_.Copy(platform_.closes).size() == 1; }));
  auto close = platform_.Copy(platform_.closes)[0];
  EXPECT_EQ(close.SID, next);
  EXPECT_EQ(close.AppUID, AppUidOf(id));
  ASSERT_TRUE(Eventually([&] { return StoredSession(next).SID.empty(); }));
  auto after = session_->Disconnect(Ctx(next).get(), e, &e);
  EXPECT_EQ(after.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(after.error_message(), "сессия в хранилище не найдена");

  // Disconnect of a session never bound to an application announces nobody.
  ASSERT_TRUE(session_->Disconnect(Ctx(other).get(), e, &e).ok());
  EXPECT_EQ(platform_.Copy(platform_.closes).size(), 1u);
}

TEST_F(AppServerTest, UnknownApplicationsAreNeitherStoredNorSentToThePlatform) {
  StartServer();
  const std::string sid = Connect();
  for (const std::string& id :
       std::vector<std::string>{"nosuchid", "", std::string(300, 'a'), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id.size());
    sa::AuthenticationRequest ar;
    ar.set_software_instance_id(id);
    sa::AuthenticationResponse reply;
    ASSERT_TRUE(auth_->Authenticate(Ctx(sid).get(), ar, &reply).ok());
    EXPECT_FALSE(reply.verified());
    EXPECT_TRUE(reply.has_software_instance_id());
    EXPECT_EQ(reply.software_instance_id(), "");
  }
  EXPECT_TRUE(StoredSession(sid).ID.empty());
  EXPECT_FALSE(store_->GetBytes({"apps", ""}, false));
  EXPECT_FALSE(store_->GetBytes({"apps_index", ""}, false));

  // Verify on a session without an application: not verified, the platform is not asked.
  sa::VerificationRequest vr;
  vr.set_token(std::string(ScriptedPlatform::kGoodToken));
  sa::VerificationResponse verified;
  ASSERT_TRUE(auth_->Verify(Ctx(sid).get(), vr, &verified).ok());
  EXPECT_FALSE(verified.verified());
  EXPECT_TRUE(platform_.Copy(platform_.verifications).empty());
}

TEST_F(AppServerTest, OverlappingRegistrationsEachGetTheirOwnAnswer) {
  StartServer();
  constexpr int kApps = 8;
  std::vector<std::string> sids;
  for (int i = 0; i < kApps; ++i) sids.push_back(Connect(fmt::format("pos-{}", i)));
  std::vector<std::future<std::string>> registered;
  for (const auto& sid : sids)
    registered.push_back(std::async(std::launch::async, [&, sid] {
      sa::RegistrationResponse reg;
      auto st = auth_->Register(Ctx(sid).get(), sa::RegistrationRequest(), &reg);
      EXPECT_TRUE(st.ok()) << st.error_message();
      return reg.software_instance_id();
    }));
  std::set<std::string> ids;
  for (int i = 0; i < kApps; ++i) {
    const std::string id = registered[i].get();
    ids.insert(id);
    const auto app = StoredApp(id);
    EXPECT_EQ(app.AppUID, AppUidOf(id));  // its own platform answer, not a neighbour's
    EXPECT_EQ(app.AppName, fmt::format("pos-{}", i));
    EXPECT_EQ(app.SID, sids[i]);
  }
  EXPECT_EQ(ids.size(), size_t{kApps});
}

TEST_F(AppServerTest, PingEchoesEveryMessage) {
  StartServer();
  auto ctx = Ctx();
  auto stream = session_->Ping(ctx.get());
  google::protobuf::Empty e;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(stream->Write(e));
    ASSERT_TRUE(stream->Read(&e));
  }
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&e));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(logger_.lines->Count("Ping received, sending response"), 5u);
}

// Any program may open streams by the thousand: of each interval only the first few get their line,
// the rest are told as a count (here at the stop, the interval being far from over).
TEST_F(AppServerTest, StreamLinesAreLimitedAndTheRestCounted) {
  StartServer();
  for (int i = 0; i < 30; ++i) {
    auto ctx = Ctx();
    auto stream = session_->Ping(ctx.get());
    google::protobuf::Empty e;
    ASSERT_TRUE(stream->Write(e) && stream->Read(&e)) << "stream " << i;
    stream->WritesDone();
    ASSERT_TRUE(stream->Finish().ok()) << "stream " << i;
  }
  EXPECT_EQ(logger_.lines->Count("Ping stream started"), 20u);
  EXPECT_EQ(logger_.lines->Count("Ping received, sending response"), 30u);
  StopServer();
  EXPECT_TRUE(logger_.lines->Has("Ping stream started: ещё 10 за "));
}

TEST_F(AppServerTest, ApplicationTextsAreCutInTheLog) {
  StartServer();
  sa::Error error;
  error.set_code(7);
  error.set_module("kkt");
  error.set_message(std::string(1 << 20, 'e'));
  google::protobuf::Empty e;
  ASSERT_TRUE(monitor_->SendError(Ctx().get(), error, &e).ok());
  sa::Configuration cfg;
  cfg.set_configuration(std::string(1 << 20, 'c'));
  ASSERT_TRUE(monitor_->ConfigurationManualChangedNotification(Ctx().get(), cfg, &e).ok());
  cfg.set_configuration("{\"port\":1}");
  ASSERT_TRUE(monitor_->ConfigurationManualChangedNotification(Ctx().get(), cfg, &e).ok());

  EXPECT_TRUE(logger_.lines->Has("Manual config change: {\\\"port\\\":1}"));
  size_t cut = 0;
  for (const auto& line : logger_.lines->Lines()) {
    EXPECT_LT(line.size(), 2 * kMaxLoggedText) << line.substr(0, 80);
    if (line.find("SendError: [kkt] eeee") != std::string::npos &&
        line.find("(code=7)") != std::string::npos)
      ++cut;
    if (line.find("Manual config change: cccc") != std::string::npos) ++cut;
  }
  EXPECT_EQ(cut, 2u);
}

}  // namespace
}  // namespace zel::app_server::testing
