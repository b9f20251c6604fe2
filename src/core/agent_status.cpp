#include "core/agent_status.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/retry.h"
#include "foundation/system.h"
#include "foundation/timestamp.h"
#include "foundation/version.h"

namespace zel::core {
namespace {

namespace fs = std::filesystem;

// When the process started, in clock ticks since boot: with the pid, it tells the agent that
// wrote the file from a later process that got the same pid.
int64_t ProcessStartTicks(int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after the last ')' do not.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // state is field 3; starttime is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return -1;
  char* end = nullptr;
  long long ticks = std::strtoll(field.c_str(), &end, 10);
  return end && *end == '\0' ? ticks : -1;
}

template <class T>
std::optional<T> Field(const Json& doc, std::initializer_list<const char*> path) {
  const Json* at = &doc;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
  }
  try {
    return at->get<T>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string Ago(int64_t then, int64_t now) {
  int64_t d = now - then;
  if (d < 0) d = 0;
  return FormatDuration(std::chrono::seconds(d)) + " назад";
}

std::string In(int64_t then, int64_t now) {
  int64_t d = then - now;
  if (d < 0) d = 0;
  return "через " + FormatDuration(std::chrono::seconds(d));
}

// "21:04:05 (12s назад)", or "нет" when the time is unknown.
std::string When(std::optional<int64_t> t, int64_t now) {
  if (!t || *t <= 0) return "нет";
  return fmt::format("{} ({})", LocalClock(*t), Ago(*t, now));
}

void PrintText(const StatusView& view, std::ostream& out, int64_t now) {
  const Json& d = view.doc;
  auto pid = Field<int64_t>(d, {"pid"});
  if (!view.running) {
    out << "zel-agent: не запущен";
    if (pid) out << fmt::format(" (файл состояния от pid {} остался от прошлого запуска)", *pid);
    out << "\n";
    return;
  }
  auto started = Field<int64_t>(d, {"started_at"});
  out << fmt::format("zel-agent: работает, pid {}, версия {}, запущен {}\n", pid.value_or(0),
                     Field<std::string>(d, {"version"}).value_or("?"), When(started, now));
  auto checked = Field<int64_t>(d, {"health", "at"});
  out << fmt::format("  исправность:     {}, последняя проверка {}\n",
                     view.healthy ? "в порядке" : "НЕ ОТВЕЧАЕТ", When(checked, now));
  for (const auto& name : view.failed) out << fmt::format("  не отвечает: {}\n", name);

  auto auid = Field<std::string>(d, {"identity", "auid"}).value_or("");
  bool registered = Field<bool>(d, {"identity", "registered"}).value_or(false);
  bool verified = Field<bool>(d, {"identity", "verified"}).value_or(false);
  out << fmt::format("  устройство:      AUID {}, {}, {}\n", auid.empty() ? "ещё не получен" : auid,
                     registered ? "зарегистрировано" : "не зарегистрировано",
                     verified ? "верифицировано" : "не верифицировано");

  if (auto open = Field<bool>(d, {"window", "open"}); !open) {
    out << "  окно связи:      ещё не открывалось\n";
  } else if (*open) {
    auto closes = Field<int64_t>(d, {"window", "closes_at"});
    out << fmt::format("  окно связи:      открыто{}\n",
                       closes ? fmt::format(" до {} ({})", LocalClock(*closes), In(*closes, now)) : "");
  } else {
    auto next = Field<int64_t>(d, {"window", "next_open_at"});
    out << fmt::format(
        "  окно связи:      закрыто{}\n",
        next ? fmt::format(", следующее откроется в {} ({})", LocalClock(*next), In(*next, now)) : "");
  }
  out << fmt::format(
      "  брокер:          {}, {}, последний контакт {}\n",
      Field<std::string>(d, {"broker", "address"}).value_or("?"),
      Field<bool>(d, {"broker", "connected"}).value_or(false) ? "подключён" : "не подключён",
      When(Field<int64_t>(d, {"broker", "last_contact_at"}), now));
  out << fmt::format("  авторизация:     {}, последний контакт {}\n",
                     Field<std::string>(d, {"auth", "address"}).value_or("?"),
                     When(Field<int64_t>(d, {"auth", "last_contact_at"}), now));
  auto depth = Field<int64_t>(d, {"outbox", "depth"}).value_or(0);
  out << fmt::format(
      "  очередь в облако: {} сообщ.{}\n", depth,
      depth > 0 ? ", самое старое " + When(Field<int64_t>(d, {"outbox", "oldest_at"}), now) : "");
  out << fmt::format("  приложения:      подключено {}, открытых потоков {}\n",
                     Field<int64_t>(d, {"local", "apps_connected"}).value_or(0),
                     Field<int64_t>(d, {"local", "streams_open"}).value_or(0));
  if (auto msg = Field<std::string>(d, {"last_error", "message"}))
    out << fmt::format("  последняя ошибка: {} {}\n",
                       When(Field<int64_t>(d, {"last_error", "at"}), now), *msg);
  else
    out << "  последняя ошибка: нет\n";
}

}  // namespace

std::string StatusFilePath() {
  const char* dir = std::getenv("ZELA_RUNTIME_DIR");
  return (fs::path(dir && *dir ? dir : "/run/zel-agent") / "status.json").string();
}

int64_t UnixNow() { return Timestamp::Now().unix; }

AgentStatus::AgentStatus(std::string path, const Logger& log, Duration minInterval)
    : path_(std::move(path)), log_(log), minInterval_(minInterval) {
  const int64_t pid = ::getpid();
  doc_ = Json{{"pid", pid},
              {"pid_start", ProcessStartTicks(pid)},
              {"version", std::string(kAgentVersion)},
              {"started_at", UnixNow()}};
  // The folder is the unit's runtime folder; outside systemd it is made here. Anyone on the
  // device may read the status: it holds no secret.
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

AgentStatus::~AgentStatus() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  std::error_code ec;
  fs::remove(path_, ec);
}

void AgentStatus::Merge(const Json& patch) {
  {
    std::lock_guard lock(mu_);
    doc_.merge_patch(patch);
    dirty_ = true;
  }
  cv_.notify_one();
}

void AgentStatus::SetLastError(std::string_view message) {
  Merge(Json{{"last_error", {{"at", UnixNow()}, {"message", std::string(message)}}}});
}

bus::Subscription AgentStatus::Subscribe(bus::EventBus& eb) {
  return bus::SubscribeSync(eb, bus::kAgentStatusUpdate,
                            [this](const Json& patch) { Merge(patch); });
}

void AgentStatus::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait(lock, stop, [&] { return dirty_; });
    if (stop.stop_requested()) return;
    dirty_ = false;
    doc_["updated_at"] = UnixNow();
    std::string text = doc_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    lock.unlock();
    write(text);
    // Changes that come in a burst are written together.
    SleepFor(stop, minInterval_);
    lock.lock();
  }
}

