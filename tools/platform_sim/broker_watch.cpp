#include "platform_sim/broker_watch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel::platform_sim {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(100);

// "1715000000: text" → 1715000000 and "text"; a line without the stamp keeps `now`.
std::pair<int64_t, std::string_view> Stamped(std::string_view line, int64_t now) {
  size_t digits = 0;
  while (digits < line.size() && digits < 18 &&
         std::isdigit(static_cast<unsigned char>(line[digits])))
    ++digits;
  if (digits == 0 || line.substr(digits, 2) != ": ") return {now, line};
  int64_t stamp = 0;
  for (size_t i = 0; i < digits; ++i) stamp = stamp * 10 + (line[i] - '0');
  return {stamp, line.substr(digits + 2)};
}

// The client id that starts `text`, up to the first separator the broker puts after it.
std::string_view IdAt(std::string_view text) {
  size_t end = text.size();
  for (std::string_view sep : {" ", ", ", ": "}) end = std::min(end, text.find(sep));
  std::string_view id = text.substr(0, end);
  if (id.ends_with('.') || id.ends_with(',')) id.remove_suffix(1);
  return id;
}

}  // namespace

std::optional<BrokerEvent> ParseBrokerLogLine(std::string_view line, int64_t now) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto [time, text] = Stamped(line, now);

  constexpr std::string_view kConnected = "New client connected from ";
  if (text.starts_with(kConnected)) {
    const auto as = text.find(" as ", kConnected.size());
    if (as == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(as + 4);
    const auto open = rest.rfind(" (");
    BrokerEvent e{BrokerEvent::Kind::kConnected,
                  std::string(rest.substr(0, open == std::string_view::npos ? rest.size() : open)),
                  {},
                  time};
    if (open != std::string_view::npos) {
      const std::string_view details = rest.substr(open);
      const auto user = details.find("u'");
      if (user != std::string_view::npos) {
        const auto close = details.find('\'', user + 2);
        if (close != std::string_view::npos)
          e.userName = std::string(details.substr(user + 2, close - user - 2));
      }
    }
    if (e.clientID.empty()) return std::nullopt;
    return e;
  }

  // Every way a connection ends: "Client X disconnected.", "Client X closed its connection.",
  // "Client X has exceeded timeout, disconnecting.", "Socket error on client X, disconnecting.",
  // "Bad socket read/write on client X: ...". A client taken over by a new connection with the
  // same id ("already connected, closing old connection") stays connected.
  if (text.find("already connected") != std::string_view::npos) return std::nullopt;
  const bool ends = text.find("disconnect") != std::string_view::npos ||
                    text.find("closed its connection") != std::string_view::npos ||
                    text.starts_with("Bad socket read/write on client ");
  if (!ends) return std::nullopt;
  std::string_view id;
  if (text.starts_with("Client ")) {
    id = IdAt(text.substr(7));
  } else if (const auto on = text.find(" on client "); on != std::string_view::npos) {
    id = IdAt(text.substr(on + 11));
  }
  if (id.empty() || id == "<unknown>") return std::nullopt;
  return BrokerEvent{BrokerEvent::Kind::kDisconnected, std::string(id), {}, time};
}

BrokerWatch::BrokerWatch(std::filesystem::path logFile, uintmax_t from, WindowBook& book)
    : log_(std::move(logFile), from), book_(book) {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      poll();
      (void)cv.wait_for(lock, stop, kPollEvery, [] { return false; });
    }
  });
}

BrokerWatch::~BrokerWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void BrokerWatch::poll() {
  const int64_t now = UnixNow();
  for (const auto& line : log_.NewLines()) {
    auto event = ParseBrokerLogLine(line, now);
    if (!event) continue;
    if (event->kind == BrokerEvent::Kind::kConnected)
      book_.Connected(event->clientID, event->userName, event->time);
    else
      book_.Disconnected(event->clientID, event->time);
  }
}

}  // namespace zel::platform_sim
