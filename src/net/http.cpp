#include "net/http.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "net/dial.h"
#include "foundation/mutex.h"
#include "foundation/retry.h"
#include "foundation/strings.h"
#include "foundation/timestamp.h"

namespace zel::http {
namespace {

using Clock = std::chrono::steady_clock;

// Header sections longer than this, all of them together (interim answers, the final one and the
// chunked body's trailer), are no answer the agent expects.
constexpr size_t kMaxHeaderSection = 100 * 1024;
// A chunk-size line or a trailer line longer than this is malformed.
constexpr size_t kMaxLine = 4096;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> Number(std::string_view s, int base = 10) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool HasScheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  return std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  bool trailingSlash = false;
  size_t pos = absolute ? 1 : 0;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    pos = end + 1;
  }
  std::string joined = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '/';
    joined += out[i];
  }
  if (trailingSlash && !joined.ends_with('/')) joined += '/';
  return joined;
}

// ---- the connection: plain or TLS, every wait bounded ----------------------------------------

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

  bool Stalled(uint64_t moved, Clock::time_point now) {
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
  // How long a wait may last without the watch missing its moment.
  std::chrono::milliseconds PollLimit() const {
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(period_ / 10),
                      std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  }
  Duration Period() const { return period_; }

 private:
  Duration period_;
  uint64_t needed_;
  bool started_ = false;
  Clock::time_point from_;
  uint64_t base_ = 0;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string SystemError(std::string_view what, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = Lower(text[0]);
  return fmt::format("{}: {}", what, text);
}

// The first queued OpenSSL error, for a failure's text.
std::string TlsError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fmt::format("{}: connection closed", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

const Failure& TimedOut() {
  static const Failure f{"timed out"};
  return f;
}

// ---- TLS contexts: one per trust setting ------------------------------------------------------

// What decides the roots a context trusts: the file and folder OpenSSL reads (the environment's
// or its defaults) and the file's identity, so that a bundle replaced in place is read again.
struct TrustSetting {
  std::string file, dir;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  off_t size = -1;
  bool operator==(const TrustSetting&) const = default;
};

TrustSetting CurrentTrust(std::string& note) {
  TrustSetting t;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  t.file = file ? file : X509_get_default_cert_file();
  t.dir = dir ? dir : X509_get_default_cert_dir();
  struct stat st {};
  if (::stat(t.file.c_str(), &st) == 0) {
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    t.size = st.st_size;
  } else if (file) {
    // OpenSSL says nothing of a named bundle it cannot read; a certificate error will.
    note = SystemError(fmt::format("{} \"{}\"", X509_get_default_cert_file_env(), t.file), errno);
  }
  return t;
}

struct TlsContext {
  std::shared_ptr<SSL_CTX> ctx;
  std::string note;  // said with certificate errors: why the roots may be missing
};

class TlsContexts {
 public:
  std::expected<TlsContext, Failure> Get() {
    MutexLock lock(mu_);
    std::string note;
    TrustSetting trust = CurrentTrust(note);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first != trust) continue;
      std::rotate(it, it + 1, cache_.end());  // the most recent last
      return cache_.back().second;
    }
    auto made = Make(std::move(note));
    if (!made) return made;
    ++builds_;
    if (cache_.size() >= kKept) cache_.erase(cache_.begin());
    cache_.emplace_back(std::move(trust), *made);
    return made;
  }
  size_t Builds() {
    MutexLock lock(mu_);
    return builds_;
  }

 private:
  // Settings change only when an operator or a test changes the environment: a few suffice.
  static constexpr size_t kKept = 4;

  static std::expected<TlsContext, Failure> Make(std::string note) {
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree());
    if (!ctx) return std::unexpected(Failure{TlsError("TLS setup")});
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's store.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      return std::unexpected(
          Failure{TlsError("TLS setup: the trusted roots could not be loaded"), false, false, true});
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return TlsContext{std::move(ctx), std::move(note)};
  }

  Mutex mu_;
  std::vector<std::pair<TrustSetting, TlsContext>> cache_ ZEL_GUARDED_BY(mu_);
  size_t builds_ ZEL_GUARDED_BY(mu_) = 0;
};

