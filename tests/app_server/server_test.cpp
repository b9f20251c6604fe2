// The server itself: listening, a taken port, bounded threads, floods, and the stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include "fixture.h"

namespace zel::app_server::testing {
namespace {

// A listening socket on a free loopback port, closed by its destructor.
struct TakenPort {
  int fd = -1;
  int port = 0;
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~TakenPort() { Release(); }
};

TEST_F(AppServerTest, ATakenPortIsRetriedUntilItIsFree) {
  TakenPort taken;
  auto options = Options();
  options.port = taken.port;
  options.timings.retryDelay = [](int) -> Duration { return 50ms; };
  Server server(eb_, logger_.log, options);
  std::stop_source stop;
  Status served;
  std::thread serving([&] { served = server.Serve(stop.get_token()); });

  const std::string address = fmt::format("127.0.0.1:{}", taken.port);
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Has(fmt::format("Порт {} занят. Попытка 2 через 50ms...", address));
  }));
  EXPECT_TRUE(logger_.lines->Has(fmt::format("Порт {} занят. Попытка 1 через 50ms...", address)));
  EXPECT_EQ(server.Port(), 0);
  taken.Release();
  ASSERT_TRUE(Eventually([&] { return server.Port() == taken.port; }));
  ASSERT_TRUE(Eventually(
      [&] { return logger_.lines->Has(fmt::format("Сервер приложений запущен {}", address)); }));
  stop.request_stop();
  serving.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(logger_.lines->Has("gRPC-сервер приложений остановлен"));
}

