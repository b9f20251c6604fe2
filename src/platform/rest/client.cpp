#include "platform/rest/client.h"

#include "foundation/trusted_roots.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "foundation/platform_seconds.h"
#include "foundation/retry.h"
#include "platform/rest/dialer.h"

namespace zel::platform::rest {
namespace {

constexpr std::string_view kContentType = "application/json; charset=utf-8";

// A failed attempt: its error, and whether another attempt could end differently.
struct AttemptError {
  Error error;
  bool retryable = true;
  bool stopped = false;
};
using AttemptResult = std::expected<Response, AttemptError>;

// An answer plus what the retry policy and the redirect logic need from its headers.
struct Answer {
  Response response;
  std::string retryAfter;
  std::string location;  // absolute, from the transport
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Status CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
    return Fail(fmt::format("invalid header field name \"{}\"", name));
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return Fail(fmt::format("invalid header field value for \"{}\"", name));
  return {};
}

// Errors that no further attempt can cure: a certificate that does not verify, a scheme the
// transport does not speak.
bool RetryableCurlError(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return false;
    default:
      return true;
  }
}

struct UrlParts {
  std::string scheme, host;
  int port = 0;
};

Result<UrlParts> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Fail("out of memory");
  auto cleanup = [u] { curl_url_cleanup(u); };
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) -> CURLUcode {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u, part, &v, flags);
    if (rc == CURLUE_OK) out = v;
    curl_free(v);
    return rc;
  };
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string port;
  if (rc == CURLUE_OK) rc = get(CURLUPART_SCHEME, parts.scheme, 0);
  if (rc == CURLUE_OK) rc = get(CURLUPART_HOST, parts.host, 0);
  if (rc == CURLUE_OK) rc = get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT);
  cleanup();
  if (rc != CURLUE_OK) return Fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  if (parts.host.size() > 1 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (auto pct = parts.host.find("%25"); pct != std::string::npos) parts.host.replace(pct, 3, "%");
  }
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
  if (ec != std::errc() || ptr != port.data() + port.size() || parts.port <= 0 || parts.port > 65535)
    return Fail(fmt::format("parse \"{}\": invalid port", url));
  return parts;
}

