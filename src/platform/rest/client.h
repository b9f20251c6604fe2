#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"
#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"

namespace zel::platform::rest {

using Headers = std::map<std::string, std::string>;
using net::Resolver;
using net::SystemResolve;

// An HTTP answer, whatever its status: judging the status is the caller's business.
struct Response {
  std::string body;
  int status = 0;
};

// The waits and limits of the transport. The defaults are the production values; tests shrink
// the back-off or the time-outs where waiting the real time would add nothing.
struct Timings {
  int retries = 5;  // after the first attempt
  Duration retryWaitMin = std::chrono::milliseconds(100);
  Duration retryWaitMax = std::chrono::milliseconds(500);
  Duration connectTimeout = std::chrono::seconds(10);  // for each address tried
  Duration handshakeTimeout = std::chrono::seconds(10);
  int maxRedirects = 10;
  // A transfer that moves less than a byte a second over this long has stalled.
  Duration stallTime = std::chrono::seconds(60);
  // A longer response body ends the request: a server that streams without end must not fill
  // the memory.
  size_t maxBodyBytes = size_t{1} << 20;
  // The whole of one attempt (lookup, connects, handshake, exchange and the redirects it leads
  // to): a server that keeps sending just enough not to stall must still let go.
  Duration attemptTimeout = std::chrono::minutes(3);
};

// One request as the retrying client sends it; the body is kept whole for every attempt.
struct Request {
  std::string method;
  std::string url;
  Headers headers;  // canonical names
  std::string body;
};

// Sends requests over fresh HTTPS/HTTP 1.1 connections with the retry policy: transport errors
// (except those no retry can cure), 429, status 0 and 5xx other than 501 are tried again after
// an exponential back-off or the server's "Retry-After"; when the attempts run out the last
// answer or error is returned as it is. A failure after the status line has arrived is never
// retried: the server may already have acted on the request. A redirect never leaves https.
// Each attempt ends at its deadline (Timings::attemptTimeout) as a transport error.
class RetryingClient {
 public:
  RetryingClient(const Logger& log, Timings timings, Resolver resolver);

  Result<Response> Do(std::stop_token stop, const Request& request) const;

  void SetRetries(int retries) { retries_.store(retries); }
  int Retries() const { return retries_.load(); }
  const Timings& GetTimings() const { return timings_; }

 private:
  const Logger& log_;
  Timings timings_;
  Resolver resolver_;
  std::atomic<int> retries_;
};

class IRestClient {
 public:
  virtual ~IRestClient() = default;
  virtual Result<Response> Get(std::stop_token stop, const std::string& url,
                               const Headers& headers) = 0;
  virtual RetryingClient& GetClient() = 0;
  virtual Result<Response> Post(std::stop_token stop, const std::string& url,
                                const Headers& headers, std::string_view body) = 0;
  // No retries for any later call.
  virtual void SkipRetry() = 0;
};

class ClientREST : public IRestClient {
 public:
  ClientREST(const Logger& log, Timings timings = {}, Resolver resolver = SystemResolve);

  Result<Response> Get(std::stop_token stop, const std::string& url,
                       const Headers& headers) override;
  RetryingClient& GetClient() override { return client_; }
  Result<Response> Post(std::stop_token stop, const std::string& url, const Headers& headers,
                        std::string_view body) override;
  void SkipRetry() override { client_.SetRetries(0); }

 private:
  Result<Response> send(std::stop_token stop, std::string method, const std::string& url,
                        const Headers& headers, std::string body);

  RetryingClient client_;
  const Logger& log_;
};

std::shared_ptr<IRestClient> NewRestClient(const Logger& log, Timings timings = {},
                                           Resolver resolver = SystemResolve);

// Helpers of the policy, exposed for their own tests.

// "content-type" → "Content-Type"; a name with characters outside a header token is unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The wait a "Retry-After" value asks for: whole seconds or an HTTP date (relative to `now`,
// never negative), at most a year; nullopt when the value is neither or its number does not
// fit in 64 bits.
std::optional<Duration> ParseRetryAfter(std::string_view value,
                                        std::chrono::system_clock::time_point now);
// The computed wait before retry number n (0 for the first retry).
Duration Backoff(const Timings& timings, int n);

}  // namespace zel::platform::rest
