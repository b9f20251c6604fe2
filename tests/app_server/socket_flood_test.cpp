// Floods of the application port below the call level (see socket_flood.h), against the server with
// its real state keeper and SQLite store, while a legitimate application with its Ping stream open
// goes on calling, and a newcomer connects on a connection of its own.

#include <gtest/gtest.h>

#include <future>

#include "app_server/socket_flood.h"
#include "fixture.h"

// Freed memory goes back to the allocator at once instead of waiting in the sanitizer's
// quarantine, so that the resident memory can come back at all.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4:allocator_release_to_os_interval_ms=200";
}

namespace zel::app_server::testing {
namespace {

namespace sf = zel::testing::socket_flood;
using Empty = google::protobuf::Empty;
using Kind = sf::Row::Kind;

constexpr size_t kCap = 256;  // the application server's connections
constexpr auto kAnswerWithin = std::chrono::seconds(1);

std::unique_ptr<grpc::ClientContext> Within(std::chrono::seconds limit,
                                            const std::string& sid = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  if (!sid.empty()) ctx->AddMetadata("session-id", sid);
  return ctx;
}

class SocketFlood : public ::testing::TestWithParam<sf::Row> {
 protected:
  void SetUp() override {
    storage::StorageOptions opts;
    opts.sweep_period = Duration::zero();
    auto st = storage::SqliteStorage::Open(tmp_.File("storage.db"), {"sessions", "tasks"}, opts);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(), tmp_.File("config.yml"));
    platform_.Attach(eb_);
    keeper_ = std::make_unique<core::StateKeeper>(eb_, *store_, *cnf_, log_,
                                                  keeperStop_.get_token(),
                                                  [](const config::AgentConfig&) {});
    keeper_->subscribe();
    ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<Server>(eb_, log_, std::move(options));
    serving_ = std::thread([this] { served_ = server_->Serve(serverStop_.get_token()); });
    ASSERT_TRUE(Eventually([&] { return server_->Port() != 0; }));
    port_ = server_->Port();
  }

  void TearDown() override {
    serverStop_.request_stop();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
    server_.reset();
    platform_.subs.clear();
    EXPECT_TRUE(eb_.Stop(std::chrono::seconds(30)));
    keeper_.reset();
    store_.reset();
  }

  // A Connect on a connection of its own: the newcomer the cap must make room for.
  std::string NewcomerConnect() {
    auto channel = OwnChannel(port_);
    auto stub = sa::SessionService::NewStub(channel);
    sa::SoftwareInfo info;
    info.set_software_uid("newcomer");
    sa::SessionInfo reply;
    auto st = stub->Connect(Within(kAnswerWithin).get(), info, &reply);
    return st.ok() ? "" : st.error_message();
  }

  void Probe(int round) {
    sa::SoftwareInfo info;
    info.set_software_uid("pos");
    sa::SessionInfo reply;
    auto st = session_->Connect(Within(kAnswerWithin).get(), info, &reply);
    EXPECT_TRUE(st.ok()) << "Connect in round " << round << ": " << st.error_message();
    Empty e;
    auto echo = std::async(std::launch::async, [&] { return ping_->Write(e) && ping_->Read(&e); });
    EXPECT_EQ(echo.wait_for(kAnswerWithin), std::future_status::ready)
        << "Ping in round " << round;
    EXPECT_TRUE(echo.get()) << "Ping in round " << round;
    EXPECT_EQ(NewcomerConnect(), "") << "the newcomer's Connect in round " << round;
  }

  zel::testing::TempDir tmp_{"zel-socket-flood"};
  // A log file as the agent writes one: nothing of the flood stays in memory.
  Logger log_{{Logger::WithLogLevel(LogLevel::kInfo), Logger::WithFile(tmp_.File("agent.log"))}};
  bus::EventBus eb_{log_};
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::stop_source keeperStop_;
  std::unique_ptr<core::StateKeeper> keeper_;
  ScriptedPlatform platform_;
  std::stop_source serverStop_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status served_;
  int port_ = 0;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sa::SessionService::Stub> session_;
  std::unique_ptr<grpc::ClientContext> pingCtx_;
  std::unique_ptr<grpc::ClientReaderWriter<Empty, Empty>> ping_;
};

TEST_P(SocketFlood, TheApplicationIsServedAndNothingStays) {
  const sf::Row& row = GetParam();
  channel_ = OwnChannel(port_);
  session_ = sa::SessionService::NewStub(channel_);
  pingCtx_ = Within(std::chrono::seconds(600));
  ping_ = session_->Ping(pingCtx_.get());
  Probe(0);  // warmed up: the first calls of a channel build what later ones reuse
  ASSERT_FALSE(HasFailure());
  const auto before = sf::Footprint::Now();

  const sf::Outcome out = sf::Run(row, port_, kCap, [&](int round) { Probe(round); });

  sf::ExpectBounded(row, out, before);
  sf::ExpectBackWithin(before);
  Probe(out.rounds + 1);  // and the application still works
  ping_->WritesDone();
  EXPECT_TRUE(ping_->Finish().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SocketFlood,
    ::testing::Values(
        sf::Row{"idle_1010", Kind::kIdle, 1010, ""}, sf::Row{"idle_5000", Kind::kIdle, 5000, ""},
        sf::Row{"preface_only_1010", Kind::kPrefaceOnly, 1010, ""},
        sf::Row{"opening_only_1010", Kind::kOpeningOnly, 1010, ""},
        sf::Row{"churn_5000", Kind::kChurn, 5'000, ""},
        sf::Row{"rapid_reset_connect", Kind::kRapidReset, 100'000,
                "/software_agent.SessionService/Connect"},
        sf::Row{"rapid_reset_ping", Kind::kRapidReset, 100'000,
                "/software_agent.SessionService/Ping"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::app_server::testing
