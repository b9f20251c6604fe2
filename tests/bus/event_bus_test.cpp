/*
 * Exercises the typed event bus end to end: which handlers a published value reaches, on which
 * thread they run, how a request finds its answer and how the bus stops. The fixture owns one bus
 * that logs into a captured buffer, so a test can check both delivery and log lines. In the
 * request tests a handler on one topic replies on another and passes back the Meta it was given,
 * which ties the answer to the waiting call. Where handlers run asynchronously, tests wait for the
 * pool to go idle before reading results, or hold handlers at a latch or promise to force an
 * overlap. The BusStop tests build a bus of their own, since they need other options or end it for
 * good.
 */
#include "bus/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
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

// Both topics carry the same payload type, so a test that wants a mismatched answer builds another
// Topic over the same name.
constexpr Topic<IDRequest> kRequest{"test.request"};
constexpr Topic<IDRequest> kAnswer{"test.answer"};

class BusTest : public ::testing::Test {
 protected:
  // Member order matters: the logger and the bus are built from this buffer, and destruction runs
  // in reverse, so the subscription goes first, then the bus, then the log it writes to.
  std::shared_ptr<CapturedLog> output_ = std::make_shared<CapturedLog>();
  Logger log_{{Logger::WithOutput(output_), Logger::WithLogLevel(LogLevel::kDebug)}};
  // The short idle timeout lets IdleHandlerThreadsGoAway see the pool shrink to nothing without a
  // long wait.
  EventBus bus_{log_, {.workerIdleTimeout = 50ms}};
  Subscription responder_;

  // Searches the formatted lines, so a part can be message text or a piece of the JSON such as the
  // level pair.
  bool Logged(std::string_view part) const {
    for (const auto& line : output_->Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Answers every request on kRequest with "answer-<id>".
  void Respond() {
    // The handle is kept in a member because the subscription ends with it; a local one would be
    // gone before the first request. Passing meta on to Reply is what lets the waiting call
    // recognise its answer.
    responder_ = Subscribe(bus_, kRequest, [this](const IDRequest& req, const Meta& meta) {
      Reply(bus_, kAnswer, IDRequest{"answer-" + req.ID}, meta);
    });
  }
};

// Publishes four values of different types under one topic name. The typed handler must see just
// the Session, so it counts 1. The std::any handler sees the BusinessApp, the pointer and the
// Session but not the empty any, so it counts 3.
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
    // Declared after the counters and lambdas, so the handlers are dropped before the variables
    // they refer to.
    Subscription sub2, sub3;
    if (sync) {
      sub2 = SubscribeSync(bus_, sessions, onSession);
      sub3 = SubscribeSync(bus_, Topic<std::any>{name}, onAny);
    } else {
      sub2 = Subscribe(bus_, sessions, onSession);
      sub3 = Subscribe(bus_, Topic<std::any>{name}, onAny);
    }

    Publish(bus_, Topic<BusinessApp>{name}, BusinessApp{.SID = "s1"});
    // A shared pointer to a Session is another type than a Session, so it counts for the std::any
    // handler alone.
    Publish(bus_, Topic<std::shared_ptr<Session>>{name}, std::make_shared<Session>());
    Publish(bus_, Topic<std::any>{name}, std::any{});  // no value at all: nobody
    Publish(bus_, sessions, Session{.SID = "s1"});
    // Needed for the asynchronous pass, where handlers may still be running; in the synchronous
    // pass they finished inside Publish.
    ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
    EXPECT_EQ(sessionCalls, 1);
    EXPECT_EQ(anyCalls, 3);
  }
  // Publishing to a topic without subscribers is silent even at debug level. The empty log also
  // covers the loop above: values that matched no type left no line either.
  Publish(bus_, Topic<Session>{"test.nobody"}, Session{});
  EXPECT_TRUE(output_->Lines().empty());
}