// Per-transfer state the transport's callbacks reach through their user pointer.
struct Transfer {
  int fd = -1;  // the connection we dialled; handed to the transport once
  size_t maxBody = 0;
  std::string body;
  std::string retryAfter;
  bool statusSeen = false;  // from here on the server may have acted on the request
  bool tooLarge = false;
  uint64_t received = 0;  // header and body bytes, for the stall watch
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += len;
  if (len > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->received += line.size();
  if (line.starts_with("HTTP/")) {
    t->statusSeen = true;
    t->retryAfter.clear();  // a new header block (after 1xx)
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "retry-after") {
      auto v = line.substr(colon + 1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      t->retryAfter = std::string(v);
    }
  }
  return size * n;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = t->fd;
  t->fd = -1;
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Fails a transfer that moves less than one byte a second (and at least one byte) over a whole
// stall period. The watch starts once the connection is ready for the request: connecting and
// the TLS handshake have limits of their own.
class StallWatch {
 public:
  explicit StallWatch(Duration period)
      : period_(std::max(period, Duration(std::chrono::milliseconds(1)))),
        needed_(std::max<uint64_t>(
            1, static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(period_).count()))) {}

  bool Stalled(bool ready, uint64_t moved, std::chrono::steady_clock::time_point now) {
    if (!ready) return false;
    if (!started_) {
      started_ = true;
      from_ = now;
      base_ = moved;
      return false;
    }
    if (now - from_ < period_) return false;
    if (moved - base_ < needed_) return true;
    from_ = now;
    base_ = moved;
    return false;
  }
  // How long the transport may sleep without the watch missing its moment.
  std::chrono::milliseconds PollLimit() const {
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(period_ / 10),
                      std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  }
  Duration Period() const { return period_; }

 private:
  Duration period_;
  uint64_t needed_;
  bool started_ = false;
  std::chrono::steady_clock::time_point from_;
  uint64_t base_ = 0;
};

// Bytes the transfer has moved either way so far.
uint64_t Moved(CURL* h, const Transfer& t) {
  curl_off_t sent = 0;
  long requestSize = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
  return t.received + static_cast<uint64_t>(std::max<curl_off_t>(sent, 0)) +
         static_cast<uint64_t>(std::max(requestSize, 0L));
}

bool ReadyForRequest(CURL* h, const Transfer& t) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0 || t.received > 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void Append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (out.empty() || !std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::optional<Duration> ParseRetryAfter(std::string_view value,
                                        std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return PlatformSeconds(seconds);
  }
  // HTTP dates (RFC 1123, RFC 850, asctime) all end in a year and a time; curl's date parser
  // reads them all.
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // A far-future date (year 9999) lies beyond the nanosecond clock: never through time_point.
  return std::max(PlatformSecondsUntil(static_cast<int64_t>(when), now), Duration::zero());
}

Duration Backoff(const Timings& timings, int n) {
  Duration wait = timings.retryWaitMin;
  for (int i = 0; i < n && wait < timings.retryWaitMax; ++i) wait *= 2;
  return std::min(wait, timings.retryWaitMax);
}

// ---- RetryingClient --------------------------------------------------------------------------

namespace {

// One request/response exchange on a fresh connection, no redirects followed.
std::expected<Answer, AttemptError> Exchange(std::stop_token stop, const Request& req,
                                             const UrlParts& url, const Timings& timings,
                                             const Resolver& resolver, const Logger& log) {
  auto transportError = [&](std::string detail, bool retryable) {
    return std::unexpected(AttemptError{
        Error(fmt::format("{} \"{}\": {}", req.method, req.url, detail)), retryable, false});
  };
  auto conn = Dial(stop, url.host, url.port, timings, resolver, log);
  if (!conn) {
    if (conn.error().Is(ErrStopped())) return std::unexpected(AttemptError{ErrStopped(), false, true});
    return transportError(conn.error().Text(), true);
  }
  const int* fd = &conn->fd;

  Transfer t;
  t.fd = *fd;
  t.maxBody = timings.maxBodyBytes;
  CURL* h = curl_easy_init();
  if (!h) {
    ::close(*fd);
    return transportError("transport setup failed", true);
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(h, curl_easy_cleanup);
  char errbuf[CURL_ERROR_SIZE] = {};

  Slist connectTo, headers;
  // The connection is ours already; the literal keeps the transport from resolving the name
  // again, while the name stays what TLS verifies.
  auto bracket = [](const std::string& h) {
    return h.find(':') != std::string::npos ? "[" + h + "]" : h;
  };
  Append(connectTo, fmt::format("{}:{}:{}:{}", bracket(url.host), url.port, bracket(conn->ip),
                                url.port));
  for (const auto& [name, value] : req.headers) Append(headers, name + ": " + value);
  Append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(timings.maxBodyBytes));
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         timings.handshakeTimeout).count()));
  SetTrustedRoots(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* m = curl_multi_init();
  if (!m) {
    ::close(*fd);
    return transportError("transport setup failed", true);
  }
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(m, curl_multi_cleanup);
  curl_multi_add_handle(m, h);
  CURLcode result = CURLE_OK;
  bool stopped = false, stalled = false;
  StallWatch watch(timings.stallTime);
  {
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (!running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        break;
      }
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (watch.Stalled(ReadyForRequest(h, t), Moved(h, t), std::chrono::steady_clock::now())) {
        stalled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, static_cast<int>(watch.PollLimit().count()), nullptr);
    }
  }
  curl_multi_remove_handle(m, h);
  if (t.fd >= 0) ::close(t.fd);  // never handed over
  if (stopped) return std::unexpected(AttemptError{ErrStopped(), false, true});
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
    return transportError(
        fmt::format("response body larger than {} bytes", timings.maxBodyBytes), false);
  // Once the status line is in, the server has taken the request and may have acted on it
  // (a registration made): sending it again could do the same thing twice.
  if (stalled)
    return transportError(fmt::format("transfer stalled: less than 1 byte/s for {}",
                                      FormatDuration(watch.Period())),
                          !t.statusSeen);
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    return transportError(std::move(detail), RetryableCurlError(result) && !t.statusSeen);
  }

  Answer a;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  a.response.status = static_cast<int>(status);
  a.response.body = std::move(t.body);
  a.retryAfter = std::move(t.retryAfter);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    a.location = location;
  return a;
}