TEST_F(AppServerTest, AStopWhileThePortIsTakenEndsTheWait) {
  TakenPort taken;
  auto options = Options();
  options.port = taken.port;  // production delays: the first wait is 18.6 s
  Server server(eb_, logger_.log, options);
  std::stop_source stop;
  Status served;
  std::thread serving([&] { served = server.Serve(stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Попытка 1 через 18.6"); }));
  stop.request_stop();
  serving.join();
  EXPECT_TRUE(served);
}

TEST_F(AppServerTest, AnAddressThatCannotBeUsedIsFatal) {
  auto options = Options();
  options.host = "192.0.2.1";  // not an address of this machine
  Server server(eb_, logger_.log, options);
  std::stop_source stop;
  auto served = server.Serve(stop.get_token());
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Text().starts_with("Ошибка настройки grpc-сервера: bind: "))
      << served.error().Text();
}

TEST_F(AppServerTest, ServesIPv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  auto options = Options();
  options.host = "::1";
  StartServer(options);
  auto channel = grpc::CreateChannel(fmt::format("[::1]:{}", server_->Port()),
                                     grpc::InsecureChannelCredentials());
  sa::SoftwareInfo info;
  info.set_software_uid("pos");
  sa::SessionInfo reply;
  EXPECT_TRUE(sa::SessionService::NewStub(channel)->Connect(Ctx().get(), info, &reply).ok());
  EXPECT_TRUE(
      logger_.lines->Has(fmt::format("Сервер приложений запущен [::1]:{}", server_->Port())));
}

TEST_F(AppServerTest, TheStopEndsOpenStreamsWithinItsBound) {
  StartServer();
  auto [sid, id] = RegisteredApp();
  auto taskCtx = Ctx(sid);
  auto taskStream = tasks_->TaskRequests(taskCtx.get());
  ASSERT_TRUE(RegistryHas(1));
  auto pingCtx = Ctx();
  auto ping = session_->Ping(pingCtx.get());
  google::protobuf::Empty e;
  ASSERT_TRUE(ping->Write(e));
  ASSERT_TRUE(ping->Read(&e));

  StopServer();
  EXPECT_TRUE(served_);
  sa::TaskRequest r;
  EXPECT_FALSE(taskStream->Read(&r));
  EXPECT_FALSE(taskStream->Finish().ok());
  EXPECT_FALSE(ping->Read(&e));
  EXPECT_FALSE(ping->Finish().ok());
  EXPECT_EQ(server_->Registry().Size(), 0u);
  EXPECT_TRUE(
      logger_.lines->Has("Получен сигнал завершения, останавливаем gRPC-сервер приложений..."));
  EXPECT_TRUE(logger_.lines->Has("gRPC-сервер приложений остановлен"));

  // A configuration after the stop reaches nobody and breaks nothing.
  SendConfig(AppUidOf(id), "late", "{}");
}

// Open streams hold no thread: far more of them than the unary calls' threads stay open, each one
// answering, while an application's calls are still answered.
TEST_F(AppServerTest, OpenStreamsLeaveTheCallsTheirThreads) {
  auto options = Options();
  options.maxCalls = 4;
  StartServer(options);
  const auto [sid, id] = RegisteredApp();
  struct Ping {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<google::protobuf::Empty, google::protobuf::Empty>> s;
  };
  std::vector<std::unique_ptr<sa::SessionService::Stub>> stubs;
  std::vector<Ping> pings;
  for (int i = 0; i < 64; ++i) {
    if (i % 16 == 0) stubs.push_back(sa::SessionService::NewStub(OwnChannel(server_->Port())));
    Ping p{Ctx(), nullptr};
    p.s = stubs.back()->Ping(p.ctx.get());
    google::protobuf::Empty e;
    ASSERT_TRUE(p.s->Write(e) && p.s->Read(&e)) << "stream " << i;
    pings.push_back(std::move(p));
  }
  struct Tasks {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>> s;
  };
  auto taskStub = sa::TaskService::NewStub(OwnChannel(server_->Port()));
  std::vector<Tasks> tasks;
  for (int i = 0; i < 16; ++i) {
    const std::string other = Connect("pos" + std::to_string(i));
    Tasks t{Ctx(other), nullptr};
    t.s = taskStub->TaskRequests(t.ctx.get());
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(RegistryHas(16));

  // Every kind of call is still answered, and a task still reaches its application.
  sa::SoftwareInfo info;
  info.set_software_uid("pos");
  sa::SessionInfo reply;
  EXPECT_TRUE(session_->Connect(Ctx().get(), info, &reply).ok());
  sa::AuthenticationRequest auth;
  auth.set_software_instance_id(id);
  sa::AuthenticationResponse authReply;
  EXPECT_TRUE(auth_->Authenticate(Ctx(sid).get(), auth, &authReply).ok());
  EXPECT_TRUE(authReply.verified());
  auto ctx = Ctx(sid);
  auto stream = tasks_->TaskRequests(ctx.get());
  ASSERT_TRUE(RegistryHas(17));
  SendConfig(AppUidOf(id), "through", R"({"k":1})");
  sa::TaskRequest got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.configuration().configuration(), R"({"k":1})");

  for (auto& p : pings) {
    p.s->WritesDone();
    auto st = p.s->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  for (auto& t : tasks) t.ctx->TryCancel();
  ctx->TryCancel();
  EXPECT_TRUE(RegistryHas(0));
}

TEST_F(AppServerTest, AFloodOfConnectsAndPingsLeavesTheServerWhole) {
  StartServer();
  constexpr int kWorkers = 8, kEach = 25;
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> ids;
      for (int i = 0; i < kEach; ++i) {
        sa::SoftwareInfo info;
        info.set_software_uid("flood");
        sa::SessionInfo reply;
        if (session_->Connect(Ctx().get(), info, &reply).ok()) ids.push_back(reply.id());
        auto ctx = Ctx();
        auto ping = session_->Ping(ctx.get());
        google::protobuf::Empty e;
        ping->Write(e);
        ping->Read(&e);
        ping->WritesDone();
        (void)ping->Finish();
      }
      return ids;
    }));
  std::set<std::string> ids;
  for (auto& w : workers)
    for (auto& id : w.get()) ids.insert(id);
  EXPECT_EQ(ids.size(), size_t{kWorkers * kEach});
  EXPECT_EQ(StoredSession(*ids.begin()).AppName, "flood");
}

}  // namespace
}  // namespace zel::app_server::testing
