#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bus/records.h"
#include "foundation/duration.h"

namespace zel::platform::listener {

// The registrations (or verifications) of applications sent to the platform, by the application
// they are for. An application that gives up on its call (a closed window, a slow platform) and
// asks again finds its earlier request: while that request is still queued or its answer is
// still due, the new call joins it instead of sending another, and an answer that came after the
// caller had gone is kept for the application's next call. So one application gets one platform
// id however often it retries.
//
// A request counts as due from the moment it can have gone out (made during an open window, or
// at the opening of the next one) for `due`; after that a new call sends a request of its own.
// Requests are remembered, answered or not, for `memory`, and at most `limit` of them.
class AppRequests {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  AppRequests(size_t limit, Duration due, Duration memory,
              Clock now = &std::chrono::steady_clock::now);

  struct Earlier {
    enum Kind { kNone, kDue, kAnswered } kind = kNone;
    std::string requestID;    // kDue: the request to join
    bus::BusinessApp answer;  // kAnswered: the platform's late answer (taken now)
  };
  // What an earlier request for `app` has come to. Only a request whose caller has given up
  // (`waiting` says whether a caller still waits on a request id) is joined: two calls at once
  // are two applications of one name, each with its own request. With nothing to join, the
  // request `requestID` (made of `request`) becomes the application's, in the same step.
  Earlier JoinOrBegin(const std::string& app, const std::string& requestID,
                      const bus::BusinessApp& request, bool windowOpen,
                      const std::function<bool(const std::string&)>& waiting);

  struct Request {
    std::string app;
    bus::BusinessApp request;
  };
  // The request the platform has answered, no longer due; nullopt when it is not known.
  std::optional<Request> Answered(const std::string& requestID);
  // An answer nobody waited for, kept for the application's next call.
  void Keep(const std::string& app, bus::BusinessApp answer);
  // A window has opened: what was made before goes out now.
  void WindowOpened();
  // The platform refused every request: a new call sends again.
  void Clear();

 private:
  struct Entry {
    std::string app;
    std::string requestID;
    bus::BusinessApp request;
    std::optional<TimePoint> sentAt;  // none while it waits for a window
    std::optional<bus::BusinessApp> answer;
    TimePoint made;
  };
  void expire();  // mu_ held

  const size_t limit_;
  const Duration due_;
  const Duration memory_;
  const Clock now_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace zel::platform::listener
