/*
 * Computes retry delays and random pauses, and waits in a way that a stop token can cut short.
 * Jitter goes through JitterLock, which draws a length from JitterDuration and hands it to
 * SleepFor; the token is checked before and after the wait, and a stop seen there keeps the
 * operation from starting. All draws share one generator behind a mutex.
 */
#include "foundation/retry.h"

#include <cmath>
#include <condition_variable>
#include <random>

#include "foundation/mutex.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// The process's one source of jitter.
struct Generator {
  Mutex mu;
  std::mt19937_64 gen ZEL_GUARDED_BY(mu){std::random_device{}()};
};
Generator& TheGenerator() {
  static Generator g;
  return g;
}

}  // namespace

const Error& ErrStopped() {
  static const Error err("context canceled");
  return err;
}

Duration RetryTimeout(int attempt) {
  if (attempt <= 0) return 5s;
  // 720^0.2 is about 3.73, so attempt 1 gives about 18.6 s and attempt 5 reaches 5 s x 720, one
  // hour. The cap is tested on the double because converting an oversized one to int64_t is
  // undefined.
  double d = 5'000'000'000.0 * std::pow(std::pow(720.0, 0.2), attempt);
  if (d > 3'600'000'000'000.0) return 1h;
  return Duration(static_cast<int64_t>(d));
}

Duration JitterDuration(std::initializer_list<Duration> bounds) {
  Duration lo{0}, hi{0};
  if (bounds.size() == 1) {
    hi = *bounds.begin();
  } else if (bounds.size() == 2) {
    lo = *bounds.begin();
    hi = *(bounds.begin() + 1);
  }
  if (lo < Duration::zero()) lo = Duration::zero();
  if (hi <= Duration::zero()) hi = 10s;
  if (hi < lo) std::swap(lo, hi);
  Duration span = hi - lo;
  // Equal bounds {5s, 5s} therefore draw from [5 s, 15 s).
  if (span == Duration::zero()) span = 10s;
  // The distribution includes both ends, so the -1 keeps hi itself out.
  std::uniform_int_distribution<int64_t> dist(0, span.count() - 1);
  Generator& g = TheGenerator();
  MutexLock lock(g.mu);
  return lo + Duration(dist(g.gen));
}

Status JitterLock(std::stop_token stop, std::initializer_list<Duration> bounds) {
  if (stop.stop_requested()) return std::unexpected(ErrStopped());
  SleepFor(stop, JitterDuration(bounds));
  if (stop.stop_requested()) return std::unexpected(ErrStopped());
  return {};
}

Status Jitter(std::stop_token stop, const std::function<Status()>& op,
              std::initializer_list<Duration> bounds) {
  if (auto st = JitterLock(stop, bounds); !st) return st;
  return op();
}

bool SleepFor(std::stop_token stop, Duration d) {
  Mutex m;  // guards nothing: only the stop token ends the wait
  std::condition_variable_any cv;
  UniqueLock lock(m);
  // A wait too long for the clock to add (Duration::max) lasts until the stop.
  if (d >= std::chrono::hours(24 * 365 * 100))
    cv.wait(lock, stop, [] { return false; });
  else
    cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zel
