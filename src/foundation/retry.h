#pragma once

#include <functional>
#include <initializer_list>
#include <stop_token>

#include "foundation/duration.h"
#include "foundation/error.h"

namespace zel {

// The error of an operation ended by the process stop signal.
const Error& ErrStopped();

// The growing retry delay: 5 s for attempt 0 (and below), x 720^0.2 per attempt, at most 1 hour.
Duration RetryTimeout(int attempt);

// A random duration: one bound d draws from [0, d), two from [lo, hi) (swapped when reversed);
// a non-positive upper bound or an empty span counts as 10 s.
Duration JitterDuration(std::initializer_list<Duration> bounds = {});

// Waits a random time; ErrStopped when the stop signal fired before or during the wait (which
// it ends at once, so that no task outlives the stop).
Status JitterLock(std::stop_token stop, std::initializer_list<Duration> bounds = {});
// JitterLock, then the operation.
Status Jitter(std::stop_token stop, const std::function<Status()>& op,
              std::initializer_list<Duration> bounds = {});

// Sleeps for d or until the stop signal; true when the whole time passed.
bool SleepFor(std::stop_token stop, Duration d);

}  // namespace zel
