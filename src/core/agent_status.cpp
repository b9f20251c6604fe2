#include "core/agent_status.h"

#include <fcntl.h>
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
#include <system_error>

#include "log/log_view.h"
#include "foundation/retry.h"
#include "os/system.h"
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

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Why the runtime folder must not hold the status, or nullopt when it may: a folder of another
// user, or one that others may write, lets them plant a link under the file's name.
std::optional<std::string> CheckFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // the write says what is wrong
  if (st.st_uid != ::geteuid())
    return fmt::format("Папка состояния {} принадлежит другому пользователю (uid {}, агент — uid {}): "
                       "файл состояния не записывается",
                       dir, static_cast<uint64_t>(st.st_uid), static_cast<uint64_t>(::geteuid()));
  if (st.st_mode & S_IWOTH)
    return fmt::format("Папка состояния {} доступна на запись всем (режим {:04o}): файл состояния "
                       "не записывается",
                       dir, static_cast<unsigned>(st.st_mode & 07777));
  return std::nullopt;
}

// Replaces the file at `path` with `text`, mode 0644 whatever the umask (an operator who is not
// root reads it). Nothing here follows a link: the text goes to a fresh "<path>.tmp" (a link of
// that name is removed, not followed), its mode is set through the open file, and the rename
// replaces a link at `path` itself rather than what it points to.
Status ReplaceFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("remove {}: {}", tmp, ErrnoText(errno)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, ErrnoText(errno)));
  std::string failure;
  if (::fchmod(fd, 0644) != 0) failure = fmt::format("chmod {}: {}", tmp, ErrnoText(errno));
  for (size_t done = 0; failure.empty() && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failure = fmt::format("write {}: {}", tmp, ErrnoText(errno));
    else
      done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failure.empty())
    failure = fmt::format("close {}: {}", tmp, ErrnoText(errno));
  if (failure.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    failure = fmt::format("rename {} {}: {}", tmp, path, ErrnoText(errno));
  if (failure.empty()) return {};
  ::unlink(tmp.c_str());
  return Fail(failure);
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

// Every text in the file may have come from outside (an application's error, a platform's
// address), and the operator's terminal must show it, not act on it.
constexpr size_t kMaxShownChars = 1000;
std::string Shown(std::string_view text) { return ScreenText(text, kMaxShownChars); }

// "21:04:05 (12s назад)", or "нет" when the time is unknown.
std::string When(std::optional<int64_t> t, int64_t now) {
  if (!t || *t <= 0) return "нет";
  return fmt::format("{} ({})", LocalClock(*t), Ago(*t, now));
}

// Sessions earlier starts left at the broker, and what the latest collection of one gave.
void PrintPreviousSessions(const Json& d, std::ostream& out, int64_t now) {
  auto waiting = Field<int64_t>(d, {"previous_sessions", "waiting"});
  auto id = Field<std::string>(d, {"previous_sessions", "last", "client_id"});
  if (!waiting && !id) return;
  out << fmt::format("  прежние сессии:  ждут сбора {}", waiting.value_or(0));
  if (id) {
    auto error = Field<std::string>(d, {"previous_sessions", "last", "error"});
    out << fmt::format("; последний сбор {}: {}, сообщений {}, итог {}{}",
                       When(Field<int64_t>(d, {"previous_sessions", "last", "at"}), now), Shown(*id),
                       Field<int64_t>(d, {"previous_sessions", "last", "messages"}).value_or(0),
                       Shown(Field<std::string>(d, {"previous_sessions", "last", "result"})
                                 .value_or("?")),
                       error ? " (" + Shown(*error) + ")" : "");
  }
  out << "\n";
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
                     Shown(Field<std::string>(d, {"version"}).value_or("?")), When(started, now));
  auto checked = Field<int64_t>(d, {"health", "at"});
  out << fmt::format("  исправность:     {}, последняя проверка {}\n",
                     view.healthy ? "в порядке" : "НЕ ОТВЕЧАЕТ", When(checked, now));
  for (const auto& name : view.failed) out << fmt::format("  не отвечает: {}\n", name);

  auto auid = Field<std::string>(d, {"identity", "auid"}).value_or("");
  bool registered = Field<bool>(d, {"identity", "registered"}).value_or(false);
  bool verified = Field<bool>(d, {"identity", "verified"}).value_or(false);
  out << fmt::format("  устройство:      AUID {}, {}, {}\n",
                     auid.empty() ? "ещё не получен" : Shown(auid),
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
      Shown(Field<std::string>(d, {"broker", "address"}).value_or("?")),
      Field<bool>(d, {"broker", "connected"}).value_or(false) ? "подключён" : "не подключён",
      When(Field<int64_t>(d, {"broker", "last_contact_at"}), now));
  out << fmt::format("  авторизация:     {}, последний контакт {}\n",
                     Shown(Field<std::string>(d, {"auth", "address"}).value_or("?")),
                     When(Field<int64_t>(d, {"auth", "last_contact_at"}), now));
  auto depth = Field<int64_t>(d, {"outbox", "depth"}).value_or(0);
  out << fmt::format(
      "  очередь в облако: {} сообщ.{}\n", depth,
      depth > 0 ? ", самое старое " + When(Field<int64_t>(d, {"outbox", "oldest_at"}), now) : "");
  PrintPreviousSessions(d, out, now);
  out << fmt::format("  приложения:      подключено {}, открытых потоков {}\n",
                     Field<int64_t>(d, {"local", "apps_connected"}).value_or(0),
                     Field<int64_t>(d, {"local", "streams_open"}).value_or(0));
  if (auto msg = Field<std::string>(d, {"last_error", "message"}))
    out << fmt::format("  последняя ошибка: {} {}\n",
                       When(Field<int64_t>(d, {"last_error", "at"}), now), Shown(*msg));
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
  const fs::path dir = fs::path(path_).parent_path();
  fs::create_directories(dir, ec);
  if (auto refused = CheckFolder(dir.empty() ? "." : dir.string())) {
    // Another user could swap the file for a link between two writes: the agent writes nothing
    // there, and an operator reads why.
    log_.Error().Msg(*refused);
    refused_ = true;
    return;
  }
  writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

AgentStatus::~AgentStatus() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  if (refused_) return;  // what is there is not this agent's
  std::error_code ec;
  fs::remove(path_, ec);
}

void AgentStatus::Merge(const Json& patch) {
  {
    MutexLock lock(mu_);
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
  UniqueLock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait(lock, stop, [&]() ZEL_REQUIRES(mu_) { return dirty_; });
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
  auto st = ReplaceFile(path_, text);
  if (st) {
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
