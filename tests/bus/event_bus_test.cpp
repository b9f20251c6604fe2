#include "bus/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/records.h"
#include "bus/test_support.h"
#include "bus/topics.h"

namespace zel::bus {
namespace {

using testing::CapturedLog;
using testing::Eventually;
using namespace std::chrono_literals;

constexpr Topic<IDRequest> kRequest{"test.request"};
constexpr Topic<IDRequest> kAnswer{"test.answer"};

class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<CapturedLog> output_ = std::make_shared<CapturedLog>();
  Logger log_{{Logger::WithOutput(output_), Logger::WithLogLevel(LogLevel::kDebug)}};
  EventBus bus_{log_, {.workerIdleTimeout = 50ms}};

  bool Logged(std::string_view part) const {
    for (const auto& line : output_->Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Answers every request on kRequest with "answer-<id>".
  void Respond() {
    Subscribe(bus_, kRequest, [this](const IDRequest& req, const Meta& meta) {
      Reply(bus_, kAnswer, IDRequest{"answer-" + req.ID}, meta);
    });
  }
};

TEST_F(BusTest, HandlersSeeOnlyValuesOfTheirOwnType) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    const std::string name = sync ? "test.filter.sync" : "test.filter.async";
    const Topic<Session> sessions{name};
    std::atomic<int> sessionCalls = 0, anyCalls = 0;
    auto onSession = [&](const Session& s) {
      EXPECT_EQ(s.SID, "s1");
      ++sessionCalls;
    };
    auto onAny = [&](const std::any&) { ++anyCalls; };
    if (sync) {
      SubscribeSync(bus_, sessions, onSession);
      SubscribeSync(bus_, Topic<std::any>{name}, onAny);
    } else {
      Subscribe(bus_, sessions, onSession);
      Subscribe(bus_, Topic<std::any>{name}, onAny);
    }

    Publish(bus_, Topic<BusinessApp>{name}, BusinessApp{.SID = "s1"});
    Publish(bus_, Topic<std::shared_ptr<Session>>{name}, std::make_shared<Session>());
    Publish(bus_, Topic<std::any>{name}, std::any{});  // no value at all: nobody
    Publish(bus_, sessions, Session{.SID = "s1"});
    ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
    EXPECT_EQ(sessionCalls, 1);
    EXPECT_EQ(anyCalls, 3);
  }
  Publish(bus_, Topic<Session>{"test.nobody"}, Session{});
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(BusTest, NullPointerMatchesItsPointerType) {
  std::vector<bool> seen;  // guarded by running synchronously
  SubscribeSync(bus_, kAppAppTaskStatusResponse, [&](const TaskPtr& t) { seen.push_back(!!t); });
  Publish(bus_, kAppAppTaskStatusResponse, nullptr);
  Publish(bus_, kAppAppTaskStatusResponse, std::make_shared<Task>());
  Publish(bus_, Topic<Task>{kAppAppTaskStatusResponse.Name}, Task{});
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(BusTest, SyncHandlersRunInThePublisherInSubscriptionOrder) {
  std::vector<int> order;  // a race here would be reported under the thread sanitizer
  std::thread::id handlerThread;
  const Topic<Param> topic{"test.sync"};
  SubscribeSync(bus_, topic, [&](const Param& p) {
    handlerThread = std::this_thread::get_id();
    order.push_back(p.Value.get<int>());
  });
  SubscribeSync(bus_, topic, [&](const Param& p) { order.push_back(10 * p.Value.get<int>()); });
  Publish(bus_, topic, Param{.Key = "k", .Value = 1});
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 10}));
}

TEST_F(BusTest, AsyncHandlersRunConcurrentlyForEveryPublication) {
  const Topic<int> topic{"test.async"};
  constexpr int kPublications = 5;
  // Every invocation waits for all the others: only possible if each runs in a task of its own.
  std::latch all(kPublications);
  std::atomic<int> done = 0;
  Subscribe(bus_, topic, [&](int) {
    all.arrive_and_wait();
    ++done;
  });
  for (int i = 0; i < kPublications; ++i) Publish(bus_, topic, i);
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_EQ(done, kPublications);
}

