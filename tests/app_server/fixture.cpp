/*
 * Gives the tests a real application server together with the peers it needs on the bus. A test's
 * gRPC call enters the server, which sends its requests over eb_; ScriptedPlatform answers for the
 * cloud side, and either the state keeper or ScriptedStore answers for storage. The platform's
 * handlers write their records under its mutex, and the readers here return copies. SetUp leaves
 * the server unstarted: a test calls StartServer itself, with the options it wants, and TearDown
 * takes things down from the server inwards.
 */
#include "fixture.h"

namespace zel::app_server::testing {

void ScriptedPlatform::Attach(bus::EventBus& eb) {
  subs.push_back(bus::Subscribe(
      eb, bus::kAppCloudRegRegisterRequest,
      [this, &eb](const bus::BusinessApp& a, const bus::Meta& m) {
        {
          // The block releases mu before the reply goes out, so nothing the reply sets off runs
          // under the lock. The request is recorded in silent mode too, which lets a test tell a
          // request that did not arrive from one that got no answer.
          std::lock_guard lock(mu);
          registrations.push_back(a);
        }
        switch (registration.load()) {
          case Mode::kAnswer:
            // substr(5) drops the id's five-character prefix, so a 13-character id keeps its last
            // 8. An id shorter than five characters would make it throw.
            bus::Reply(eb, bus::kCloudRegAppRegisterResponse,
                       bus::BusinessApp{.ID = a.ID, .AppUID = "uid-" + a.ID.substr(5)}, m);
            break;
          case Mode::kRefuse:
            bus::Reply(eb, bus::kCloudRegAppRegisterResponse, bus::BusinessApp{.ID = a.ID}, m);
            break;
          case Mode::kSilent:
            break;
        }
      }));
  subs.push_back(bus::Subscribe(
      eb, bus::kAppCloudVerifyRequest, [this, &eb](const bus::BusinessApp& a, const bus::Meta& m) {
        {
          std::lock_guard lock(mu);
          verifications.push_back(a);
        }
        if (verification.load() == Mode::kSilent) return;
        // kRefuse turns down the good token as well. Under kAnswer a token such as "wrong" gets a
        // reply with Verify false, not silence.
        const bool ok = verification.load() == Mode::kAnswer && a.Secret == kGoodToken;
        bus::Reply(eb, bus::kCloudAppVerifyResponse,
                   bus::BusinessApp{.AppUID = a.AppUID, .Verify = ok}, m);
      }));
  subs.push_back(
      bus::Subscribe(eb, bus::kAppCloudConnInitRequest, [this](const bus::BusinessApps& a) {
        std::lock_guard lock(mu);
        inits.insert(inits.end(), a.begin(), a.end());
      }));
  subs.push_back(
      bus::Subscribe(eb, bus::kAppCloudConnCloseRequest, [this](const bus::BusinessApps& a) {
        std::lock_guard lock(mu);
        closes.insert(closes.end(), a.begin(), a.end());
      }));
  // Synchronous, like the listener's relay: statuses are seen in the order they were published.
  subs.push_back(
      bus::SubscribeSync(eb, bus::kAppCloudTaskResponse, [this](const bus::TaskStatus& s) {
        std::lock_guard lock(mu);
        statuses.push_back(s);
      }));
}

std::vector<std::string> ScriptedPlatform::StatusesOf(const std::string& taskId) {
  std::vector<std::string> out;
  // ReportsOf takes mu itself. Locking it here as well would deadlock, as std::mutex is not
  // recursive.
  for (const auto& s : ReportsOf(taskId)) out.push_back(s.Status);
  return out;
}

std::vector<bus::TaskStatus> ScriptedPlatform::ReportsOf(const std::string& taskId) {
  std::lock_guard lock(mu);
  std::vector<bus::TaskStatus> out;
  for (const auto& s : statuses)
    if (s.TaskID == taskId) out.push_back(s);
  return out;
}

void ScriptedStore::Attach(bus::EventBus& eb) {
  // The handlers outlive this call, so they capture the lambda by copy. The mode is loaded when a
  // request comes in, so a test can change an answer while the server runs.
  auto answer = [](const std::atomic<Answer>& a) { return a.load(); };
  subs.push_back(bus::Subscribe(
      eb, bus::kAppAgentSessionWrite, [this, &eb, answer](const bus::Session&, const bus::Meta& m) {
        if (answer(sessionWrite) == Answer::kSilent) return;
        // Session and application writes are answered on the same topic; m ties the reply to its
        // request. kNo replies with false.
        bus::Reply(eb, bus::kAgentAppAppDone, answer(sessionWrite) == Answer::kYes, m);
      }));
  subs.push_back(bus::Subscribe(
      eb, bus::kAppAgentAppWrite, [this, &eb, answer](const bus::BusinessApp&, const bus::Meta& m) {
        if (answer(appWrite) == Answer::kSilent) return;
        bus::Reply(eb, bus::kAgentAppAppDone, answer(appWrite) == Answer::kYes, m);
      }));
  subs.push_back(bus::Subscribe(
      eb, bus::kAppAgentSessionRequest,
      [this, &eb, answer](const bus::IDRequest& r, const bus::Meta& m) {
        if (answer(sessionRead) == Answer::kSilent) return;
        // kNo sends back this empty session. kYes makes one up for whichever id was asked, as
        // nothing written is kept.
        bus::Session s;
        if (answer(sessionRead) == Answer::kYes)
          s = bus::Session{
              .SID = r.ID, .ID = std::string(kAppId), .AppName = "pos", .Version = "1"};
        bus::Reply(eb, bus::kAppAgentSessionResponse, s, m);
      }));
  subs.push_back(bus::Subscribe(
      eb, bus::kAppAgentAppRequest,
      [this, &eb, answer](const bus::IDRequest& r, const bus::Meta& m) {
        if (answer(appRead) == Answer::kSilent) return;
        bus::Reply(eb, bus::kAgentAppAppResponse,
                   bus::BusinessApp{.ID = r.ID, .AppUID = "uid-" + r.ID, .Verify = false}, m);
      }));
  // Both pending-task topics share one handler and one reply topic. The null pointer in the reply
  // stands for no parked task.
  for (const auto* topic : {&bus::kAppAppAppPendingTaskRequest, &bus::kAppAppAppPendingTaskPeek})
    subs.push_back(bus::Subscribe(eb, *topic,
                                  [this, &eb, answer](const bus::IDRequest&, const bus::Meta& m) {
                                    if (answer(pendingRead) == Answer::kSilent) return;
                                    bus::Reply(eb, bus::kAppAppPendingTaskResponse,
                                               bus::PendingTaskPtr{}, m);
                                  }));
}

std::shared_ptr<grpc::Channel> OwnChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                   grpc::InsecureChannelCredentials(), args);
}