// Never destroyed: a crash report may be sent while the process's statics are torn down.
TlsContexts& Contexts() {
  static auto* contexts = new TlsContexts;
  return *contexts;
}

// The socket and, for https, the TLS session over it. TLS reads and writes memory buffers; the
// socket I/O is this class's own, so that every wait watches the stop signal and the limits,
// and a peer that has gone raises no SIGPIPE.
class Channel {
 public:
  Channel(std::stop_token stop, int fd, const Limits& limits)
      : fd_(fd),
        stop_(stop),
        waker_(stop),
        limits_(limits),
        handshakeUntil_(Clock::now() + limits.handshakeTimeout),
        watch_(limits.stallTime) {}
  ~Channel() {
    ssl_.reset();
    ::close(fd_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::optional<Failure> StartTls(const Url& url) {
    auto ctx = Contexts().Get();
    if (!ctx) return ctx.error();
    ctx_ = std::move(*ctx);  // the session holds a reference of its own too
    ssl_.reset(SSL_new(ctx_.ctx.get()));
    if (!ssl_) return Failure{TlsError("TLS setup")};
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (!rbio_ || !wbio_) {
      BIO_free(rbio_);
      BIO_free(wbio_);
      rbio_ = wbio_ = nullptr;
      return Failure{TlsError("TLS setup")};
    }
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    SSL_set_connect_state(ssl_.get());
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    in6_addr a6{};
    in_addr a4{};
    const std::string bare = url.host.substr(0, url.host.find('%'));
    if (::inet_pton(AF_INET, bare.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), bare.c_str()) != 1)
        return Failure{TlsError("TLS setup"), false, false, true};
    } else if (SSL_set_tlsext_host_name(ssl_.get(), url.host.c_str()) != 1 ||
               SSL_set1_host(ssl_.get(), url.host.c_str()) != 1) {
      return Failure{TlsError("TLS setup"), false, false, true};
    }

    while (true) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_.get());
      if (auto f = Flush()) return f;
      if (r == 1) return std::nullopt;
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ && !eof_) {
        if (auto f = Feed()) return f;
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        std::string text =
            fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify));
        if (!ctx_.note.empty()) text += fmt::format(" ({})", ctx_.note);
        return Failure{std::move(text), false, false, true};
      }
      return Failure{TlsError("TLS handshake")};
    }
  }

  // From here on the stall watch runs and the handshake limit no longer applies.
  void Ready() { ready_ = true; }

  std::optional<Failure> Write(std::string_view data) {
    if (!ssl_) return SendRaw(data);
    while (!data.empty()) {
      ERR_clear_error();
      // A record at a time, so that the stall watch sees a slow reader's progress.
      const int n = SSL_write(ssl_.get(), data.data(),
                              static_cast<int>(std::min<size_t>(data.size(), 4096)));
      if (auto f = Flush()) return f;
      if (n > 0) {
        moved_ += static_cast<uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), n);
      if (e == SSL_ERROR_WANT_READ && !eof_) {
        if (auto f = Feed()) return f;
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      return Failure{TlsError("send failure")};
    }
    return std::nullopt;
  }

  // Over TLS: the stream ended without the server's close_notify, as a cut connection does.
  bool EndedWithoutGoodbye() const { return unexpectedEof_; }

  // Appends what arrives next to `to`: the number of bytes, 0 at the end of the stream.
  std::expected<size_t, Failure> Read(std::string& to, size_t max) {
    const size_t old = to.size();
    to.resize(old + max);
    auto n = ReadInto(to.data() + old, max);
    to.resize(old + (n ? *n : 0));
    return n;
  }

 private:
  std::expected<size_t, Failure> ReadInto(char* buf, size_t n) {
    // A body that keeps coming never waits, so the stop signal is looked at here too.
    if (stop_.stop_requested()) return std::unexpected(Failure{"stopped", true});
    // Nor does it wait for the deadline.
    if (limits_.deadline && Clock::now() >= *limits_.deadline) return std::unexpected(TimedOut());
    if (!ssl_) return RecvRaw(buf, n);
    while (true) {
      ERR_clear_error();
      const int r = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      if (auto f = Flush()) return std::unexpected(*f);
      if (r > 0) {
        moved_ += static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
      }
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ) {
        if (eof_) return EndOfStreamWithoutGoodbye();
        if (auto f = Feed()) return std::unexpected(*f);
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      if (eof_ && ((e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) ==
                                              SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                   (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))) {
        ERR_clear_error();
        return EndOfStreamWithoutGoodbye();
      }
      return std::unexpected(Failure{TlsError("recv failure")});
    }
  }

  // The caller decides what a stream cut short means: nothing for a length it knows is whole,
  // a failure for a body delimited by the close.
  size_t EndOfStreamWithoutGoodbye() {
    unexpectedEof_ = true;
    return 0;
  }

  // Sends what TLS has produced.
  std::optional<Failure> Flush() {
    char buf[16 * 1024];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0)
      if (auto f = SendRaw({buf, static_cast<size_t>(n)})) return f;
    return std::nullopt;
  }

  // Passes what the socket brings next to TLS.
  std::optional<Failure> Feed() {
    char buf[16 * 1024];
    auto n = RecvRaw(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) {
      eof_ = true;
      BIO_set_mem_eof_return(rbio_, 0);
    } else {
      BIO_write(rbio_, buf, static_cast<int>(*n));
    }
    return std::nullopt;
  }

  std::optional<Failure> SendRaw(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        if (!ssl_) moved_ += static_cast<uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto f = Await(POLLOUT)) return f;
      } else {
        return Failure{SystemError("send failure", n < 0 ? errno : EPIPE)};
      }
    }
    return std::nullopt;
  }

  std::expected<size_t, Failure> RecvRaw(char* buf, size_t n) {
    while (true) {
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) {
        if (!ssl_) moved_ += static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(Failure{SystemError("recv failure", errno)});
      if (auto f = Await(POLLIN)) return std::unexpected(*f);
    }
  }

  // Waits until the socket is ready for `events`; a failure when the stop signal, the handshake
  // limit, the deadline or the stall watch ends the exchange first.
  std::optional<Failure> Await(short events) {
    while (true) {
      if (stop_.stop_requested()) return Failure{"stopped", true};
      const auto now = Clock::now();
      auto until = now + std::chrono::milliseconds(1000);
      if (!ready_) {
        if (now >= handshakeUntil_)
          return Failure{fmt::format("TLS handshake timed out after {}",
                                     FormatDuration(limits_.handshakeTimeout))};
        until = std::min(until, handshakeUntil_);
      } else {
        if (watch_.Stalled(moved_, now))
          return Failure{fmt::format("transfer stalled: less than 1 byte/s for {}",
                                     FormatDuration(watch_.Period()))};
        until = std::min(until, now + watch_.PollLimit());
      }
      if (limits_.deadline) {
        if (now >= *limits_.deadline) return TimedOut();
        until = std::min(until, *limits_.deadline);
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{fd_, events, 0}, {waker_.Fd(), POLLIN, 0}};
      const int n = ::poll(fds, waker_.Fd() >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(ms, 1)));
      if (n < 0 && errno != EINTR) return Failure{SystemError("poll", errno)};
      if (n > 0 && fds[0].revents) return std::nullopt;
    }
  }

  int fd_;
  std::stop_token stop_;
  net::StopWaker waker_;
  const Limits& limits_;
  Clock::time_point handshakeUntil_;
  StallWatch watch_;
  bool ready_ = false;
  uint64_t moved_ = 0;  // bytes of the request and the answer, either way
  TlsContext ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;
  bool eof_ = false;  // of the socket
  bool unexpectedEof_ = false;
};

