#pragma once

// The table of floods below the call level that both local servers must stand: silent TCP
// connections, connections that send only the HTTP/2 preface, and streams reset as soon as they
// are opened. While a row runs, a legitimate client's probe runs round after round (it fails the
// test itself when a call is not answered within a second); afterwards the process's descriptors,
// threads and resident memory must be back within the bounds below.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_server/raw_http2.h"
#include "support/capture_log.h"
#include "support/proc_status.h"

namespace zel::testing::socket_flood {

// What the process may keep once a row is over. gRPC's executor may keep a few threads it started
// under the load; the sanitizer's allocator keeps freed small blocks mapped.
inline constexpr size_t kDescriptorSlack = 8;
inline constexpr size_t kThreadSlack = 8;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kMemorySlackKiB = 128 * 1024;
#else
inline constexpr long kMemorySlackKiB = 64 * 1024;
#endif
// A relayed connection holds three descriptors (the accepted socket and both ends of the pair to
// gRPC); one that has not sent the preface holds one.
inline constexpr size_t kPerRelayed = 3;
// Connections a server lets wait for their preface.
inline constexpr size_t kWaiting = 1024;
// The legitimate client's own connections while a row holds its flood.
inline constexpr size_t kProbeSlack = 16;
// Room for what else the test process opens while a row holds its connections.
inline constexpr size_t kRoom = 256;

struct Row {
  // Silent; the magic of the preface alone; the whole preface (magic and SETTINGS), then silent;
  // streams opened and reset at once; connections opened with the whole preface and closed at once.
  enum class Kind { kIdle, kPrefaceOnly, kOpeningOnly, kRapidReset, kChurn };
  const char* name;
  Kind kind;
  size_t count;      // connections held, or streams reset
  std::string path;  // the method whose streams are reset
};

struct Footprint {
  size_t descriptors = 0, threads = 0;
  long residentKiB = 0;
  static Footprint Now() {
    return {http2::OpenDescriptors(), Threads(), ResidentKiB()};
  }
};

struct Outcome {
  size_t held = 0;                  // connections held at once
  size_t serverDescriptors = 0;     // the process's descriptors then, the clients' not counted
  bool bounded = true;              // and they came within the row's bound
  http2::ResetFlood reset;          // for the rapid-reset rows
  uint64_t churned = 0;             // connections made and closed, for the churn rows
  int rounds = 0;                   // the legitimate client's rounds during the row
};

// Runs the row against the server on `port` (which holds at most `cap` connections) while
// `probe(round)` runs, at least three rounds, and three while the connections are held.
inline Outcome Run(const Row& row, int port, size_t cap, const std::function<void(int)>& probe) {
  Outcome out;
  const size_t base = http2::OpenDescriptors();
  const size_t bound = base + kProbeSlack +
                       (row.kind == Row::Kind::kOpeningOnly ? cap * kPerRelayed : kWaiting);
  const size_t fixed = base + kWaiting + cap * kPerRelayed + kRoom;
  size_t count = row.count;
  if (row.kind != Row::Kind::kRapidReset && row.kind != Row::Kind::kChurn) {
    const size_t limit = http2::RaiseDescriptorLimit(fixed + count);
    if (limit < fixed + count) {
      // The machine's hard limit is lower: the row holds what it can, and says so.
      count = limit > fixed ? limit - fixed : 0;
      std::cout << row.name << ": the hard descriptor limit " << limit << " allows " << count
                << " of " << row.count << " connections\n";
      ::testing::Test::RecordProperty("connections_used", std::to_string(count));
    }
  }

  std::atomic<bool> held{false}, done{false};
  std::stop_source stop;
  std::jthread flood([&] {
    if (row.kind == Row::Kind::kRapidReset) {
      out.reset = http2::RapidReset(port, row.path, count, stop.get_token());
      done = true;
      return;
    }
    if (row.kind == Row::Kind::kChurn) {
      out.churned = http2::Churn(port, count, stop.get_token());
      done = true;
      return;
    }
    std::vector<int> fds;
    for (size_t i = 0; i < count && !stop.stop_requested(); ++i) {
      const int fd = http2::Dial(port);
      if (fd < 0) break;
      fds.push_back(fd);
      if (row.kind == Row::Kind::kPrefaceOnly) (void)http2::SendAll(fd, http2::kPreface);
      if (row.kind == Row::Kind::kOpeningOnly) (void)http2::SendAll(fd, http2::Opening());
    }
    out.held = fds.size();
    // What the server holds once it has caught up with the flood (gRPC lets go of the
    // connections it was made to drop a moment after they went).
    out.bounded = Eventually([&] {
      out.serverDescriptors = http2::OpenDescriptors() - fds.size();
      return out.serverDescriptors <= bound;
    });
    held = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop.get_token(), [] { return false; });
    for (int fd : fds) ::close(fd);
    done = true;
  });
  int whileHeld = 0;
  for (int round = 1; (!done || round <= 3) && round < 10000; ++round) {
    probe(round);
    out.rounds = round;
    if (held && ++whileHeld >= 3) stop.request_stop();
    if (::testing::Test::HasFailure()) stop.request_stop();
  }
  stop.request_stop();
  flood.join();
  return out;
}

// The bounds after a row, checked against what the process held before it.
inline void ExpectBackWithin(const Footprint& before) {
  EXPECT_TRUE(Eventually(
      [&] { return http2::OpenDescriptors() <= before.descriptors + kDescriptorSlack; }))
      << http2::OpenDescriptors() << " descriptors, " << before.descriptors << " before";
  EXPECT_TRUE(Eventually([&] { return Threads() <= before.threads + kThreadSlack; },
                         std::chrono::seconds(60)))
      << Threads() << " threads, " << before.threads << " before";
  EXPECT_TRUE(Eventually([&] { return ResidentKiB() <= before.residentKiB + kMemorySlackKiB; },
                         std::chrono::seconds(30)))
      << ResidentKiB() << " KiB resident, " << before.residentKiB << " before";
}

// What a row showed of the server's bounds while it ran.
inline void ExpectBounded(const Row& row, const Outcome& out, const Footprint& before) {
  switch (row.kind) {
    case Row::Kind::kIdle:
    case Row::Kind::kPrefaceOnly:
    case Row::Kind::kOpeningOnly:
      // Once the server has caught up: those handed to gRPC at most `cap` (three descriptors
      // each), the others at most as many as may wait for their preface (one each).
      EXPECT_TRUE(out.bounded) << row.name << ": " << out.serverDescriptors << " descriptors, "
                               << before.descriptors << " before";
      break;
    case Row::Kind::kChurn:
      EXPECT_EQ(out.churned, row.count) << row.name;
      break;
    case Row::Kind::kRapidReset:
      EXPECT_EQ(out.reset.streams, row.count) << row.name;
      // Cut off again and again. (The streams counted are those the kernel took from the flood:
      // what a connection had buffered when it was cut never reached the server.)
      EXPECT_GT(out.reset.connections, 1u) << row.name;
      break;
  }
  ::testing::Test::RecordProperty("rounds", std::to_string(out.rounds));
  ::testing::Test::RecordProperty("held", std::to_string(out.held));
  ::testing::Test::RecordProperty("reset_connections", std::to_string(out.reset.connections));
}

}  // namespace zel::testing::socket_flood