TEST_F(BusTest, CallReturnsTheAnswerAndLeavesNothingBehind) {
  Respond();
  std::string requestId;
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer,
      [&](std::string id) {
        requestId = id;
        return IDRequest{"r1"};
      },
      20s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ID, "answer-r1");
  EXPECT_EQ(requestId.size(), 36u);
  EXPECT_EQ(requestId[14], '4');
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
  EXPECT_EQ(bus_.SubscriptionCount(kRequest.Name), 1u);
}

TEST_F(BusTest, AnswerGivenBeforeTheCallerWaitsIsNotMissed) {
  SubscribeSync(bus_, kRequest, [this](const IDRequest& req, const Meta& meta) {
    Reply(bus_, kAnswer, IDRequest{req.ID}, meta);
  });
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{"now"}; }, 20s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ID, "now");
}

TEST_F(BusTest, NullPointerIsAnAnswer) {
  // The pending-task request takes any value and is answered with "nothing pending".
  Subscribe(bus_, kAppAppPendingTaskRequest, [this](const std::any& req, const Meta& meta) {
    EXPECT_TRUE(std::any_cast<CommonRequest>(&req));
    Reply(bus_, kAppAppPendingTaskResponse, nullptr, meta);
  });
  auto answer = CallWithResponse(
      bus_, kAppAppPendingTaskRequest, kAppAppPendingTaskResponse,
      [](std::string) { return CommonRequest{}; }, 20s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, nullptr);
}

TEST_F(BusTest, CallTimesOutUnlessItsOwnAnswerComes) {
  struct Case {
    std::string name;
    std::function<void(EventBus&, const Meta&)> respond;  // null: nobody answers
  };
  const Case cases[] = {
      {"no responder", nullptr},
      {"answer without the request id",
       [](EventBus& bus, const Meta&) { Publish(bus, kAnswer, IDRequest{"x"}); }},
      {"answer carrying another request id",
       [](EventBus& bus, const Meta&) { Publish(bus, kAnswer, IDRequest{"x"}, Meta{"other"}); }},
      {"answer of another type",
       [](EventBus& bus, const Meta& m) { Reply(bus, Topic<Session>{kAnswer.Name}, {}, m); }},
      {"answer on another topic",
       [](EventBus& bus, const Meta& m) { Reply(bus, Topic<IDRequest>{"test.other"}, {}, m); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger log({Logger::WithOutput(output_)});
    EventBus bus(log);
    std::atomic<int> answered = 0;
    if (c.respond)
      SubscribeSync(bus, kRequest, [&](const IDRequest&, const Meta& meta) {
        c.respond(bus, meta);
        ++answered;
      });
    auto answer = CallWithResponse(
        bus, kRequest, kAnswer, [](std::string) { return IDRequest{}; }, 30ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(),
              "таймаут ожидания ответа в test.answer: context deadline exceeded");
    EXPECT_TRUE(answer.error().Is(kDeadlineExceeded));
    EXPECT_EQ(answered, c.respond ? 1 : 0);
    EXPECT_EQ(bus.SubscriptionCount(kAnswer.Name), 0u);
  }
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(BusTest, StoppedCallEndsAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{}; }, 1h, stop.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "таймаут ожидания ответа в test.answer: context canceled");
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
}

TEST_F(BusTest, FirstOfTwoAnswersWinsAndTheLateOneIsDropped) {
  Meta request;
  SubscribeSync(bus_, kRequest, [&](const IDRequest&, const Meta& meta) {
    request = meta;
    Reply(bus_, kAnswer, IDRequest{"first"}, meta);
    Reply(bus_, kAnswer, IDRequest{"second"}, meta);
  });
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{}; }, 20s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ID, "first");
  // An answer that comes after the call has ended reaches nobody and costs nothing.
  Reply(bus_, kAnswer, IDRequest{"late"}, request);
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(BusTest, OverlappingCallsOnOneAnswerTopicEachGetTheirOwnAnswer) {
  constexpr int kCalls = 200;
  // The responder holds every request back until all calls wait at once, then answers in
  // reverse order, with decoys around each answer: a wrong type under the right id and an
  // uncorrelated value of the right type.
  std::mutex mu;
  std::vector<std::pair<IDRequest, Meta>> held;
  Subscribe(bus_, kRequest, [&](const IDRequest& req, const Meta& meta) {
    std::vector<std::pair<IDRequest, Meta>> all;
    {
      std::lock_guard lock(mu);
      held.emplace_back(req, meta);
      if (held.size() < kCalls) return;
      all.swap(held);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      Reply(bus_, Topic<Session>{kAnswer.Name}, Session{.SID = "decoy"}, it->second);
      Publish(bus_, kAnswer, IDRequest{"answer-" + all.front().first.ID});
      Reply(bus_, kAnswer, IDRequest{"answer-" + it->first.ID}, it->second);
    }
  });

  std::vector<std::string> got(kCalls);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        auto answer = CallWithResponse(
            bus_, kRequest, kAnswer, [i](std::string) { return IDRequest{std::to_string(i)}; },
            60s);
        got[i] = answer ? answer->ID : answer.error().Text();
      });
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "answer-" + std::to_string(i));
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
}