// ---- the answer ------------------------------------------------------------------------------

class Reader {
 public:
  Reader(Channel& ch, size_t maxBody) : ch_(ch), maxBody_(maxBody) {}

  std::expected<Reply, Failure> Read(bool headRequest) {
    Reply reply;
    while (true) {
      auto status = ReadHead(reply);
      if (!status) return std::unexpected(status.error());
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (reply.status >= 100 && reply.status < 200 && reply.status != 101) continue;
      break;
    }
    if (headRequest || reply.status == 204 || reply.status == 304 || reply.status < 200)
      return reply;

    std::optional<std::string> te;  // all the lines, as one list
    for (const auto& [name, value] : reply.headers) {
      if (name != "transfer-encoding") continue;
      te = te ? *te + ", " + value : value;
    }
    std::optional<Failure> f;
    if (te) {
      // No other coding is asked for, and a body in one the agent cannot decode would be taken
      // for the answer itself.
      if (ToLower(*te) != "chunked")
        return std::unexpected(
            Fail(fmt::format("unsupported Transfer-Encoding \"{}\"", Printable(*te)), true));
      f = Chunked(reply.body);
    } else if (auto length = ContentLength(reply); !length) {
      f = length.error();
    } else if (*length) {
      f = Fixed(reply.body, **length);
    } else {
      f = UntilClose(reply.body);
    }
    if (f) return std::unexpected(*f);
    return reply;
  }

