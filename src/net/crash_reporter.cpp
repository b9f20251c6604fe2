/*
 * Turns one DSN into the envelope address and auth header of a Sentry server and posts faults
 * there from the thread that meets them. Init stores the endpoint in a process-wide, mutex-guarded
 * record and hooks CaptureFault into the fault capture. CaptureFault copies the endpoint out,
 * builds a three-line envelope and sends it through Dial and Exchange. With no endpoint stored, a
 * capture returns before doing any work.
 */
#include "net/crash_reporter.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/tokens.h"
#include "net/dial.h"
#include "net/http.h"
#include "foundation/mutex.h"

namespace zel {
namespace {

struct Endpoint {
  std::string url;   // envelope endpoint
  std::string auth;  // X-Sentry-Auth header
  // The DSN as given to Init, repeated in the envelope's header line.
  std::string dsn;
};

// Where reports go, for the whole process.
struct Reporter {
  Mutex mu;
  std::optional<Endpoint> current ZEL_GUARDED_BY(mu);
};
Reporter& TheReporter() {
  static Reporter r;
  return r;
}

// Cuts the DSN at its scheme, its first '@' and its last '/'. For example, "https" followed by
// "abc:def@h:9000/42" gives key abc, host h:9000 and project 42.
Result<Endpoint> ParseDsn(std::string_view dsn) {
  auto scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return Fail("invalid DSN: no scheme");
  std::string_view scheme = dsn.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return Fail("invalid DSN: unsupported scheme");
  std::string_view rest = dsn.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return Fail("invalid DSN: no public key");
  std::string_view key = rest.substr(0, at);
  // Anything after a colon in the user part is dropped; only the public key goes into the header.
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  std::string_view host_path = rest.substr(at + 1);
  // Searching from the end keeps a path prefix with the host: "h/sub/42" gives host "h/sub" and
  // project 42.
  auto slash = host_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= host_path.size())
    return Fail("invalid DSN: no project id");
  std::string_view host = host_path.substr(0, slash);
  std::string_view project = host_path.substr(slash + 1);
  Endpoint e;
  e.url = fmt::format("{}://{}/api/{}/envelope/", scheme, host, project);
  e.auth = fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=zel-agent/0.2.2.0", key);
  // Said now rather than at the first fault, whose report the exchange would refuse to send.
  if (!http::CheckHeader("X-Sentry-Auth", e.auth))
    return Fail("invalid DSN: the public key holds control characters");
  e.dsn = std::string(dsn);
  return e;
}

}  // namespace

Status CrashReporter::Init(std::string_view dsn) {
  Reporter& r = TheReporter();
  MutexLock lock(r.mu);
  if (dsn.empty()) {
    r.current.reset();
    SetFaultCapture(nullptr);
    return {};
  }
  auto e = ParseDsn(dsn);
  // A DSN that fails to parse leaves the earlier endpoint and capture in place.
  if (!e) return std::unexpected(e.error());
  r.current = std::move(*e);
  SetFaultCapture([](std::string_view fault, std::string_view stack) {
    CaptureFault(fault, stack);
    Flush(std::chrono::seconds(5));
  });
  return {};
}

bool CrashReporter::Enabled() {
  Reporter& r = TheReporter();
  MutexLock lock(r.mu);
  return r.current.has_value();
}

void CrashReporter::CaptureFault(std::string_view fault, std::string_view stack) {
  std::optional<Endpoint> e;
  {
    Reporter& r = TheReporter();
    MutexLock lock(r.mu);
    // Copied so that the lock is not held over the network exchange, which would block Init and
    // Enabled for seconds.
    e = r.current;
  }
  if (!e) return;
  auto id = NewUUID();
  std::string event_id = id ? *id : std::string(32, '0');
  std::erase(event_id, '-');
  nlohmann::json header = {{"event_id", event_id}, {"dsn", e->dsn}};
  nlohmann::json event = {
      {"event_id", event_id},
      {"timestamp", std::chrono::duration<double>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()},
      {"platform", "native"},
      {"level", "error"},
      {"release", "zel-agent@0.2.2.0"},
      {"message", {{"formatted", std::string(fault)}}},
      {"extra", {{"stack", std::string(stack)}}},
  };
  // Fault text may hold bytes that are not UTF-8, on which a strict dump throws; they are replaced
  // instead. The indent of -1 keeps the JSON on one line, as the newline-separated envelope needs.
  std::string item = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The item is dumped first because its header states its length in bytes, without the closing
  // newline.
  std::string body = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" +
                     nlohmann::json({{"type", "event"}, {"length", item.size()}}).dump() + "\n" +
                     item + "\n";

  // Three seconds for all of it: a crash report must not hold up the exit it precedes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto url = http::ParseUrl(e->url);
  if (!url) return;
  // The shared deadline also bounds the name lookup: if that takes one second, two are left to
  // connect and exchange. The empty stop token means that nothing else cuts the attempt short.
  auto conn = net::Dial({}, url->host, url->port, std::chrono::seconds(3), net::SystemResolve,
                        nullptr, deadline);
  if (!conn) return;
  const http::Limits limits{std::chrono::seconds(3), std::chrono::seconds(3), 64 * 1024, deadline};
  (void)http::Exchange({}, conn->fd, *url, "POST",
                       {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", e->auth}},
                       body, limits);
}

// If captures ever move to a thread, this needs a body, since the fault hook calls it last.
void CrashReporter::Flush(Duration) {}

}  // namespace zel
