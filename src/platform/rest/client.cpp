/*
 * Sends HTTP requests, following redirects and retrying failures that another try may cure.
 * ClientREST builds a Request with canonical header names and hands it to RetryingClient::Do,
 * which runs Attempt for each try; Attempt in turn runs Exchange for each hop of a redirect chain,
 * on a new connection. Answer and AttemptError carry back what Do needs to choose between
 * returning and waiting. One deadline spans the hops of an attempt, while the waits between
 * attempts lie outside it. The stop token travels down through these layers, and a stop comes back
 * as ErrStopped.
 */
#include "platform/rest/client.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "net/http.h"
#include "foundation/platform_seconds.h"
#include "foundation/retry.h"
#include "platform/rest/dialer.h"

namespace zel::platform::rest {
namespace {

constexpr std::string_view kContentType = "application/json; charset=utf-8";

// A failed attempt: its error, and whether another attempt could end differently.
struct AttemptError {
  Error error;
  // False where the request would fail again in the same way or where the server has already begun
  // to answer.
  bool retryable = true;
  // Do tests this before it logs or considers a retry, so a stop is not reported as a failed
  // attempt.
  bool stopped = false;
};

// An answer plus what the retry policy and the redirect logic need from its headers.
struct Answer {
  Response response;
  // Raw header text; Do parses it only for 429 and 503.
  std::string retryAfter;
  std::string location;  // absolute, from the transport
};

}  // namespace

// Headers is a case-sensitive map, so names must be brought to one spelling before they can
// replace each other: "x-API-key" becomes "X-Api-Key".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!http::IsToken(out)) return out;
  bool upper = true;
  for (auto& c : out) {
    // The character functions are undefined for negative char values, hence the unsigned char
    // casts.
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::optional<Duration> ParseRetryAfter(std::string_view value,
                                        std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  // Only plain digits count as seconds; "-5" or "1.5" goes on to the date parser.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number such as twenty nines overflows int64_t and gives nullopt, so Do keeps its computed
    // back-off.
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return PlatformSeconds(seconds);
  }
  const auto when = http::ParseHttpDate(value);
  if (!when) return std::nullopt;
  // A far-future date (year 9999) lies beyond the nanosecond clock: never through time_point.
  return std::max(PlatformSecondsUntil(*when, now), Duration::zero());
}

// Doubles the minimum n times and caps the result. With the default timings n = 0, 1, 2, 3 gives
// 100, 200, 400 and 500 ms, the last one cut down from 800.
Duration Backoff(const Timings& timings, int n) {
  Duration wait = timings.retryWaitMin;
  // Stopping once the maximum is reached keeps a large n from overflowing the duration.
  for (int i = 0; i < n && wait < timings.retryWaitMax; ++i) wait *= 2;
  return std::min(wait, timings.retryWaitMax);
}

// ---- RetryingClient --------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// A URL for an error text: after a redirect it is the server's.
std::string Shown(const std::string& url) { return http::Printable(url, 512); }

// One request/response exchange on a fresh connection, no redirects followed.
std::expected<Answer, AttemptError> Exchange(std::stop_token stop, const Request& req,
                                             const http::Url& url, const Timings& timings,
                                             const Resolver& resolver, const Logger& log,
                                             Clock::time_point deadline) {
  auto conn = Dial(stop, url.host, url.port, timings, resolver, log, deadline);
  if (!conn) {
    if (conn.error().Is(ErrStopped())) return std::unexpected(AttemptError{ErrStopped(), false, true});
    // No request has been written when dialing fails, so repeating it cannot make the server act
    // twice.
    return std::unexpected(AttemptError{
        Error(fmt::format("{} \"{}\": {}", req.method, Shown(req.url), conn.error().Text())), true,
        false});
  }
  // The deadline is the one Dial was given: time spent connecting is taken from the time left for
  // the transfer.
  const http::Limits limits{timings.handshakeTimeout, timings.stallTime, timings.maxBodyBytes,
                            deadline};
  auto reply = http::Exchange(stop, conn->fd, url, req.method, req.headers, req.body, limits);
  if (!reply) {
    if (reply.error().stopped) return std::unexpected(AttemptError{ErrStopped(), false, true});
    // Once the status line is in, the server has taken the request and may have acted on it
    // (a registration made): sending it again could do the same thing twice.
    return std::unexpected(AttemptError{
        Error(fmt::format("{} \"{}\": {}", req.method, Shown(req.url), reply.error().text)),
        !reply.error().final && !reply.error().answered, false});
  }
  Answer a;
  a.response.status = reply->status;
  a.response.body = std::move(reply->body);
  a.retryAfter = reply->Header("retry-after");
  // A relative location is resolved against the URL of this hop, not the first one. Without the
  // header the field stays empty and Attempt returns the redirect status as an ordinary answer.
  if (auto location = reply->Header("location"); !location.empty())
    a.location = http::ResolveReference(req.url, location);
  return a;
}

// A URL that does not parse counts as not https, so a redirect to it from https is refused.
bool IsHttps(const std::string& url) {
  auto parts = http::ParseUrl(url);
  return parts && parts->scheme == "https";
}

// Other 3xx statuses, such as 300 and 304, go back to the caller unfollowed.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The logger is held by reference and must outlive the client. SetRetries later changes retries_
// only, so GetTimings().retries keeps the initial number.
RetryingClient::RetryingClient(const Logger& log, Timings timings, Resolver resolver)
    : log_(log), timings_(timings), resolver_(std::move(resolver)), retries_(timings.retries) {}

namespace {

// One attempt: the exchange and the redirects it leads to.
std::expected<Answer, AttemptError> Attempt(std::stop_token stop, Request req,
                                            const Timings& timings, const Resolver& resolver,
                                            const Logger& log) {
  // Set once, before the loop, so a chain of slow redirects shares one time limit.
  const auto deadline = Clock::now() + timings.attemptTimeout;
  for (int redirects = 0;; ++redirects) {
    auto url = http::ParseUrl(req.url);
    if (!url) return std::unexpected(AttemptError{url.error(), false, false});
    if (url->scheme != "http" && url->scheme != "https")
      return std::unexpected(AttemptError{
          Error(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", req.method,
                            Shown(req.url), http::Printable(url->scheme))),
          false, false});
    auto answer = Exchange(stop, req, *url, timings, resolver, log, deadline);
    if (!answer || !IsRedirect(answer->response.status) || answer->location.empty()) return answer;
    // What left over https stays on https: the request may carry the agent's secret.
    if (url->scheme == "https" && !IsHttps(answer->location))
      return std::unexpected(AttemptError{
          Error(fmt::format("{} \"{}\": redirect to \"{}\" leaves https", req.method,
                            Shown(req.url), Shown(answer->location))),
          false, false});
    // With maxRedirects at 10 the tenth redirect is still followed and the eleventh ends the
    // request, after eleven exchanges.
    if (redirects + 1 > timings.maxRedirects)
      return std::unexpected(AttemptError{
          Error(fmt::format("{} \"{}\": stopped after {} redirects", req.method,
                            Shown(answer->location), timings.maxRedirects)),
          false, false});
    const int status = answer->response.status;
    // 301/302 turn a POST into a GET and 303 turns anything into a GET; 307/308 repeat as is.
    if ((status == 303 && req.method != "HEAD") ||
        ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
    }
    // The next hop also uses this URL in its error texts and for resolving its own location.
    req.url = answer->location;
  }
}

}  // namespace