 private:
  Failure Fail(std::string text, bool final = false) const {
    return Failure{std::move(text), false, answered_, final};
  }
  Failure Answered(Failure f) const {
    f.answered = f.answered || answered_;
    return f;
  }
  Failure TooLarge() const {
    return Fail(fmt::format("response body larger than {} bytes", maxBody_), true);
  }
  Failure HeadTooLarge() const { return Fail("response header section larger than 100 KiB", true); }

  // More bytes into buf_; false at the end of the stream.
  std::expected<bool, Failure> More() {
    auto n = ch_.Read(buf_, 16 * 1024);
    if (!n) return std::unexpected(Answered(n.error()));
    return *n > 0;
  }

  // Looks at the lines of the head that have come so far: the start of the empty line that ends
  // it, once it is in. A status line that is in means the server has taken the request; a line
  // ended by a bare LF is malformed at once, rather than waited on until the close, which would
  // read as "not answered" and send the request again.
  std::expected<std::optional<size_t>, Failure> ScanHead() {
    size_t lf;
    while ((lf = buf_.find('\n', lineStart_)) != std::string::npos) {
      const size_t start = lineStart_;
      lineStart_ = lf + 1;
      const std::string_view line(buf_.data() + start, lf - start);
      if (start == 0 && line.starts_with("HTTP/")) answered_ = true;
      if (!line.ends_with('\r'))
        return std::unexpected(Fail(fmt::format("invalid {} \"{}\": it ends in a bare LF",
                                                start == 0 ? "status line" : "header line",
                                                Printable(line)),
                                    true));
      if (line.size() == 1) {
        lineStart_ = 0;
        return start;
      }
    }
    return std::nullopt;
  }

  std::expected<void, Failure> ReadHead(Reply& reply) {
    size_t end;  // where the empty line starts
    while (true) {
      auto found = ScanHead();
      if (!found) return std::unexpected(found.error());
      if (*found) {
        end = **found;
        break;
      }
      if (headBytes_ + buf_.size() > kMaxHeaderSection) return std::unexpected(HeadTooLarge());
      auto more = More();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (buf_.empty() && !answered_) return std::unexpected(Fail("empty reply from server"));
        return std::unexpected(Fail("connection closed in the response's header section"));
      }
    }
    headBytes_ += end + 2;
    if (headBytes_ > kMaxHeaderSection) return std::unexpected(HeadTooLarge());
    const std::string head = buf_.substr(0, end);  // each line with its CRLF
    buf_.erase(0, end + 2);

