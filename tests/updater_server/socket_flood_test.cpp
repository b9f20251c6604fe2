// Floods of the updater port below the call level (see app_server/socket_flood.h), while the
// updater with its Ping stream open goes on asking for the agent's information, and a newcomer
// asks on a connection of its own.

#include <gtest/gtest.h>

#include <future>

#include "app_server/socket_flood.h"
#include "fixture.h"

// Freed memory goes back to the allocator at once instead of waiting in the sanitizer's
// quarantine, so that the resident memory can come back at all.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4:allocator_release_to_os_interval_ms=200";
}

namespace zel::updater_server::testing {
namespace {

namespace sf = zel::testing::socket_flood;
using Kind = sf::Row::Kind;

constexpr size_t kCap = 16;  // the updater server's connections
constexpr auto kAnswerWithin = std::chrono::seconds(1);

class UpdaterSocketFlood : public ::testing::TestWithParam<sf::Row> {
 protected:
  void SetUp() override {
    storage::StorageOptions opts;
    opts.sweep_period = Duration::zero();
    auto st = storage::SqliteStorage::Open(tmp_.File("storage.db"), {"sessions", "tasks"}, opts);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(), tmp_.File("config.yml"));
    keeper_ = std::make_unique<core::StateKeeper>(eb_, *store_, *cnf_, log_, stop_.get_token(),
                                                  nullptr);
    keeper_->subscribe();
    ServerOptions o;
    o.port = 0;
    server_ = NewServer(stop_.get_token(), eb_, *cnf_, log_, std::move(o));
    serving_ = std::jthread([this] { server_->Start(); });
    ASSERT_TRUE(Eventually([&] { return server_->Port() > 0; }));
    port_ = server_->Port();
  }

  void TearDown() override {
    stop_.request_stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    EXPECT_TRUE(eb_.Stop(std::chrono::seconds(30)));
    keeper_.reset();
    store_.reset();
  }

  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return grpc::CreateCustomChannel(ListenAddress("127.0.0.1", port_),
                                     grpc::InsecureChannelCredentials(), args);
  }

  void Probe(int round) {
    ua::SoftwareInfo info;
    auto st = stub_->GetAgentInfo(Context(kAnswerWithin).get(), {}, &info);
    EXPECT_TRUE(st.ok()) << "GetAgentInfo in round " << round << ": " << st.error_message();
    ua::PingMessage msg;
    msg.set_id(round);
    auto echo = std::async(std::launch::async, [&] { return ping_->Write(msg) && ping_->Read(&msg); });
    EXPECT_EQ(echo.wait_for(kAnswerWithin), std::future_status::ready)
        << "Ping in round " << round;
    EXPECT_TRUE(echo.get()) << "Ping in round " << round;
    // With 16 connections, a program that opens whole-preface connections as fast as it can
    // pushes out a newcomer between its preface and its first call, whatever goes first; the
    // updater's own connection, with its Ping stream open, is what must hold then.
    if (GetParam().kind == Kind::kChurn || GetParam().kind == Kind::kOpeningOnly) return;
    auto newcomer = ua::UpdateService::NewStub(Channel());
    st = newcomer->GetAgentInfo(Context(kAnswerWithin).get(), {}, &info);
    EXPECT_TRUE(st.ok()) << "the newcomer's GetAgentInfo in round " << round << ": "
                         << st.error_message();
  }

  zel::testing::TempDir tmp_{"zel-upd-socket-flood"};
  // A log file as the agent writes one: nothing of the flood stays in memory.
  Logger log_{{Logger::WithLogLevel(LogLevel::kInfo), Logger::WithFile(tmp_.File("agent.log"))}};
  bus::EventBus eb_{log_};
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::stop_source stop_;
  std::unique_ptr<core::StateKeeper> keeper_;
  std::unique_ptr<Server> server_;
  std::jthread serving_;
  int port_ = 0;

  std::unique_ptr<ua::UpdateService::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> pingCtx_;
  std::unique_ptr<grpc::ClientReaderWriter<ua::PingMessage, ua::PingMessage>> ping_;
};

TEST_P(UpdaterSocketFlood, TheUpdaterIsServedAndNothingStays) {
  const sf::Row& row = GetParam();
  stub_ = ua::UpdateService::NewStub(Channel());
  pingCtx_ = Context(std::chrono::seconds(600));
  ping_ = stub_->Ping(pingCtx_.get());
  Probe(0);  // warmed up
  ASSERT_FALSE(HasFailure());
  const auto before = sf::Footprint::Now();

  const sf::Outcome out = sf::Run(row, port_, kCap, [&](int round) { Probe(round); });

  sf::ExpectBounded(row, out, before);
  sf::ExpectBackWithin(before);
  Probe(out.rounds + 1);
  ping_->WritesDone();
  EXPECT_TRUE(ping_->Finish().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdaterSocketFlood,
    ::testing::Values(
        sf::Row{"idle_1010", Kind::kIdle, 1010, ""}, sf::Row{"idle_5000", Kind::kIdle, 5000, ""},
        sf::Row{"preface_only_1010", Kind::kPrefaceOnly, 1010, ""},
        sf::Row{"opening_only_1010", Kind::kOpeningOnly, 1010, ""},
        sf::Row{"churn_5000", Kind::kChurn, 5'000, ""},
        sf::Row{"rapid_reset_get_agent_info", Kind::kRapidReset, 100'000,
                "/updater_agent.UpdateService/GetAgentInfo"},
        sf::Row{"rapid_reset_ping", Kind::kRapidReset, 100'000,
                "/updater_agent.UpdateService/Ping"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::updater_server::testing