Result<Response> RetryingClient::Do(std::stop_token stop, const Request& request) const {
  // Read once, so SetRetries during a call affects later calls only. A negative number means no
  // retries, and 5 means up to six attempts.
  const int retries = std::max(0, retries_.load());
  for (int attempt = 0;; ++attempt) {
    if (stop.stop_requested()) return Fail(ErrStopped());
    log_.Printf("HTTP {} {}: attempt {}", request.method, request.url, attempt + 1);
    auto answer = Attempt(stop, request, timings_, resolver_, log_);

    bool retry = false;
    if (!answer) {
      if (answer.error().stopped) return Fail(ErrStopped());
      log_.Printf("HTTP {} {}: attempt {} failed: {}", request.method, request.url, attempt + 1,
                  answer.error().error);
      retry = answer.error().retryable;
    } else {
      const int s = answer->response.status;
      retry = s == 429 || s == 0 || (s >= 500 && s <= 599 && s != 501);
    }
    // Includes the retry about to be made: with 5 retries it is 5 after the first attempt and 0
    // after the sixth.
    const int left = retries - attempt;
    if (!retry || left <= 0) {
      if (!answer) return Fail(answer.error().error);
      return std::move(answer->response);
    }

    Duration wait = Backoff(timings_, attempt);
    if (answer && (answer->response.status == 429 || answer->response.status == 503)) {
      // The server's wait replaces the back-off and is not capped by retryWaitMax: "120" means two
      // minutes even where the computed wait is 100 ms. A missing or unreadable value leaves the
      // back-off in place.
      if (auto after = ParseRetryAfter(answer->retryAfter, std::chrono::system_clock::now()))
        wait = *after;
    }
    log_.Printf("HTTP {} {}: waiting {} before the next attempt, {} left", request.method,
                request.url, wait, left);
    // A stop during the wait ends the call here, without another attempt.
    if (!SleepFor(stop, wait)) return Fail(ErrStopped());
  }
}

// ---- ClientREST ------------------------------------------------------------------------------

ClientREST::ClientREST(const Logger& log, Timings timings, Resolver resolver)
    : client_(log, timings, std::move(resolver)), log_(log) {}

Result<Response> ClientREST::Get(std::stop_token stop, const std::string& url,
                                 const Headers& headers) {
  return send(std::move(stop), "GET", url, headers, {});
}

Result<Response> ClientREST::Post(std::stop_token stop, const std::string& url,
                                  const Headers& headers, std::string_view body) {
  // The view is copied because the request must own its body for as long as attempts may repeat
  // it.
  return send(std::move(stop), "POST", url, headers, std::string(body));
}

Result<Response> ClientREST::send(std::stop_token stop, std::string method,
                                  const std::string& url, const Headers& headers,
                                  std::string body) {
  // A malformed URL is reported before an attempt is logged or made.
  if (auto parsed = http::ParseUrl(url); !parsed) return Fail(parsed.error());
  Request req{std::move(method), url, {}, std::move(body)};
  // Set before the caller's headers so that a content type given there, in whatever letter case,
  // replaces it.
  req.headers["Content-Type"] = std::string(kContentType);
  for (const auto& [name, value] : headers) {
    // Checked by the exchange too; here so that a request that can never be sent is not tried.
    if (auto st = http::CheckHeader(name, value); !st) return Fail(st.error());
    // Two spellings of one name end up in one entry, and the later in map order wins: the value of
    // "accept" replaces that of "Accept", as capitals sort first.
    req.headers[CanonicalHeaderKey(name)] = value;
  }
  log_.Debug().Msgf("Отправляем запрос {}", url);
  return client_.Do(std::move(stop), req);
}

std::shared_ptr<IRestClient> NewRestClient(const Logger& log, Timings timings, Resolver resolver) {
  return std::make_shared<ClientREST>(log, timings, std::move(resolver));
}

}  // namespace zel::platform::rest
