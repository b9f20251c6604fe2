// zel-agent: the device agent service, and the commands an operator runs on the device.
#include <signal.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "app_server/server.h"
#include "config/config.h"
#include "core/agent_status.h"
#include "core/service_app.h"
#include "net/crash_reporter.h"
#include "net/listen.h"
#include "log/log_view.h"
#include "log/logger.h"
#include "os/memory.h"
#include "foundation/retry.h"
#include "os/service_manager.h"
#include "os/system.h"
#include "foundation/version.h"
#include "platform/listener/listener.h"
#include "platform/outbox/outbox.h"
#include "platform/platform_client.h"
#include "platform/stats/sender.h"
#include "platform/stats/report.h"
#include "proto/software_agent.grpc.pb.h"
#include "proto/updater_agent.grpc.pb.h"
#include "storage/sqlite_storage.h"
#include "updater_server/server.h"

namespace {

using namespace zel;

constexpr std::string_view kBanner = "*************************************************************";
constexpr int kStoreAttempts = 3;
constexpr std::string_view kDefaultStorageKey = "pq3Zt8vw";

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The commands the service manager layer carries out.
bool IsControlCommand(const std::string& command) {
  return command == "start" || command == "stop" || command == "restart" ||
         command == "install" || command == "uninstall";
}

// True when standard error is the journal's stream of this service (systemd sets JOURNAL_STREAM
// to the device and inode of that stream).
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return std::string(stream) ==
         fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool StderrIsPipe() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Waits `d` unless SIGINT or SIGTERM (blocked in every thread) comes first; false then.
bool WaitUnlessSignalled(Duration d) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return true;
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    if (sigtimedwait(&set, nullptr, &wait) >= 0) return false;
    if (errno == EAGAIN) return true;
    // EINTR: another signal; wait for what is left.
  }
}

const Error kInterrupted{"запуск прерван сигналом остановки"};

// Opens the store, three attempts. A termination signal during the waits between them ends the
// start at once (kInterrupted).
Result<std::unique_ptr<storage::SqliteStorage>> initStorage(const std::string& path,
                                                           const Logger& log) {
  Error last("no attempt");
  storage::StorageOptions options;
  // The sweeper carries on after a fault; the fault is still reported.
  options.on_fault = [&log](std::exception_ptr fault) {
    RunGuarded(log, /*fatal=*/false, [&] { std::rethrow_exception(fault); });
  };
  for (int i = 0; i < kStoreAttempts; ++i) {
    // Every bucket whose entries expire: what has expired leaves the disk too.
    auto st = storage::SqliteStorage::Open(
        path, {"sessions", "tasks", "updates", "outbox_latest"}, options);
    if (st) {
      log.Info().Msg("Хранилище успешно инициализировано");
      return st;
    }
    last = st.error();
    log.Warn().Msgf("Ошибка инициализации хранилища (попытка {}/{}): {}", i + 1, kStoreAttempts,
                    last.Text());
    if (i < kStoreAttempts - 1) {
      Duration d = RetryTimeout(i);
      log.Info().Msgf("Повторная попытка через {}", FormatDuration(d));
      if (!WaitUnlessSignalled(d)) return std::unexpected(kInterrupted);
    }
  }
  return std::unexpected(last);
}

// The text an operator reads for a log line: its message, and the error it carries.
std::string OperatorText(std::string_view line) {
  auto doc = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string(line);
  std::string text = doc.value("msg", std::string());
  if (auto err = doc.find("error"); err != doc.end() && err->is_string())
    text += (text.empty() ? "" : ": ") + err->get<std::string>();
  return text;
}

// Warn and error lines of the log, also shown where an operator looks: standard error in plain
// text (with the journal's priority prefix under systemd), and the last error in the status.
class OperatorTap {
 public:
  OperatorTap() : journal_(StderrIsJournal()), pipe_(StderrIsPipe()) {}

