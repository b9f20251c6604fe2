// What an HTTP server (or whatever answers on its port) sends back for one request: status line,
// headers and a body framed any way, cut anywhere. The answer waits in a local socket whose far
// end is then closed, as a server that said everything and hung up. Each answer is read twice:
// with a small body cap and with none to speak of, where sizes near the type's end must neither
// wrap nor throw. A failure's text, which reaches the log, holds no control byte and stays short
// whatever the server sent.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "net/http.h"
#include "fuzz/fuzz_input.h"

namespace {

void ReadAnswer(std::string_view text, size_t maxBody) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  const int sndbuf = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fds[1], text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  static const auto url = *zel::http::ParseUrl("http://127.0.0.1:8080/api/v1/registration");
  zel::http::Limits limits;
  limits.maxBodyBytes = maxBody;
  limits.stallTime = std::chrono::milliseconds(200);
  auto r = zel::http::Exchange({}, fds[0], url, "POST", {{"Content-Type", "application/json"}},
                               "{}", limits);
  ::close(fds[1]);
  if (r) return;
  if (r.error().text.size() > 1024) std::abort();
  for (char c : r.error().text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A socket buffer holds this much without a reader; longer inputs add nothing a parser sees.
  if (size > 64 * 1024) return 0;
  const auto text = zel::fuzz::AsText(data, size);
  ReadAnswer(text, 4096);
  ReadAnswer(text, SIZE_MAX);
  return 0;
}