void AppServerTest::SetUp() {
  storage::StorageOptions opts;
  opts.sweep_period = Duration::zero();
  auto st = storage::SqliteStorage::Open(tmp_.File("storage.db"), {"sessions", "tasks"}, opts);
  ASSERT_TRUE(st) << st.error().Text();
  store_ = std::move(*st);
  store_->SetSecretKey("pq3Zt8vw");
  cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(), tmp_.File("config.yml"));
  platform_.Attach(eb_);
}

void AppServerTest::StartServer(ServerOptions options, bool scriptedStore) {
  if (scriptedStore) {
    // The store side subscribes before the server starts, so the first call already finds someone
    // to answer.
    scripted_.Attach(eb_);
  } else {
    keeper_ = std::make_unique<core::StateKeeper>(eb_, *store_, *cnf_, logger_.log,
                                                  keeperStop_.get_token(),
                                                  [](const config::AgentConfig&) {});
    keeper_->subscribe();
  }
  server_ = std::make_unique<Server>(eb_, logger_.log, std::move(options));
  // Serve blocks until serverStop_ is triggered. served_ is written on this thread and read after
  // the join in TearDown.
  serving_ = std::thread([this] { served_ = server_->Serve(serverStop_.get_token()); });
  // Port 0 in the options lets the system choose. The number is known once the server listens, and
  // the channel below needs it.
  ASSERT_TRUE(Eventually([&] { return server_->Port() != 0; }));
  channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", server_->Port()),
                                 grpc::InsecureChannelCredentials());
  session_ = sa::SessionService::NewStub(channel_);
  auth_ = sa::AuthorizationService::NewStub(channel_);
  tasks_ = sa::TaskService::NewStub(channel_);
  monitor_ = sa::MonitoringService::NewStub(channel_);
}