// A null TaskPtr is still a value of its type, unlike an empty std::any, so the handler is called
// with it and records false. The real pointer records true. The Task published by value under the
// same name does not match the pointer type, which leaves exactly two entries.
TEST_F(BusTest, NullPointerMatchesItsPointerType) {
  std::vector<bool> seen;  // guarded by running synchronously
  auto sub6 = SubscribeSync(bus_, kAppAppTaskStatusResponse, [&](const TaskPtr& t) { seen.push_back(!!t); });
  Publish(bus_, kAppAppTaskStatusResponse, nullptr);
  Publish(bus_, kAppAppTaskStatusResponse, std::make_shared<Task>());
  Publish(bus_, Topic<Task>{kAppAppTaskStatusResponse.Name}, Task{});
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(BusTest, SyncHandlersRunInThePublisherInSubscriptionOrder) {
  std::vector<int> order;  // a race here would be reported under the thread sanitizer
  std::thread::id handlerThread;
  const Topic<Param> topic{"test.sync"};
  auto sub7 = SubscribeSync(bus_, topic, [&](const Param& p) {
    handlerThread = std::this_thread::get_id();
    order.push_back(p.Value.get<int>());
  });
  // The factor of ten tells the two handlers apart: the value 1 gives {1, 10} in subscription
  // order and would give {10, 1} the other way round.
  auto sub8 = SubscribeSync(bus_, topic, [&](const Param& p) { order.push_back(10 * p.Value.get<int>()); });
  Publish(bus_, topic, Param{.Key = "k", .Value = 1});
  // Reading handlerThread and order here without a lock or a wait is right only because both
  // handlers finished before Publish returned.
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 10}));
}

TEST_F(BusTest, AsyncHandlersRunConcurrentlyForEveryPublication) {
  const Topic<int> topic{"test.async"};
  constexpr int kPublications = 5;
  // Every invocation waits for all the others: only possible if each runs in a task of its own.
  std::latch all(kPublications);
  std::atomic<int> done = 0;
  auto sub9 = Subscribe(bus_, topic, [&](int) {
    all.arrive_and_wait();
    ++done;
  });
  for (int i = 0; i < kPublications; ++i) Publish(bus_, topic, i);
  // If the handlers ran in turn, the first would stay at the latch waiting for the other four and
  // this wait would run out.
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_EQ(done, kPublications);
}

// Inline handlers run in each publisher's thread with no turns: every publisher is in the handler
// at once, and each publication has been handled when its Publish returns.
TEST_F(BusTest, InlineHandlersLetPublishersInTogether) {
  const Topic<int> topic{"test.inline"};
  constexpr int kPublishers = 4;
  std::latch all(kPublishers);  // reached only when every publisher is in the handler at once
  std::mutex mu;
  std::set<std::thread::id> handled, published;
  // The lock is taken only after the latch. Taken before it, the first handler would hold the
  // mutex while waiting for publishers that could not get in.
  auto sub = SubscribeInline(bus_, topic, [&](int) {
    all.arrive_and_wait();
    std::lock_guard lock(mu);
    handled.insert(std::this_thread::get_id());
  });
  std::atomic<int> returnedHandled = 0;
  {
    // The jthreads join at the end of this block, so the sets can be compared below without the
    // mutex. All four threads are alive together at the latch, so no thread id is used twice.
    std::vector<std::jthread> publishers;
    for (int i = 0; i < kPublishers; ++i)
      publishers.emplace_back([&, i] {
        Publish(bus_, topic, i);
        std::lock_guard lock(mu);
        published.insert(std::this_thread::get_id());
        // The handler must have stored this very thread's id by the time its own Publish is back,
        // so each publisher adds one and the count reaches 4.
        if (handled.contains(std::this_thread::get_id())) ++returnedHandled;
      });
  }
  EXPECT_EQ(handled, published);
  EXPECT_EQ(returnedHandled, kPublishers);
}

