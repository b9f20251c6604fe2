// zel-agent: the device agent service.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "app_server/server.h"
#include "config/config.h"
#include "core/service_app.h"
#include "foundation/fault_reporter.h"
#include "foundation/logger.h"
#include "foundation/memory.h"
#include "foundation/retry.h"
#include "foundation/service_manager.h"
#include "foundation/version.h"
#include "platform/listener/listener.h"
#include "platform/outbox/outbox.h"
#include "platform/platform_client.h"
#include "platform/stats/sender.h"
#include "platform/stats/report.h"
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
      std::this_thread::sleep_for(d);
    }
  }
  return std::unexpected(last);
}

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

// The long-running components of this build, in their start order.
std::vector<core::Component> Components() {
  // What the agent owes the platform is kept from the start of the service, before any window.
  auto outbox = std::make_shared<std::unique_ptr<platform::outbox::Outbox>>();
  return {
      {"Запуск сервера обмена с бизнес-приложениями", /*fatal=*/true,
       [](core::ComponentContext& c) {
         app_server::RunAppServer(c.stop, c.eb, c.log, c.waitGroup, c.cnf.GetSettings().ZELAPort);
       }},
      {"Запуск сервера обмена с апдейтером", /*fatal=*/false,
       [](core::ComponentContext& c) {
         updater_server::RunUpdaterServer(c.stop, c.eb, c.cnf, c.log, c.waitGroup);
       }},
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
  auto cnf = config::NewConfig(std::make_shared<config::DefaultProvider>(), config::ConfigFilePath());
  config::AgentConfig settings = cnf->GetSettings();
  Logger log({Logger::WithLogLevel(static_cast<LogLevel>(
                  core::LogLevelFromSettings(settings.Log.LogLevel))),
              Logger::WithFile(settings.Log.LogFileName)});
  core::ApplyLogLimits(log, settings.Log);
  // Settings refused while loading went to standard error before the log existed.
  config::LogLoadProblems(*cnf, log);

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
      }
      return;
    }

    log.Info().Msg(kBanner);
    log.Info().Msgf("Запуск сервиса ZEL: Агент {}", kAgentVersion);
    log.Info().Msg(kBanner);
    auto store = initStorage(settings.Storage.FileName, log);
    if (!store) {
      log.Error().Msgf("Ошибка инициализации хранилища: {}", store.error().Text());
      status = 1;
      return;
    }
    (*store)->SetSecretKey(EnvOr("ZELA_STORAGE_KEY", kDefaultStorageKey));

    bool abandoned = false;
    {
      core::ServiceApp app(cnf, log, **store, Components());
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

}  // namespace

int main(int argc, char** argv) {
  zel::TuneAllocator();
  CLI::App cli{"ZEL: Агент"};
  std::string command;
  std::string report;
  cli.add_option("-s,--service", command,
                 "Выполнить сервисную команду. Возможные команды: start|stop|restart|install|uninstall");
  cli.add_option("--print-report", report,
                 "Print the static or dynamic monitoring report as JSON and exit")
      ->check(CLI::IsMember({"static", "dynamic"}));
  cli.set_version_flag("--version", std::string(zel::kAgentVersion), "Print the version and exit");
  CLI11_PARSE(cli, argc, argv);

  if (!report.empty()) return zel::platform::stats::PrintReport(report, std::cout);
  // Termination signals are taken by the service's own wait, never by default handlers, so they
  // must be blocked before the first thread starts.
  if (command.empty()) zel::ServiceManager::BlockTerminationSignals();
  return RunEntry(command);
}