    size_t pos = head.find("\r\n");
    const std::string_view line(head.data(), pos == std::string::npos ? 0 : pos);
    // "HTTP/1.x NNN reason"
    if (line.size() < 12 || !(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")) ||
        !AllDigits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' '))
      return std::unexpected(
          Fail(fmt::format("invalid status line \"{}\"", Printable(line)), true));
    answered_ = true;
    reply.status = *Number<int>(line.substr(9, 3));
    if (reply.status < 100) return std::unexpected(Fail("invalid status code", true));
    reply.headers.clear();
    pos += 2;
    while (pos < head.size()) {
      const size_t next = head.find("\r\n", pos);
      std::string_view h(head.data() + pos, next - pos);
      pos = next + 2;
      auto invalid = [&] {
        return std::unexpected(
            Fail(fmt::format("invalid header line \"{}\"", Printable(h)), true));
      };
      // A CR of its own, NUL and the like: what one parser takes for a line end, another does not.
      if (std::any_of(h.begin(), h.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
          }))
        return invalid();
      if ((h.front() == ' ' || h.front() == '\t') && !reply.headers.empty()) {
        reply.headers.back().second += ' ';  // an obsolete folded line continues the value
        reply.headers.back().second += TrimSpace(h);
        continue;
      }
      const auto colon = h.find(':');
      if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) return invalid();
      reply.headers.emplace_back(ToLower(h.substr(0, colon)), std::string(TrimSpace(h.substr(colon + 1))));
    }
    return {};
  }

  // nullopt inside: no Content-Length.
  std::expected<std::optional<uint64_t>, Failure> ContentLength(const Reply& reply) const {
    std::optional<uint64_t> length;
    for (const auto& [name, value] : reply.headers) {
      if (name != "content-length") continue;
      std::string_view rest = value;
      while (true) {  // "42, 42" is one length said twice
        const auto comma = rest.find(',');
        const std::string_view one = TrimSpace(rest.substr(0, comma));
        auto n = Number<uint64_t>(one);
        if (!n || !AllDigits(one))
          return std::unexpected(
              Fail(fmt::format("invalid Content-Length \"{}\"", Printable(value)), true));
        if (length && *length != *n)
          return std::unexpected(Fail("conflicting Content-Length values", true));
        length = *n;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
    return length;
  }

  std::optional<Failure> Fixed(std::string& body, uint64_t length) {
    if (length > maxBody_) return TooLarge();
    while (buf_.size() < length) {
      auto more = More();
      if (!more) return more.error();
      if (!*more)
        return Fail(fmt::format("transfer closed with {} bytes remaining to read",
                                length - buf_.size()));
    }
    body = buf_.substr(0, length);
    return std::nullopt;
  }

  std::optional<Failure> UntilClose(std::string& body) {
    while (true) {
      if (buf_.size() > maxBody_) return TooLarge();
      auto more = More();
      if (!more) return more.error();
      if (!*more) break;
    }
    if (buf_.size() > maxBody_) return TooLarge();
    // Anyone on the path can end a TCP stream; only the TLS goodbye says the body is whole.
    if (ch_.EndedWithoutGoodbye())
      return Fail("TLS connection closed without close_notify: the body may be cut short");
    body = std::move(buf_);
    return std::nullopt;
  }

  // One CRLF-terminated line of a chunked body.
  std::expected<std::string, Failure> Line() {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxLine) return std::unexpected(Fail("malformed chunked encoding", true));
      auto more = More();
      if (!more) return std::unexpected(more.error());
      if (!*more)
        return std::unexpected(Fail("transfer closed with outstanding read data remaining"));
    }
    // A long line whose end came in the same read as its start.
    if (end > kMaxLine) return std::unexpected(Fail("malformed chunked encoding", true));
    std::string line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return line;
  }

  std::optional<Failure> Chunked(std::string& body) {
    while (true) {
      auto line = Line();
      if (!line) return line.error();
      std::string_view size = *line;
      size = TrimSpace(size.substr(0, size.find(';')));
      auto n = Number<uint64_t>(size, 16);
      if (!n || size.size() > 16) return Fail("malformed chunked encoding", true);
      if (*n == 0) break;
      if (*n > maxBody_ - body.size()) return TooLarge();
      // The chunk and its CRLF, counted so that a size near the type's end cannot wrap.
      while (buf_.size() < 2 || buf_.size() - 2 < *n) {
        auto more = More();
        if (!more) return more.error();
        if (!*more) return Fail("transfer closed with outstanding read data remaining");
      }
      if (buf_.compare(*n, 2, "\r\n") != 0) return Fail("malformed chunked encoding", true);
      body.append(buf_, 0, *n);
      buf_.erase(0, *n + 2);
    }
    // Trailer fields, up to the empty line; they count with the header sections.
    while (true) {
      auto line = Line();
      if (!line) return line.error();
      if (line->empty()) return std::nullopt;
      headBytes_ += line->size() + 2;
      if (headBytes_ > kMaxHeaderSection) return HeadTooLarge();
    }
  }

  Channel& ch_;
  size_t maxBody_;
  std::string buf_;
  size_t headBytes_ = 0;  // of the header sections read so far
  size_t lineStart_ = 0;  // in buf_, of the first head line not yet looked at
  bool answered_ = false;
};