TEST_F(BusTest, CallReturnsTheAnswerAndLeavesNothingBehind) {
  Respond();
  std::string requestId;
  // The callback is given the generated request id and returns the request to publish, so a caller
  // can note the id beforehand.
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer,
      [&](std::string id) {
        requestId = id;
        return IDRequest{"r1"};
      },
      20s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ID, "answer-r1");
  // The id has the text form of a version 4 UUID: 36 characters in groups of 8-4-4-4-12. The third
  // group starts at index 8+1+4+1 = 14, and its first digit is the version.
  EXPECT_EQ(requestId.size(), 36u);
  EXPECT_EQ(requestId[14], '4');
  // The call's own subscription to the answer topic is gone by the time it returns, while the
  // responder's on the request topic stays.
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
  EXPECT_EQ(bus_.SubscriptionCount(kRequest.Name), 1u);
}

TEST_F(BusTest, AnswerGivenBeforeTheCallerWaitsIsNotMissed) {
  // A synchronous responder replies while the request is still being published, before the caller
  // can start to wait. The answer arrives only if the call subscribes to the answer topic before
  // it publishes.
  auto sub10 = SubscribeSync(bus_, kRequest, [this](const IDRequest& req, const Meta& meta) {
    Reply(bus_, kAnswer, IDRequest{req.ID}, meta);
  });
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{"now"}; }, 20s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ID, "now");
}

TEST_F(BusTest, NullPointerIsAnAnswer) {
  // The pending-task request takes any value and is answered with "nothing pending".
  auto sub11 = Subscribe(bus_, kAppAppPendingTaskRequest, [this](const std::any& req, const Meta& meta) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
    // request type fails here as an ordinary check.
    EXPECT_TRUE(std::any_cast<CommonRequest>(&req));
    Reply(bus_, kAppAppPendingTaskResponse, nullptr, meta);
  });
  auto answer = CallWithResponse(
      bus_, kAppAppPendingTaskRequest, kAppAppPendingTaskResponse,
      [](std::string) { return CommonRequest{}; }, 20s);
  // Two separate questions: whether an answer came at all, and whether the pointer inside it is
  // null. A null answer must not be taken for a timeout.
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, nullptr);
}

// Each case but the first answers with something that differs from the expected reply in one
// respect: the request id, the value type or the topic. None may end the call, so it runs into its
// timeout and still removes its subscription.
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
    // A fresh bus per case keeps one case's late work out of the next. They all log to the same
    // buffer, so the final check for an empty log covers the five cases together.
    EventBus bus(log);
    std::atomic<int> answered = 0;
    Subscription sub12;
    if (c.respond)
      sub12 = SubscribeSync(bus, kRequest, [&](const IDRequest&, const Meta& meta) {
        c.respond(bus, meta);
        ++answered;
      });
    auto answer = CallWithResponse(
        bus, kRequest, kAnswer, [](std::string) { return IDRequest{}; }, 30ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(),
              "таймаут ожидания ответа в test.answer: context deadline exceeded");
    // The cause can be tested by identity as well as read from the text, so callers need not
    // compare strings.
    EXPECT_TRUE(answer.error().Is(kDeadlineExceeded));
    // Shows that the responder did run, so the timeout comes from an answer that was rejected and
    // not from one never sent.
    EXPECT_EQ(answered, c.respond ? 1 : 0);
    EXPECT_EQ(bus.SubscriptionCount(kAnswer.Name), 0u);
  }
  EXPECT_TRUE(output_->Lines().empty());
}

TEST_F(BusTest, StoppedCallEndsAtOnce) {
  std::stop_source stop;
  // The stop is requested before the call begins. With a timeout of an hour, a call that ignored
  // its token would hang the test rather than pass slowly.
  stop.request_stop();
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{}; }, 1h, stop.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "таймаут ожидания ответа в test.answer: context canceled");
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
}