void AgentStatus::write(const std::string& text) {
  auto st = WriteFileAtomic(path_, text, 0644);
  if (st) {
    // The service's umask would hide it from an operator who is not root.
    ::chmod(path_.c_str(), 0644);
    reported_ = false;
    return;
  }
  if (!reported_)
    log_.Warn().Msgf("Не удалось записать файл состояния {}: {}", path_, st.error().Text());
  reported_ = true;
}

StatusView ReadStatus(const std::string& path, int64_t now) {
  StatusView view;
  std::ifstream in(path);
  if (!in) return view;
  view.doc = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!view.doc.is_object()) {
    view.doc = Json();
    return view;
  }
  auto pid = Field<int64_t>(view.doc, {"pid"});
  if (!pid || *pid <= 0) return view;
  // The writer is alive when its pid is, and that pid still belongs to the same process.
  bool alive = ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
  auto start = Field<int64_t>(view.doc, {"pid_start"});
  view.running = alive && (!start || *start < 0 || ProcessStartTicks(*pid) == *start);
  auto ok = Field<bool>(view.doc, {"health", "ok"});
  auto at = Field<int64_t>(view.doc, {"health", "at"});
  auto period = Field<int64_t>(view.doc, {"health", "period_s"}).value_or(15);
  // Two rounds missed (and a little for the writer) and the agent no longer answers.
  view.healthy = view.running && ok.value_or(false) && at && now - *at <= 2 * period + 2;
  if (view.running)
    if (auto h = view.doc.find("health"); h != view.doc.end() && h->is_object())
      if (auto f = h->find("failed"); f != h->end() && f->is_array())
        for (const auto& name : *f)
          if (name.is_string()) view.failed.push_back(name.get<std::string>());
  return view;
}

int PrintStatus(const StatusView& view, bool json, std::ostream& out, int64_t now) {
  if (json) {
    Json shown = view.doc.is_object() ? view.doc : Json::object();
    shown["running"] = view.running;
    shown["healthy"] = view.healthy;
    out << shown.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    PrintText(view, out, now);
  }
  if (!view.running) return 3;
  return view.healthy ? 0 : 1;
}

}  // namespace zel::core