bool IsHttps(const std::string& url) {
  auto parts = ParseUrl(url);
  return parts && parts->scheme == "https";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

RetryingClient::RetryingClient(const Logger& log, Timings timings, Resolver resolver)
    : log_(log), timings_(timings), resolver_(std::move(resolver)), retries_(timings.retries) {
  GlobalInit();
}

namespace {

// One attempt: the exchange and the redirects it leads to.
std::expected<Answer, AttemptError> Attempt(std::stop_token stop, Request req,
                                            const Timings& timings, const Resolver& resolver,
                                            const Logger& log) {
  for (int redirects = 0;; ++redirects) {
    auto url = ParseUrl(req.url);
    if (!url) return std::unexpected(AttemptError{url.error(), false, false});
    if (url->scheme != "http" && url->scheme != "https")
      return std::unexpected(AttemptError{
          Error(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", req.method, req.url,
                            url->scheme)),
          false, false});
    auto answer = Exchange(stop, req, *url, timings, resolver, log);
    if (!answer || !IsRedirect(answer->response.status) || answer->location.empty()) return answer;
    // What left over https stays on https: the request may carry the agent's secret.
    if (url->scheme == "https" && !IsHttps(answer->location))
      return std::unexpected(AttemptError{
          Error(fmt::format("{} \"{}\": redirect to \"{}\" leaves https", req.method, req.url,
                            answer->location)),
          false, false});
    if (redirects + 1 > timings.maxRedirects)
      return std::unexpected(AttemptError{
          Error(fmt::format("{} \"{}\": stopped after {} redirects", req.method,
                            answer->location, timings.maxRedirects)),
          false, false});
    const int status = answer->response.status;
    // 301/302 turn a POST into a GET and 303 turns anything into a GET; 307/308 repeat as is.
    if ((status == 303 && req.method != "HEAD") ||
        ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
    }
    req.url = answer->location;
  }
}

}  // namespace

Result<Response> RetryingClient::Do(std::stop_token stop, const Request& request) const {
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
    const int left = retries - attempt;
    if (!retry || left <= 0) {
      if (!answer) return Fail(answer.error().error);
      return std::move(answer->response);
    }

    Duration wait = Backoff(timings_, attempt);
    if (answer && (answer->response.status == 429 || answer->response.status == 503)) {
      if (auto after = ParseRetryAfter(answer->retryAfter, std::chrono::system_clock::now()))
        wait = *after;
    }
    log_.Printf("HTTP {} {}: waiting {} before the next attempt, {} left", request.method,
                request.url, wait, left);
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
  return send(std::move(stop), "POST", url, headers, std::string(body));
}

Result<Response> ClientREST::send(std::stop_token stop, std::string method,
                                  const std::string& url, const Headers& headers,
                                  std::string body) {
  if (auto parsed = ParseUrl(url); !parsed) return Fail(parsed.error());
  Request req{std::move(method), url, {}, std::move(body)};
  req.headers["Content-Type"] = std::string(kContentType);
  for (const auto& [name, value] : headers) {
    if (auto st = CheckHeader(name, value); !st) return Fail(st.error());
    req.headers[CanonicalHeaderKey(name)] = value;
  }
  log_.Debug().Msgf("Отправляем запрос {}", url);
  return client_.Do(std::move(stop), req);
}

std::shared_ptr<IRestClient> NewRestClient(const Logger& log, Timings timings, Resolver resolver) {
  return std::make_shared<ClientREST>(log, timings, std::move(resolver));
}

}  // namespace zel::platform::rest