TEST_F(BusTest, FirstOfTwoAnswersWinsAndTheLateOneIsDropped) {
  Meta request;
  auto sub13 = SubscribeSync(bus_, kRequest, [&](const IDRequest&, const Meta& meta) {
    // Keeps a copy of the request's Meta past the call, so the late reply below carries the right
    // id and is dropped only because nobody waits any more.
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
  auto sub14 = Subscribe(bus_, kRequest, [&](const IDRequest& req, const Meta& meta) {
    std::vector<std::pair<IDRequest, Meta>> all;
    {
      std::lock_guard lock(mu);
      held.emplace_back(req, meta);
      // The first 199 handlers just store their request and return. The one that brings the count
      // to 200 takes the whole list and answers for all, after the lock is released so that
      // replies are not sent under it.
      if (held.size() < kCalls) return;
      all.swap(held);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      Reply(bus_, Topic<Session>{kAnswer.Name}, Session{.SID = "decoy"}, it->second);
      // This decoy has the right type but no request id, and it names the first request held. Any
      // other caller that accepted it would report somebody else's number.
      Publish(bus_, kAnswer, IDRequest{"answer-" + all.front().first.ID});
      Reply(bus_, kAnswer, IDRequest{"answer-" + it->first.ID}, it->second);
    }
  });

  // Sized up front so that each thread writes only its own element and needs no lock; the jthreads
  // join before the vector is read.
  std::vector<std::string> got(kCalls);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        auto answer = CallWithResponse(
            bus_, kRequest, kAnswer, [i](std::string) { return IDRequest{std::to_string(i)}; },
            60s);
        // On failure the error text takes the place of the answer, so the comparison below prints
        // why that call failed.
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
  // Fifty calls in a row would show a leak as leftover subscriptions here, or as a handler task
  // that never ends in the wait below.
  EXPECT_EQ(bus_.SubscriptionCount(kAnswer.Name), 0u);
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
}

TEST_F(BusTest, BlockedHandlersDoNotStarveOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked = 0;
  constexpr int kBlocked = 8;
  auto sub15 = Subscribe(bus_, Topic<int>{"test.slow"}, [&](int) {
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  for (int i = 0; i < kBlocked; ++i) Publish(bus_, Topic<int>{"test.slow"}, i);
  // The counter rises before the handler waits, so eight means that all eight handlers have
  // started and hold a worker each. Only then does the fast topic prove anything.
  ASSERT_TRUE(Eventually([&] { return blocked == kBlocked; }));

  // Both a plain handler and a whole call get through while every earlier handler blocks.
  std::promise<void> fast;
  auto sub16 = Subscribe(bus_, Topic<int>{"test.fast"}, [&](int) { fast.set_value(); });
  Publish(bus_, Topic<int>{"test.fast"}, 0);
  EXPECT_EQ(fast.get_future().wait_for(20s), std::future_status::ready);
  Respond();
  auto answer = CallWithResponse(
      bus_, kRequest, kAnswer, [](std::string) { return IDRequest{"c"}; }, 20s);
  // An EXPECT lets the test go on to the release below even when the call fails; otherwise the
  // eight handlers would stay blocked.
  EXPECT_TRUE(answer);

  {
    // The flag changes under the mutex, so a handler that has just found it false and is about to
    // wait cannot miss the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(bus_.Handlers().WaitIdle(20s));
}

TEST_F(BusTest, HandlerFaultIsLoggedAndTheBusCarriesOn) {
  const Topic<int> topic{"test.faulty"};
  std::atomic<int> calls = 0;
  // Both handlers throw for the value 1 and pass for 2, so the second publication shows that each
  // subscription outlives its fault.
  auto sub17 = Subscribe(bus_, topic, [&](int v) {
    ++calls;
    if (v == 1) throw std::runtime_error("async boom");
  });
  auto sub18 = SubscribeSync(bus_, topic, [&](int v) {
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
    // The two faults may be reported from different threads, the publisher's and a worker's, so
    // the list needs a lock.
    std::lock_guard lock(mu);
    reported.emplace_back(t);
  });
  Publish(bus_, topic, 1);
  ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
  std::lock_guard lock(mu);
  // One publication gives two entries, one for the synchronous handler and one for the
  // asynchronous one, both under the same topic.
  EXPECT_EQ(reported, (std::vector<std::string>{"test.faulty", "test.faulty"}));
}

TEST_F(BusTest, SubscriptionWithoutHandlerIsLogged) {
  // An empty std::function and a null function pointer both count as no handler: each logs one
  // error line and adds no subscription, which the count of zero below confirms.
  auto sub19 = Subscribe(bus_, Topic<int>{"test.none"}, std::function<void(int)>{});
  auto sub20 = SubscribeSync(bus_, Topic<int>{"test.none"}, static_cast<void (*)(int)>(nullptr));
  const auto lines = output_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[0].find("Не удалось подписаться на топик test.none обработчик не задан"),
            std::string::npos);
  EXPECT_EQ(bus_.SubscriptionCount("test.none"), 0u);
}

TEST_F(BusTest, IdleHandlerThreadsGoAway) {
  // The latch makes the two handlers overlap, so at least two workers exist before the pool is
  // expected to shrink to zero.
  std::latch both(2);
  auto sub21 = Subscribe(bus_, Topic<int>{"test.idle"}, [&](int) { both.arrive_and_wait(); });
  Publish(bus_, Topic<int>{"test.idle"}, 1);
  Publish(bus_, Topic<int>{"test.idle"}, 2);
  ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_TRUE(Eventually([&] { return bus_.Handlers().Workers() == 0; }));
}

TEST_F(BusTest, DroppedSubscriptionStopsHandlingAndWaitsForItsRunningCall) {
  const Topic<int> topic{"test.owned"};
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be waited on by more than one invocation, and setting the promise once
  // releases them all.
  auto released = release.get_future().share();
  std::atomic<int> calls = 0;
  std::atomic<bool> finished = false;
  auto sub = Subscribe(bus_, topic, [&](int) {
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    finished = true;
  });
  Publish(bus_, topic, 1);
  entered.get_future().wait();

  // Reset blocks while the handler runs; it returns only once the handler has finished.
  auto dropping = std::async(std::launch::async, [&] { sub.Reset(); });
  // Must come before the release: a timeout here means that Reset is still blocked by the running
  // handler.
  EXPECT_EQ(dropping.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  // Joins the dropping thread. The handler sets finished as its last step, so seeing it true right
  // after Reset returns proves that Reset waited.
  dropping.get();
  EXPECT_TRUE(finished);
  EXPECT_EQ(bus_.SubscriptionCount(topic.Name), 0u);
  Publish(bus_, topic, 2);
  ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
  EXPECT_EQ(calls, 1);
}

TEST_F(BusTest, HandlerMayDropItsOwnSubscription) {
  const Topic<int> topic{"test.self"};
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    Subscription sub;
    std::atomic<int> calls = 0;
    auto handler = [&](int) {
      ++calls;
      sub.Reset();  // must not wait for itself
    };
    // The handler refers to sub, so the handle has to be assigned before the first publication can
    // run it.
    sub = sync ? SubscribeSync(bus_, topic, handler) : Subscribe(bus_, topic, handler);
    Publish(bus_, topic, 1);
    // In the asynchronous pass this ensures that the handler has dropped its subscription before
    // the second publication, which could otherwise still reach it.
    ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
    Publish(bus_, topic, 2);
    ASSERT_TRUE(bus_.Handlers().WaitIdle(20s));
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(BusTest, MovedHandleKeepsTheSubscription) {
  const Topic<int> topic{"test.moved"};
  std::atomic<int> calls = 0;
  Subscription kept;
  {
    auto sub = SubscribeSync(bus_, topic, [&](int) { ++calls; });
    // The local handle is destroyed at the end of this block. Having been moved from, it no longer
    // ends the subscription.
    kept = std::move(sub);
  }
  Publish(bus_, topic, 1);
  EXPECT_EQ(calls, 1);
  // Assigning an empty handle releases the one held before, so the second publication finds no
  // handler.
  kept = Subscription{};
  Publish(bus_, topic, 2);
  EXPECT_EQ(calls, 1);
}

TEST(BusStop, CallsAfterTheStopPublishNothingAndWaitingCallsEnd) {
  auto output = std::make_shared<CapturedLog>();
  Logger log({Logger::WithOutput(output)});
  std::stop_source process;
  // The bus gets the process stop token itself, so calls end on it without being passed a token of
  // their own.
  EventBus bus(log, {.stop = process.get_token()});
  std::atomic<int> requests = 0;
  // Counts requests but never replies, which keeps the first call waiting until the stop.
  auto counter = SubscribeSync(bus, kRequest, [&](const IDRequest&) { ++requests; });
  auto call = [&](Duration timeout) {
    return CallWithResponse(bus, kRequest, kAnswer, [](std::string) { return IDRequest{}; },
                            timeout);
  };

  // A call waiting for an answer ends as soon as the process stop is given.
  auto waiting = std::async(std::launch::async, [&] { return call(60s); });
  // Seeing the request proves that the call got as far as publishing, so the stop ends a call
  // under way and not one refused at the start.
  ASSERT_TRUE(Eventually([&] { return requests == 1; }));
  process.request_stop();
  auto first = waiting.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "таймаут ожидания ответа в test.answer: context canceled");
  EXPECT_TRUE(first.error().Is(kCanceled));

  // Later calls fail at once and never reach a handler.
  auto later = call(60s);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kCanceled));
  EXPECT_EQ(requests, 1);
}

TEST(BusStop, StopDrainsQueuedHandlersThenRefusesEverything) {
  auto output = std::make_shared<CapturedLog>();
  Logger log({Logger::WithOutput(output)});
  EventBus bus(log);
  const Topic<int> topic{"test.drain"};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> handled = 0;
  auto sub = Subscribe(bus, topic, [&](int) {
    released.wait();
    ++handled;
  });
  for (int i = 0; i < 5; ++i) Publish(bus, topic, i);
  // Handlers still blocked: the stop gives up at its limit and says so.
  EXPECT_FALSE(bus.Stop(20ms));
  // The bus counts as stopped although handlers are still running: the time limit bounds the wait,
  // not the decision to stop. A second Stop can then wait for the rest.
  EXPECT_TRUE(bus.Stopped());
  release.set_value();
  EXPECT_TRUE(bus.Stop(20s));
  EXPECT_EQ(handled, 5);  // what was published before the stop is not lost
  // Publishing after the stop is ignored without an error, so the count stays at 5, while a call
  // is told through kCanceled.
  Publish(bus, topic, 6);
  EXPECT_TRUE(bus.Handlers().WaitIdle(20s));
  EXPECT_EQ(handled, 5);
  auto call = CallWithResponse(bus, kRequest, kAnswer, [](std::string) { return IDRequest{}; }, 1s);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(kCanceled));
}

TEST(BusStop, CeilingOfHandlerThreadsIsLogged) {
  auto output = std::make_shared<CapturedLog>();
  Logger log({Logger::WithOutput(output)});
  EventBus bus(log, {.maxWorkers = 2});
  const Topic<int> topic{"test.flood"};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> handled = 0;
  auto sub = Subscribe(bus, topic, [&](int) {
    released.wait();
    ++handled;
  });
  for (int i = 0; i < 6; ++i) Publish(bus, topic, i);
  // The text and the warn level must be on the same line, so an unrelated warning does not satisfy
  // the check.
  auto logged = [&] {
    for (const auto& line : output->Lines())
      if (line.find("Достигнут предел потоков обработчиков шины (2)") != std::string::npos &&
          line.find(R"("level":"warn")") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(Eventually(logged));
  // Of six publications two occupy the workers and four wait in the queue. After the release all
  // six are handled, so the ceiling delays work but does not drop it.
  EXPECT_EQ(bus.Handlers().Workers(), 2u);
  release.set_value();
  EXPECT_TRUE(bus.Handlers().WaitIdle(20s));
  EXPECT_EQ(handled, 6);
}

}  // namespace
}  // namespace zel::bus
