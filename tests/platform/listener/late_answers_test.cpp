// An application that gave up on its registration or verification (no window was open, the
// platform was slow) and asks again: its new call joins the earlier request instead of sending
// another, and an answer that came after the caller had gone is applied and given to the next
// call. One application, one platform id.
#include <future>

#include "fixture.h"

namespace zel::platform::listener::testing {
namespace {

Json RegAnswer(const std::string& temp, const std::string& id) {
  return Json{{"result", Json::array({Json{{"temporary_id", temp}, {"id", id}}})}};
}
Json VerifyAnswer(const std::string& app) {
  return Json{{"result", Json::array({Json{{"application", app}}})}};
}

class LateAnswerTest : public ListenerTest {
 protected:
  LateAnswerTest() {
    // The calls here give up at once, and the listener counts them gone as soon as they have.
    timings_.callerWait = Duration::zero();
    subs_.push_back(bus::Subscribe(eb_, bus::kAppAgentAppWrite, [this](const bus::BusinessApp& a) {
      std::lock_guard lock(mu_);
      written_.push_back(a);
    }));
    subs_.push_back(bus::Subscribe(eb_, bus::kAppAgentAppByIDRequest,
                                   [this](const bus::IDRequest& r, const bus::Meta& m) {
                                     bus::BusinessApp stored;
                                     if (r.ID == "P-pos")
                                       stored = {.ID = "inst-1", .AppUID = "P-pos"};
                                     bus::Reply(eb_, bus::kAgentAppAppResponse, stored, m);
                                   }));
  }

  Result<bus::BusinessApp> Register(const std::string& temp, Duration wait) {
    return bus::CallWithResponse(
        eb_, bus::kAppCloudRegRegisterRequest, bus::kCloudRegAppRegisterResponse,
        [&](std::string) {
          return bus::BusinessApp{.ID = temp, .AppName = "pos", .Version = "1.0"};
        },
        wait);
  }
  Result<bus::BusinessApp> Verify(const std::string& secret, Duration wait) {
    return bus::CallWithResponse(
        eb_, bus::kAppCloudVerifyRequest, bus::kCloudAppVerifyResponse,
        [&](std::string) { return bus::BusinessApp{.AppUID = "P-pos", .Secret = secret}; }, wait);
  }
  std::vector<bus::BusinessApp> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // A call that gives up: no window is open, or the platform is slow.
  void GiveUp(const std::function<Result<bus::BusinessApp>()>& call) {
    EXPECT_FALSE(call().has_value());
  }

  std::mutex mu_;
  std::vector<bus::BusinessApp> written_;
  std::vector<bus::Subscription> subs_;  // last: dropped first
};

TEST_F(LateAnswerTest, ARegistrationRetriedInAClosedWindowJoinsTheQueuedOne) {
  Identity("APP-1", true);
  MakeListener();
  GiveUp([&] { return Register("temp_i1", 100ms); });
  GiveUp([&] { return Register("temp_i2", 100ms); });
  auto retry = std::async(std::launch::async, [&] { return Register("temp_i3", 20s); });
  ASSERT_TRUE(Eventually([&] { return log_.lines->Count("уже ждёт ответа облака") >= 2; }));

  StartWindow();
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, 1));
  platform_.SendToAgent(kAuid, kInRegister, RegAnswer("temp_i1", "P-pos").dump());
  auto got = retry.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AppUID, "P-pos");
  // One request went out for the three calls.
  ASSERT_TRUE(ExportRoundTrip("after"));
  EXPECT_EQ(platform_.On(kOutRegister).size(), 1u);
}

TEST_F(LateAnswerTest, ALateRegistrationIsAppliedAndAnswersTheRetry) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  GiveUp([&] { return Register("temp_i1", 100ms); });
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, 1));
  platform_.SendToAgent(kAuid, kInRegister, RegAnswer("temp_i1", "P-pos").dump());
  // Nobody waits: the platform's id is stored for the instance the request was made for.
  ASSERT_TRUE(Eventually([&] { return !Written().empty(); }));
  EXPECT_EQ(Written()[0].ID, "i1");
  EXPECT_EQ(Written()[0].AppUID, "P-pos");
  EXPECT_EQ(Written()[0].AppName, "pos");

  auto got = Register("temp_i2", 20s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, "temp_i2");
  EXPECT_EQ(got->AppUID, "P-pos");
  ASSERT_TRUE(ExportRoundTrip("after"));
  EXPECT_EQ(platform_.On(kOutRegister).size(), 1u);
  // Kept for one retry: a later registration is a new one.
  auto again = std::async(std::launch::async, [&] { return Register("temp_i3", 20s); });
  ASSERT_TRUE(platform_.WaitFor(kOutRegister, 2));
  platform_.SendToAgent(kAuid, kInRegister, RegAnswer("temp_i3", "P-other").dump());
  EXPECT_EQ(again.get().value_or(bus::BusinessApp{}).AppUID, "P-other");
}

TEST_F(LateAnswerTest, ALateVerificationIsAppliedAndAnswersTheRetryWithTheSameSecret) {
  Identity("APP-1", true);
  MakeListener();
  GiveUp([&] { return Verify("s1", 100ms); });
  // Another secret is another question.
  auto other = std::async(std::launch::async, [&] { return Verify("s2", 100ms); });
  EXPECT_FALSE(other.get().has_value());
  StartWindow();
  ASSERT_TRUE(platform_.WaitFor(kOutVerify, 2));
  platform_.SendToAgent(kAuid, kInVerify, VerifyAnswer("P-pos").dump());
  ASSERT_TRUE(Eventually([&] { return !Written().empty(); }));
  EXPECT_EQ(Written()[0].ID, "inst-1");
  EXPECT_TRUE(Written()[0].Verify);
  EXPECT_TRUE(Written()[0].SetsVerify);

  auto got = Verify("s1", 20s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Verify);
  ASSERT_TRUE(ExportRoundTrip("after"));
  EXPECT_EQ(platform_.On(kOutVerify).size(), 2u);
}

}  // namespace
}  // namespace zel::platform::listener::testing