TEST_F(BusTest, RepeatedCallsLeaveNoTasksOrSubscriptions) {
  Respond();
  for (int i = 0; i < 50; ++i) {
    auto answer = CallWithResponse(
        bus_, kRequest, kAnswer, [i](std::string) { return IDRequest{std::to_string(i)}; }, 20s);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->ID, "answer-" + std::to_string(i));
  }
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
}

TEST_F(BusTest, BlockedHandlersDoNotStarveOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked = 0;
  constexpr int kBlocked = 8;
  Subscribe(bus_, Topic<int>{"test.slow"}, [&](int) {
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  for (int i = 0; i < kBlocked; ++i) Publish(bus_, Topic<int>{"test.slow"}, i);
  ASSERT_TRUE(Eventually([&] { return blocked == kBlocked; }));

  // Both a plain handler and a whole call get through while every earlier handler blocks.
  std::promise<void> fast;
  Subscribe(bus_, Topic<int>{"test.fast"}, [&](int) { fast.set_value(); });
  Publish(bus_, Topic<int>{"test.fast"}, 0);
  EXPECT_EQ(fast.get_future().wait_for(20s), std::future_status::ready);
  Respond();
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{"c"}; }, 20s);
  EXPECT_TRUE(answer);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
}

TEST_F(BusTest, HandlerFaultIsLoggedAndTheBusCarriesOn) {
  const Topic<int> topic{"test.faulty"};
  std::atomic<int> calls = 0;
  Subscribe(bus_, topic, [&](int v) {
    ++calls;
    if (v == 1) throw std::runtime_error("async boom");
  });
  SubscribeSync(bus_, topic, [&](int v) {
    if (v == 1) throw std::runtime_error("sync boom");
  });
  Publish(bus_, topic, 1);  // the synchronous fault does not reach the publisher
  Publish(bus_, topic, 2);
  ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(Logged(R"("level":"error")"));
  EXPECT_TRUE(Logged("Сбой обработчика топика test.faulty: async boom"));
  EXPECT_TRUE(Logged("Сбой обработчика топика test.faulty: sync boom"));

  // A fault reporter put in place of the log receives the topic with the fault.
  std::mutex mu;
  std::vector<std::string> reported;
  bus_.SetFaultHandler([&](std::string_view t, std::exception_ptr) {
    std::lock_guard lock(mu);
    reported.emplace_back(t);
  });
  Publish(bus_, topic, 1);
  ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"test.faulty", "test.faulty"}));
}

TEST_F(BusTest, SubscriptionWithoutHandlerIsLogged) {
  Subscribe(bus_, Topic<int>{"test.none"}, std::function<void(int)>{});
  SubscribeSync(bus_, Topic<int>{"test.none"}, static_cast<void (*)(int)>(nullptr));
  const auto lines = output_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[0].find("Не удалось подписаться на топик test.none обработчик не задан"),
            std::string::npos);
  EXPECT_EQ(bus_.SubscriptionCount("test.none"), 0u);
}

TEST_F(BusTest, IdleHandlerThreadsGoAway) {
  std::latch both(2);
  Subscribe(bus_, Topic<int>{"test.idle"}, [&](int) { both.arrive_and_wait(); });
  Publish(bus_, Topic<int>{"test.idle"}, 1);
  Publish(bus_, Topic<int>{"test.idle"}, 2);
  ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_TRUE(Eventually([&] { return bus_.Handlers().Workers() == 0; }));
}

}  // namespace
}  // namespace zel::bus