void AppServerTest::StopServer() {
  serverStop_.request_stop();
  // joinable() lets this run twice or without a started server: a test may stop the server itself,
  // and TearDown then comes here again.
  if (serving_.joinable()) serving_.join();
}

void AppServerTest::TearDown() {
  StopServer();
  EXPECT_TRUE(served_) << served_.error().Text();
  server_.reset();
  platform_.subs.clear();
  scripted_.subs.clear();
  // The service's own order: the bus stops and drains before the keeper and the store go.
  EXPECT_TRUE(eb_.Stop(10s));
  // The keeper holds a reference to *store_, so it has to go first.
  keeper_.reset();
  store_.reset();
}

std::unique_ptr<grpc::ClientContext> AppServerTest::Ctx(const std::string& sid) const {
  // A ClientContext serves one call, so a new one is made each time. The deadline turns a hanging
  // server into a failed call; an empty sid sends no session-id header at all.
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 60s);
  if (!sid.empty()) ctx->AddMetadata("session-id", sid);
  return ctx;
}

std::string AppServerTest::Connect(const std::string& uid, const std::string& version) {
  sa::SoftwareInfo info;
  info.set_software_uid(uid);
  info.set_software_version(version);
  sa::SessionInfo reply;
  auto status = session_->Connect(Ctx().get(), info, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.id();
}

std::pair<std::string, std::string> AppServerTest::RegisteredApp(const std::string& uid) {
  const std::string sid = Connect(uid);
  sa::RegistrationResponse reg;
  auto status = auth_->Register(Ctx(sid).get(), sa::RegistrationRequest(), &reg);
  EXPECT_TRUE(status.ok()) << status.error_message();
  sa::VerificationRequest vr;
  vr.set_token(std::string(ScriptedPlatform::kGoodToken));
  sa::VerificationResponse verified;
  status = auth_->Verify(Ctx(sid).get(), vr, &verified);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(verified.verified());
  return {sid, reg.software_instance_id()};
}

// Asks over the bus instead of reading store_, so the answer comes from whichever store side is
// attached. A failed call is recorded and gives an empty session.
bus::Session AppServerTest::StoredSession(const std::string& sid) {
  auto s = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{sid});
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : bus::Session{};
}

bus::BusinessApp AppServerTest::StoredApp(const std::string& id) {
  auto a = Call(bus::kAppAgentAppRequest, bus::kAgentAppAppResponse, bus::IDRequest{id});
  EXPECT_TRUE(a) << a.error().Text();
  return a ? *a : bus::BusinessApp{};
}

bus::TaskPtr AppServerTest::StoredTask(const std::string& id) {
  auto t = Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse, bus::IDRequest{id});
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : nullptr;
}

void AppServerTest::SendConfig(const std::string& appUid, const std::string& platformTaskId,
                               const std::string& text) {
  bus::Config config;
  // appUid is the platform's id for the application, as AppUidOf builds it, not the instance id
  // the application knows.
  config.CommonRequest = bus::CommonRequest{appUid, "plt.config", "config_import"};
  config.TaskID = platformTaskId;
  config.AUID = "agent-1";
  config.Config = Bytes(text.begin(), text.end());
  // No reply is awaited, so a test has to wait for the effect it looks for.
  bus::Publish(eb_, bus::kCloudAppConfigWrite, std::move(config));
}

}  // namespace zel::app_server::testing