  void operator()(EventLevel level, std::string_view line) const {
    // Recorded before anything is tried on standard error: a line the journal took, or a pipe
    // with no room, is still the last error.
    if (level >= EventLevel::kError)
      if (auto* status = status_.load()) status->SetLastError(OperatorText(line));
    std::string out;
    if (journal_) out = level == EventLevel::kWarn ? "<4>" : level == EventLevel::kError ? "<3>" : "<2>";
    out += PlainLogLine(line);
    out += '\n';
    // A reader that falls behind (the journal's socket, a pipe) must not hold the agent's
    // threads: a line it cannot take now is left to the log file, which has it anyway.
    if (::send(STDERR_FILENO, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
        errno != ENOTSOCK)
      return;
    if (pipe_) {
      pollfd room{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) return;
      // Ready means room for PIPE_BUF bytes, written whole; a longer line is cut to fit.
      if (out.size() > PIPE_BUF) out.resize(PIPE_BUF - 1), out += '\n';
    }
    (void)!::write(STDERR_FILENO, out.data(), out.size());
  }
  void SetStatus(core::AgentStatus* status) { status_.store(status); }

 private:
  const bool journal_;
  const bool pipe_;
  std::atomic<core::AgentStatus*> status_{nullptr};
};

// The listener and the sender of the platform's connection windows, made at the first window
// that connects and kept for the life of the service.
platform::WorkerFactory CloudWorkers(std::stop_token stop, bus::EventBus& eb,
                                     platform::outbox::Outbox& outbox, const Logger& log) {
  return [stop, &eb, &outbox, &log](platform::mqtt::ISession& session,
                                    platform::auth::TokenManager& tm) {
    platform::WindowWorkers workers;
    workers.listener =
        std::make_unique<platform::listener::Listener>(stop, eb, session, tm, outbox, log);
    workers.sender = std::make_unique<platform::stats::Sender>(stop, eb, session, tm, log);
    return workers;
  };
}

// The self-check's way to a local server: a new connection every round, since a server whose
// accept loop has died still answers on the connections it took before; a wildcard listening
// host is reached over loopback.
std::shared_ptr<grpc::Channel> ProbeChannel(int port) {
  std::string host = ListenHost();
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel(ListenAddress(host, port), grpc::InsecureChannelCredentials(),
                                   args);
}

// A call that waits for the connection within the limit: a server still starting is waited for,
// one that accepts and never answers runs into the deadline.
void Prepare(grpc::ClientContext& ctx, Duration limit) {
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
  ctx.set_wait_for_ready(true);
}

Status ProbeResult(const grpc::Status& st) {
  if (st.ok()) return {};
  return Fail(fmt::format("код {}: {}", static_cast<int>(st.error_code()), st.error_message()));
}

// One ping on a stream of the application server's own: what an application does to see the
// agent is there. It needs no session and changes nothing.
Status ProbeAppServer(int port, Duration limit) {
  auto stub = software_agent::SessionService::NewStub(ProbeChannel(port));
  grpc::ClientContext ctx;
  Prepare(ctx, limit);
  auto stream = stub->Ping(&ctx);
  google::protobuf::Empty ping;
  if (stream->Write(ping) && stream->Read(&ping)) {
    stream->WritesDone();
    return ProbeResult(stream->Finish());
  }
  auto st = stream->Finish();
  return st.ok() ? Fail("поток закрыт без ответа") : ProbeResult(st);
}

// The updater's first call, which only reads the agent's own description.
Status ProbeUpdaterServer(int port, Duration limit) {
  auto stub = updater_agent::UpdateService::NewStub(ProbeChannel(port));
  grpc::ClientContext ctx;
  Prepare(ctx, limit);
  google::protobuf::Empty request;
  updater_agent::SoftwareInfo reply;
  return ProbeResult(stub->GetAgentInfo(&ctx, request, &reply));
}

// The long-running components of this build, in their start order. Each server's port is taken
// once, before the servers start, so the self-check calls the port the server listens on even
// after an import has changed the setting.
std::vector<core::Component> Components() {
  // What the agent owes the platform is kept from the start of the service, before any window.
  auto outbox = std::make_shared<std::unique_ptr<platform::outbox::Outbox>>();
  auto appPort = std::make_shared<std::atomic<int>>(0);
  auto updaterPort = std::make_shared<std::atomic<int>>(0);
  return {
      {"Запуск сервера обмена с бизнес-приложениями", /*fatal=*/true,
       [appPort](core::ComponentContext& c) {
         app_server::RunAppServer(c.stop, c.eb, c.log, c.waitGroup, appPort->load());
       },
       [appPort](core::ComponentContext& c) { appPort->store(static_cast<int>(c.cnf.GetSettings().ZELAPort)); },
       "сервер приложений",
       [appPort](Duration limit) { return ProbeAppServer(appPort->load(), limit); }},
      {"Запуск сервера обмена с апдейтером", /*fatal=*/false,
       [](core::ComponentContext& c) {
         updater_server::RunUpdaterServer(c.stop, c.eb, c.cnf, c.log, c.waitGroup);
       },
       [updaterPort](core::ComponentContext& c) {
         updaterPort->store(static_cast<int>(c.cnf.GetSettings().ZELUPort));
       },
       "сервер обновлений",
       [updaterPort](Duration limit) { return ProbeUpdaterServer(updaterPort->load(), limit); }},
      {"Запуск взаимодействия с облаком", /*fatal=*/false,
       [outbox](core::ComponentContext& c) {
         config::AgentConfig settings = c.cnf.GetSettings();
         {
           auto client = platform::NewPlatformClient(c.stop, c.eb, c.waitGroup,
                                                     settings.Zel.ZELRegHost, c.log,
                                                     CloudWorkers(c.stop, c.eb, **outbox, c.log));
           client->InitWithRetry(settings.GetMqqtAddress());
           // The client's own tasks run until the stop signal; the client lives as long.
           std::mutex m;
           std::condition_variable_any cv;
           std::unique_lock lock(m);
           cv.wait(lock, c.stop, [] { return false; });
         }
         outbox->reset();
       },
       [outbox](core::ComponentContext& c) {
         *outbox = std::make_unique<platform::outbox::Outbox>(c.stop, c.eb, c.log);
       }},
  };
}

int RunEntry(const std::string& command) {
  // Step order matters: settings first, then the logger built from them, then crash reporting.
  // The settings file is written back only once the store is held: an agent started a second time
  // by mistake leaves the running one's file alone.
  auto cnf = config::NewConfigDeferred(std::make_shared<config::DefaultProvider>(),
                                       config::ConfigFilePath());
  config::AgentConfig settings = cnf->GetSettings();
  Logger log({Logger::WithLogLevel(static_cast<LogLevel>(
                  core::LogLevelFromSettings(settings.Log.LogLevel))),
              Logger::WithFile(settings.Log.LogFileName)});
  core::ApplyLogLimits(log, settings.Log);
  // Settings refused while loading went to standard error before the log existed.
  config::LogLoadProblems(*cnf, log);
  auto tap = std::make_shared<OperatorTap>();
  if (!settings.Log.LogFileName.empty())
    log.SetTap([tap](EventLevel level, std::string_view line) { (*tap)(level, line); });

  if (auto st = CrashReporter::Init(EnvOr("ZELA_SENTRY_DSN", "")); !st)
    log.Fatal().Msgf("Ошибка инициализации Sentry - {}", st.error().Text());

  int status = 0;
  RunGuarded(log, /*fatal=*/false, [&] {
    if (!command.empty()) {
      // A service command touches neither the store nor the service itself.
      struct NoHooks : ServiceHooks {
        Status Start(bool) override { return {}; }
        Status Stop() override { return {}; }
      } hooks;
      ServiceManager manager(ServiceConfig{}, hooks);
      log.Debug().Msgf("Выполнение сервисной операции: {}", command);
      if (auto st = manager.Control(command); !st) {
        HandleServiceControlError(st.error(), log);
        status = 1;
      } else {
        std::cerr << fmt::format("zel-agent: сервисная команда {} выполнена", command) << std::endl;
      }
      return;
    }

    log.Info().Msg(kBanner);
    log.Info().Msgf("Запуск сервиса ZEL: Агент {}", kAgentVersion);
    log.Info().Msg(kBanner);
    auto store = initStorage(settings.Storage.FileName, log);
    if (!store && store.error().Is(kInterrupted)) {
      log.Info().Msgf("Сервис не запущен: {}", kInterrupted.Text());
      return;
    }
    if (!store) {
      log.Error().Msgf("Ошибка инициализации хранилища: {}", store.error().Text());
      status = 1;
      return;
    }
    (*store)->SetSecretKey(EnvOr("ZELA_STORAGE_KEY", kDefaultStorageKey));
    // The store is this agent's now: the start's write of the settings file is safe.
    (void)cnf->CompleteStart();

    bool abandoned = false;
    {
      core::AgentStatus agentStatus(core::StatusFilePath(), log);
      agentStatus.Merge(Json{{"broker", {{"address", settings.GetMqqtAddress()}}},
                             {"auth", {{"address", settings.Zel.ZELRegHost}}}});
      tap->SetStatus(&agentStatus);
      struct Untap {
        OperatorTap& tap;
        ~Untap() { tap.SetStatus(nullptr); }
      } untap{*tap};
      core::ServiceApp app(cnf, log, **store, Components(), core::ServiceTimings{}, &agentStatus);
      ServiceManager manager(ServiceConfig{}, app);
      if (auto st = manager.Run(); !st) {
        HandleRunError(st.error(), log);
        status = 1;
      } else {
        log.Info().Msg(kBanner);
        log.Info().Msgf("Сервис ZEL: Агент v.{} остановлен", kAgentVersion);
        log.Info().Msg(kBanner);
      }
      abandoned = app.Abandoned();
      if (abandoned) {
        // Components that ignored the stop are left behind: close what must be closed and go.
        (void)(*store)->Close();
        (void)log.Close();
        std::_Exit(status);
      }
    }
    (void)(*store)->Close();
  });
  (void)log.Close();
  return status;
}

// `zel-agent status`: what the running agent's status file says, and whether it still holds.
int RunStatus(bool json) {
  return core::PrintStatus(core::ReadStatus(core::StatusFilePath()), json, std::cout);
}

// `zel-agent log`: the log in a readable form; the file the settings name when none is given.
int RunLog(LogViewArgs args, const std::string& level, const std::string& color) {
  if (args.file.empty()) args.file = config::PeekSettings(config::ConfigFilePath()).Log.LogFileName;
  args.options.minLevel = ParseLevelName(level).value_or(EventLevel::kInfo);
  args.options.color = color == "always" || (color == "auto" && ::isatty(STDOUT_FILENO));
  return RunLogViewer(args, std::cout);
}

// The soft descriptor limit up to the hard one (the unit sets 65536; a terminal's default soft
// limit is often 1024). Both local servers' connection bounds and the rest of the agent (store,
// log, MQTT, HTTPS, status file) fit in a few thousand descriptors.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  // Not raised: the local servers lower their connection bounds to the limit they find.
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The allocator's setting the agent runs with: no per-thread caches, so that what one of the
// agent's many mostly idle threads frees is reused by all (the unit sets it for the service).
constexpr std::string_view kAllocatorTunable = "glibc.malloc.tcache_count=0";

// glibc reads its tunables only when a program starts, so a start without the setting (from a
// terminal, by another init system) runs the program again in the same process, once, with it
// added. A count the operator has set is left as it is; without /proc/self/exe the agent runs on
// with the caches.
void RunAgainWithAllocatorTunable(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::string before = current ? current : "";
  if (before.find("glibc.malloc.tcache_count=") != std::string::npos) return;
  const std::string value =
      before.empty() ? std::string(kAllocatorTunable) : before + ":" + std::string(kAllocatorTunable);
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  if (current)
    ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
  zel::TuneAllocator();
  CLI::App cli{"ZEL: Агент"};
  cli.require_subcommand(0, 1);
  std::string command;
  std::string report;
  cli.add_option("-s,--service", command,
                 "Выполнить сервисную команду. Возможные команды: start|stop|restart|install|uninstall");
  cli.add_option("--print-report", report,
                 "Print the static or dynamic monitoring report as JSON and exit")
      ->check(CLI::IsMember({"static", "dynamic"}));
  cli.set_version_flag("--version", std::string(zel::kAgentVersion), "Print the version and exit");

  bool json = false;
  auto* status = cli.add_subcommand(
      "status", "Состояние работающего агента; код выхода 0 — работает, 1 — не отвечает, "
                "3 — не запущен");
  status->add_flag("--json", json, "Вывести состояние в JSON");

  zel::LogViewArgs logArgs;
  std::string level = "info";
  std::string color = "auto";
  auto* log = cli.add_subcommand("log", "Журнал агента в читаемом виде");
  log->add_option("file", logArgs.file, "Файл журнала (по умолчанию — из настроек агента)");
  log->add_flag("-f,--follow", logArgs.follow, "Показывать новые строки по мере записи");
  log->add_option("-l,--level", level, "Наименьший показываемый уровень")
      ->check(CLI::IsMember({"debug", "info", "warn", "error"}));
  log->add_option("-n,--lines", logArgs.lines, "Показать только последние N строк");
  log->add_option("--color", color, "Цвет: auto, always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  CLI11_PARSE(cli, argc, argv);

  if (!report.empty()) return zel::platform::stats::PrintReport(report, std::cout);
  if (status->parsed() || command == "status") return RunStatus(json);
  if (log->parsed()) return RunLog(logArgs, level, color);
  if (!command.empty() && !IsControlCommand(command)) {
    // Refused before anything is read or made: a typo creates no settings file and no log.
    std::cerr << fmt::format(
                     "zel-agent: Ошибка управления сервисом: Unknown action {}\n"
                     "Возможные команды: start|stop|restart|install|uninstall; состояние: "
                     "zel-agent status",
                     command)
              << std::endl;
    return 1;
  }
  if (command.empty() && zel::ServiceManager::Interactive()) {
    // Refused before the settings, the store or the log are made: a start that cannot run
    // leaves nothing of its own behind.
    auto admin = zel::HasAdminPrivileges();
    if (!admin || !*admin) {
      if (!admin)
        std::cerr << "zel-agent: ошибка определения прав пользователя" << std::endl;
      else
        std::cout << "Для запуска сервиса необходимы права администратора" << std::endl;
      return 1;
    }
  }
  if (command.empty()) RunAgainWithAllocatorTunable(argv);
  // Termination signals are taken by the service's own wait, never by default handlers, so they
  // must be blocked before the first thread starts.
  if (command.empty()) {
    zel::ServiceManager::BlockTerminationSignals();
    RaiseDescriptorLimit();
  }
  return RunEntry(command);
}
