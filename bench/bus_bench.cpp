// Speed of the bus against the cheapest possible hand-over between two threads: a round trip of
// a request/answer call should stay within a few times a raw condition-variable ping-pong.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bus/event_bus.h"
#include "bus/records.h"
#include "log/logger.h"

namespace {

using namespace std::chrono_literals;
using zel::bus::EventBus;
using zel::bus::IDRequest;
using zel::bus::Meta;
using zel::bus::Topic;

constexpr Topic<IDRequest> kRequest{"bench.request"};
constexpr Topic<IDRequest> kAnswer{"bench.answer"};
constexpr Topic<int> kEvent{"bench.event"};

class NullOutput : public zel::LogOutput {
 public:
  zel::Status Write(std::string_view) override { return {}; }
};

zel::Logger& QuietLogger() {
  static zel::Logger log({zel::Logger::WithOutput(std::make_shared<NullOutput>())});
  return log;
}

// One side flips the turn and waits for the other to flip it back.
struct Turn {
  std::mutex mu;
  std::condition_variable cv;
  bool mine = true;

  void Pass() {
    std::lock_guard lock(mu);
    mine = !mine;
    cv.notify_one();
  }
  void WaitFor(bool want) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return mine == want; });
  }
};

void BM_RawPingPong(benchmark::State& state) {
  Turn turn;
  std::atomic<bool> stop = false;
  std::jthread peer([&] {
    for (;;) {
      turn.WaitFor(false);
      if (stop) return;
      turn.Pass();
    }
  });
  for (auto _ : state) {
    turn.Pass();
    turn.WaitFor(true);
  }
  stop = true;
  turn.Pass();
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// Publish to an asynchronous handler that signals back: one hand-over each way.
void BM_PublishToHandlerAndBack(benchmark::State& state) {
  EventBus bus(QuietLogger());
  Turn turn;
  auto sub1 = zel::bus::Subscribe(bus, kEvent, [&](int) { turn.Pass(); });
  for (auto _ : state) {
    {
      std::lock_guard lock(turn.mu);
      turn.mine = true;
    }
    zel::bus::Publish(bus, kEvent, 1);
    turn.WaitFor(false);
  }
  state.counters["workers"] = static_cast<double>(bus.Handlers().Workers());
}
BENCHMARK(BM_PublishToHandlerAndBack)->UseRealTime();

// Publications in a row to an asynchronous handler, counted until every one has been handled.
void BM_PublishBurst(benchmark::State& state) {
  EventBus bus(QuietLogger());
  std::atomic<int64_t> handled = 0;
  auto sub2 = zel::bus::Subscribe(bus, kEvent, [&](int) { handled.fetch_add(1, std::memory_order_relaxed); });
  for (auto _ : state) zel::bus::Publish(bus, kEvent, 1);
  bus.Handlers().WaitIdle(60s);
  state.counters["workers"] = static_cast<double>(bus.Handlers().Workers());
  state.SetItemsProcessed(handled.load());
}
BENCHMARK(BM_PublishBurst)->UseRealTime();

// A whole request/answer call answered by an asynchronous responder.
void BM_CallWithResponse(benchmark::State& state) {
  EventBus bus(QuietLogger());
  auto sub3 = zel::bus::Subscribe(bus, kRequest, [&](const IDRequest& req, const Meta& meta) {
    zel::bus::Reply(bus, kAnswer, IDRequest{req.ID}, meta);
  });
  for (auto _ : state) {
    auto answer = zel::bus::CallWithResponse(
        bus, kRequest, kAnswer, [](std::string) { return IDRequest{"x"}; }, 3s);
    if (!answer) state.SkipWithError(answer.error().Text().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["workers"] = static_cast<double>(bus.Handlers().Workers());
}
BENCHMARK(BM_CallWithResponse)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
