#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"

// HTTP/1.1 over a socket the caller has connected, TLS for https with OpenSSL: one request, one
// answer, the connection closed after it. No proxies, no cookies, no compression, no redirects
// (the caller decides whether to follow one): what talking to one known service needs.
namespace zel::http {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal without its brackets
  int port = 0;        // the explicit one or the scheme's (443, 80; 0 for other schemes)
  std::string target;  // path and query as sent in the request line, at least "/"
};

// A header field name: one or more token characters.
bool IsToken(std::string_view name);

// A request header the exchange will send: the name a token, the value free of CR, LF, NUL and
// other control characters but the tab. The error names the field.
Status CheckHeader(std::string_view name, std::string_view value);

// Text that came from a server, made fit for an error and a log line: bytes outside printable
// ASCII as \xHH (\r, \n and \t as such), backslash and quote escaped, cut after `max` bytes of
// the original with "…".
std::string Printable(std::string_view text, size_t max = 64);

// Parses an absolute http(s) URL. Refused: spaces and control characters, a missing or malformed
// host, a port outside 1..65535, and user credentials in the authority (never sent anywhere).
Result<Url> ParseUrl(std::string_view text);

// The absolute URL that `reference` (a Location value: absolute, network-path, absolute-path or
// relative) names when read against `base`, with "." and ".." segments resolved and any fragment
// dropped. `base` must parse; otherwise the reference is returned as it is.
std::string ResolveReference(std::string_view base, std::string_view reference);

// Seconds since the epoch of an HTTP date in any of its three forms (RFC 1123 "Sun, 06 Nov 1994
// 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994");
// nullopt for anything else. Independent of the process's locale.
std::optional<int64_t> ParseHttpDate(std::string_view text);

struct Limits {
  // For the TLS handshake, from the moment the exchange starts.
  Duration handshakeTimeout = std::chrono::seconds(10);
  // Once the connection is ready for the request, a transfer that moves less than a byte a
  // second over this long has stalled. Bytes of the request and the answer count, not the TLS
  // records around them.
  Duration stallTime = std::chrono::seconds(60);
  // A longer response body ends the exchange.
  size_t maxBodyBytes = size_t{1} << 20;
  // The whole exchange, handshake included, when set.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Reply {
  int status = 0;
  // The final header block; names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The last value of a header ("" when absent); `name` in lower case.
  std::string Header(std::string_view name) const;
};

struct Failure {
  std::string text;
  bool stopped = false;   // the stop signal ended it
  bool answered = false;  // a status line had arrived: the server may have acted on the request
  bool final = false;     // another attempt cannot end otherwise (certificate, size, protocol)
};

using Headers = std::map<std::string, std::string>;

// Sends `method` for `url` with `headers` and `body` on the connected socket `fd` (taken over and
// closed), and reads the answer: status, headers and a body framed by Content-Length, chunked
// transfer coding (the only coding taken) or the end of the connection, which over TLS must be
// the server's close_notify. For https the server's certificate is verified against the
// system's roots, or those SSL_CERT_FILE / SSL_CERT_DIR name, and must match the URL's host.
// Host, Accept, Connection and Content-Length are set here; a caller's Host, Accept or
// Connection replaces the default, a caller's Content-Length or Transfer-Encoding is ignored.
// A header that CheckHeader refuses ends the exchange before anything is sent. Text of the
// server's in a failure has passed through Printable.
//
// Thread-safe. The TLS context of each trust setting (the SSL_CERT_FILE and SSL_CERT_DIR in
// force, and the file's identity) is made once and shared by later exchanges.
std::expected<Reply, Failure> Exchange(std::stop_token stop, int fd, const Url& url,
                                       std::string_view method, const Headers& headers,
                                       std::string_view body, const Limits& limits);

// TLS contexts made so far in the process: each costs a parse of the trusted roots.
size_t TlsContextBuilds();

}  // namespace zel::http