std::string HostHeader(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (auto pct = host.find('%'); pct != std::string::npos) host.replace(pct, 1, "%25");
  const bool defaultPort = (url.scheme == "https" && url.port == 443) ||
                           (url.scheme == "http" && url.port == 80);
  return defaultPort ? host : fmt::format("{}:{}", host, url.port);
}

}  // namespace

bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

Status CheckHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return Fail(fmt::format("invalid header field name \"{}\"", Printable(name)));
  for (char c : value)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
      return Fail(fmt::format("invalid header field value for \"{}\"", Printable(name)));
  return {};
}

std::string Printable(std::string_view text, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == max) {
      out += "…";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

size_t TlsContextBuilds() { return Contexts().Builds(); }

std::string Reply::Header(std::string_view name) const {
  std::string value;
  for (const auto& [n, v] : headers)
    if (n == name) value = v;
  return value;
}

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    // The text may be a server's Location.
    return Fail(fmt::format("parse \"{}\": {}", Printable(text, 512), why));
  };
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("invalid character");
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || !HasScheme(text.substr(0, sep + 1)))
    return fail("not an absolute URL");
  Url url;
  url.scheme = ToLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const auto authEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = rest.substr(authEnd);
  if (authority.find('@') != std::string_view::npos)
    return fail("credentials in the URL are not supported");

  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("malformed IPv6 address");
    std::string host(authority.substr(1, close - 1));
    if (auto pct = host.find("%25"); pct != std::string::npos) host.replace(pct, 3, "%");
    const std::string bare = host.substr(0, host.find('%'));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return fail("malformed IPv6 address");
    url.host = host;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("malformed authority");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return fail("no host");
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
                 c == '~';
        }))
      return fail("invalid host name");
    url.host = std::string(host);
  }
  url.port = url.scheme == "https" ? 443 : url.scheme == "http" ? 80 : 0;
  if (!port.empty()) {
    auto n = Number<int>(port);
    if (!n || !AllDigits(port) || *n <= 0 || *n > 65535) return fail("invalid port");
    url.port = *n;
  }
  tail = tail.substr(0, tail.find('#'));
  url.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  return url;
}

