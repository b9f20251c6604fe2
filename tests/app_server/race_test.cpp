// Calls of one application that overlap: each is held at a chosen point of its way through the
// bus while the other one runs, so the interleaving is the same on every run.

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "fixture.h"

namespace zel::app_server::testing {
namespace {

// Holds the publisher of a topic until the test opens the gate. The subscription is synchronous,
// so it runs in the publisher's own thread, after the subscribers made before it (the state
// keeper, the scripted platform) were handed the value: the call behind the publication has its
// answer on the way but cannot go on.
template <class T>
class Gate {
 public:
  Gate(bus::EventBus& eb, const bus::Topic<T>& topic, std::function<bool(const T&)> match)
      : match_(std::move(match)) {
    sub_ = bus::SubscribeSync(eb, topic, [this](const T& value) { Hold(value); });
  }
  ~Gate() {
    Open();
    sub_.Reset();
  }

  // True once a matching publication is being held.
  bool Reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void Hold(const T& value) {
    if (!match_(value)) return;
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    // Bounded only so that a test failing before it opens the gate still ends.
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }

  std::function<bool(const T&)> match_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, open_ = false;
  bus::Subscription sub_;
};

class RaceTest : public AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    StartServer();
  }
  // Connect and Register: {session id, instance id} of an application not yet verified.
  std::pair<std::string, std::string> Registered() {
    const std::string sid = Connect();
    sa::RegistrationResponse reg;
    auto status = auth_->Register(Ctx(sid).get(), sa::RegistrationRequest(), &reg);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {sid, reg.software_instance_id()};
  }
  grpc::Status Verify(const std::string& sid, sa::VerificationResponse& reply) {
    sa::VerificationRequest req;
    req.set_token(std::string(ScriptedPlatform::kGoodToken));
    return auth_->Verify(Ctx(sid).get(), req, &reply);
  }
};

// Verify has read the application (whose record names the session) and waits for the platform;
// meanwhile the application disconnects. Storing the verified application must not bring the
// session back.
TEST_F(RaceTest, VerifyDoesNotBringBackADisconnectedSession) {
  const auto [sid, id] = Registered();
  ASSERT_EQ(StoredSession(sid).ID, id);
  Gate<bus::BusinessApp> platformAsked(eb_, bus::kAppCloudVerifyRequest,
                                       [](const bus::BusinessApp&) { return true; });
  auto verify = std::async(std::launch::async, [&, sid = sid] {
    sa::VerificationResponse reply;
    auto status = Verify(sid, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.verified();
  });
  ASSERT_TRUE(platformAsked.Reached());

  google::protobuf::Empty e;
  ASSERT_TRUE(session_->Disconnect(Ctx(sid).get(), e, &e).ok());
  ASSERT_TRUE(Eventually([&] { return StoredSession(sid).SID.empty(); }));

  platformAsked.Open();
  EXPECT_TRUE(verify.get());
  // Verify answered once its application write was done, session step included.
  EXPECT_TRUE(StoredApp(id).Verify);
  EXPECT_EQ(StoredSession(sid).SID, "") << "the disconnected session came back";
}

// Authenticate on a new session has read the application while it was not yet verified; Verify
// on the old session stores it verified before Authenticate writes the application back. The
// binding of the new session must not undo the verification.
TEST_F(RaceTest, AuthenticateDoesNotUndoAConcurrentVerify) {
  const auto [first, id] = Registered();
  const std::string second = Connect();
  Gate<bus::Session> bindingSession(
      eb_, bus::kAppAgentSessionWrite,
      [&, second = second](const bus::Session& s) { return s.SID == second && !s.ID.empty(); });
  auto authenticate = std::async(std::launch::async, [&, id = id] {
    sa::AuthenticationRequest req;
    req.set_software_instance_id(id);
    sa::AuthenticationResponse reply;
    auto status = auth_->Authenticate(Ctx(second).get(), req, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.software_instance_id();
  });
  ASSERT_TRUE(bindingSession.Reached());

  sa::VerificationResponse verified;
  ASSERT_TRUE(Verify(first, verified).ok());
  ASSERT_TRUE(verified.verified());
  ASSERT_TRUE(StoredApp(id).Verify);

  bindingSession.Open();
  EXPECT_EQ(authenticate.get(), id);
  const auto app = StoredApp(id);
  EXPECT_TRUE(app.Verify);
  EXPECT_EQ(app.SID, second);  // the binding itself did happen
  EXPECT_EQ(StoredSession(second).ID, id);
}

}  // namespace
}  // namespace zel::app_server::testing