std::string ResolveReference(std::string_view base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  if (HasScheme(reference)) return std::string(reference);
  if (!ParseUrl(base)) return std::string(reference);
  base = base.substr(0, base.find('#'));
  const auto sep = base.find("://");
  const auto authEnd = std::min(base.find_first_of("/?", sep + 3), base.size());
  const std::string_view origin = base.substr(0, authEnd);  // scheme://authority
  const std::string_view basePathQuery = base.substr(authEnd);
  const std::string_view basePath = basePathQuery.substr(0, basePathQuery.find('?'));

  if (reference.starts_with("//")) return std::string(base.substr(0, sep + 1)) + std::string(reference);
  if (reference.empty()) return std::string(base);
  if (reference.starts_with('?'))
    return std::string(origin) + std::string(basePath.empty() ? "/" : basePath) + std::string(reference);
  const auto query = reference.find('?');
  const std::string_view refPath = reference.substr(0, query);
  const std::string_view refQuery = query == std::string_view::npos ? "" : reference.substr(query);
  std::string path;
  if (refPath.starts_with('/')) {
    path = RemoveDotSegments(refPath);
  } else {
    const std::string_view dir =
        basePath.empty() ? "/" : basePath.substr(0, basePath.rfind('/') + 1);
    path = RemoveDotSegments(std::string(dir) + std::string(refPath));
  }
  return std::string(origin) + path + std::string(refQuery);
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::string_view kLongDays[] = {"monday", "tuesday", "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};
  std::optional<int> day, month, year, hour, minute, second;
  bool weekday = false, zone = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ' || text[pos] == ',' || text[pos] == '-') {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '-') ++end;
    const std::string token = ToLower(text.substr(pos, end - pos));
    pos = end;
    if (token.find(':') != std::string::npos) {
      if (hour || token.size() != 8 || token[2] != ':' || token[5] != ':') return std::nullopt;
      hour = Number<int>(std::string_view(token).substr(0, 2));
      minute = Number<int>(std::string_view(token).substr(3, 2));
      second = Number<int>(std::string_view(token).substr(6, 2));
      if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    } else if (AllDigits(token)) {
      if (token.size() <= 2 && !day) {
        day = *Number<int>(token);
      } else if ((token.size() == 2 || token.size() == 4) && !year) {
        year = *Number<int>(token);
        if (token.size() == 2) *year += *year < 70 ? 2000 : 1900;
      } else {
        return std::nullopt;
      }
    } else if (auto m = std::find(std::begin(kMonths), std::end(kMonths), token);
               m != std::end(kMonths) && !month) {
      month = static_cast<int>(m - std::begin(kMonths)) + 1;
    } else if ((std::find(std::begin(kDays), std::end(kDays), token) != std::end(kDays) ||
                std::find(std::begin(kLongDays), std::end(kLongDays), token) !=
                    std::end(kLongDays)) &&
               !weekday) {
      weekday = true;
    } else if ((token == "gmt" || token == "utc") && !zone) {
      zone = true;
    } else {
      return std::nullopt;
    }
  }
  if (!day || !month || !year || !hour || *day < 1 || *day > 31) return std::nullopt;
  const int64_t days =
      DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (static_cast<int>(d) != *day) return std::nullopt;  // 31 February and the like
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::expected<Reply, Failure> Exchange(std::stop_token stop, int fd, const Url& url,
                                       std::string_view method, const Headers& headers,
                                       std::string_view body, const Limits& limits) {
  Channel ch(stop, fd, limits);
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(Failure{
        fmt::format("unsupported protocol scheme \"{}\"", Printable(url.scheme)), false, false, true});
  }
  // What goes into the request's head is checked here, whoever built it: a CR or LF in a value
  // or the target would end the line and start one of the caller's choosing.
  auto refuse = [](std::string text) {
    return std::unexpected(Failure{std::move(text), false, false, true});
  };
  if (!IsToken(method)) return refuse(fmt::format("invalid method \"{}\"", Printable(method)));
  for (std::string_view part : {std::string_view(url.target), std::string_view(url.host)})
    if (part.empty() || std::any_of(part.begin(), part.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        }))
      return refuse(fmt::format("invalid URL part \"{}\"", Printable(part)));
  for (const auto& [name, value] : headers)
    if (auto st = CheckHeader(name, value); !st) return refuse(st.error().Text());
  if (url.scheme == "https")
    if (auto f = ch.StartTls(url)) return std::unexpected(*f);
  ch.Ready();

  // Defaults by lower-case name, which a caller's header of the same name replaces.
  std::map<std::string, std::pair<std::string, std::string>> all = {
      {"host", {"Host", HostHeader(url)}},
      {"accept", {"Accept", "*/*"}},
      {"connection", {"Connection", "close"}}};
  for (const auto& [name, value] : headers) {
    const std::string lower = ToLower(name);
    if (lower != "content-length" && lower != "transfer-encoding") all[lower] = {name, value};
  }
  std::string request = fmt::format("{} {} HTTP/1.1\r\n", method, url.target);
  for (const auto& [lower, header] : all)
    request += fmt::format("{}: {}\r\n", header.first, header.second);
  if (!body.empty() || (method != "GET" && method != "HEAD"))
    request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;
  if (auto f = ch.Write(request)) return std::unexpected(*f);

  Reader reader(ch, limits.maxBodyBytes);
  return reader.Read(method == "HEAD");
}

}  // namespace zel::http
