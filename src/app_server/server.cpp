/*
 * Runs the gRPC services for local applications on one port and carries configurations from the
 * bus into the applications' open task streams. Serve blocks while the server lives: it registers
 * the methods, listens, subscribes once a port is held, and on stop ends the streams before it
 * returns. Calls run on one executor and the streams' waiting on another, while the handlers share
 * one HandlerEnv. A configuration passes through the application lookup, the session registry and
 * the task store into the sessions' queues, and its progress is published back.
 */
#include "app_server/server.h"

#include <algorithm>

#include "app_server/task_helpers.h"
#include "app_server/text_limits.h"
#include "bus/topics.h"
#include "log/fault.h"
#include "foundation/retry.h"

namespace zel::app_server {
namespace {

std::string ListOf(const std::vector<std::pair<std::string, SessionRegistry::Entry>>& targets) {
  std::string out = "[";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ' ';
    out += targets[i].first;
  }
  return out + "]";
}

}  // namespace

// Members are initialised in the order of their declaration: env_ takes *work_, streams_ and
// lines_, so these must stay declared above it, and the handlers below it. Sizes are read from
// options_ because the parameter has been moved from. With streamWorkers = 2 the eager count of
// work_ is min(4, 2) = 2, not above its maximum.
Server::Server(bus::EventBus& eb, const Logger& log, ServerOptions options)
    : eb_(eb),
      log_(log),
      options_(std::move(options)),
      lines_(log),
      work_(std::make_unique<bus::Executor>(
          bus::ExecutorOptions{.eagerWorkers = std::min<size_t>(4, options_.streamWorkers),
                               .maxWorkers = options_.streamWorkers})),
      calls_(std::make_unique<bus::Executor>(bus::ExecutorOptions{
          .eagerWorkers = 4, .maxWorkers = static_cast<size_t>(std::max(1, options_.maxCalls))})),
      env_{eb, log, stop_.get_token(), options_.timings, *work_, streams_, lines_},
      authHandler_(env_, options_.newInstanceId),
      taskHandler_(env_, registry_),
      sessionHandler_(env_, registry_, options_.newSessionToken),
      monitorHandler_(env_) {
  // The operator's status shows how many applications hold a task stream, and all streams open.
  streams_.SetOnChange([this] {
    bus::Publish(
        eb_, bus::kAgentStatusUpdate,
        Json{{"local", {{"apps_connected", registry_.Size()}, {"streams_open", streams_.Size()}}}});
  });
}

// The stop comes first so that bus calls still waiting in workers end at once; dropping the
// subscriptions keeps new configurations out; then both executors go while the handlers, the
// registry and env_ still exist. Implicit destruction would take the executors after those, as
// they are declared earlier.
Server::~Server() {
  stop_.request_stop();
  subs_.clear();
  calls_.reset();
  work_.reset();
}

void Server::Start(std::stop_token stop) {
  if (auto st = Serve(std::move(stop)); !st) log_.Fatal().Msg(st.error().Text());
}

Status Server::Serve(std::stop_token stop) {
  // Handlers watch stop_ rather than the caller's token, so that the destructor can stop them too;
  // this link passes the caller's signal on, at once if it was already given. A stop source cannot
  // be reset, so a Server serves only once.
  std::stop_callback link(stop, [this] { stop_.request_stop(); });
  // One connection may hold half of the calls: 32 of 64. With maxCalls = 1 the halving gives 0,
  // and the max lifts it back to 1.
  local_server::LocalServer server({.name = "zel-app-server",
                                    .host = options_.host,
                                    .port = options_.port,
                                    .maxCalls = options_.maxCalls,
                                    .maxCallsPerConnection = std::max(1, options_.maxCalls / 2),
                                    .queueThreads = options_.queueThreads,
                                    .threadName = "app-server",
                                    .keepAlive = options_.keepAlive,
                                    .stopGrace = options_.timings.stopGrace,
                                    .retryDelay = options_.timings.retryDelay},
                                   *calls_, log_);
  serveMethods(server);
  auto served = server.Serve(
      stop_.get_token(), {&authService_, &taskService_, &sessionService_, &monitorService_},
      [&](int port) {
        // The port comes from the listener because options_.port may be 0. Subscribing waits until
        // here, so a server that never gets its port takes no configuration from the bus.
        port_ = port;
        log_.Info().Msgf("Сервер приложений запущен {}", ListenAddress(options_.host, port));
        subscribe();
      },
      [&] {
        log_.Info().Msg("Получен сигнал завершения, останавливаем gRPC-сервер приложений...");
        // Streams never end by themselves: end them first, then give the other calls a bounded
        // time to finish before they are cancelled.
        registry_.Shut();
        // Shut reaches only streams with a registry entry; this ends the others too, such as
        // pings.
        streams_.CancelAll();
      });
  lines_.Flush();
  if (!served) return std::unexpected(served.error());
  if (!*served) return {};
  log_.Debug().Msg("gRPC-сервер приложений перестал обслуживать новые соединения");
  subs_.clear();
  port_ = 0;
  log_.Info().Msg("gRPC-сервер приложений остановлен");
  return {};
}

// Every method of the four services, each driven to its handler.
void Server::serveMethods(local_server::LocalServer& server) {
  namespace sa = software_agent;
  using google::protobuf::Empty;
  using Auth = sa::AuthorizationService::AsyncService;
  server.Unary(
      authService_, &Auth::RequestAuthenticate,
      [this](grpc::ServerContext* ctx, const sa::AuthenticationRequest* in,
             sa::AuthenticationResponse* out) { return authHandler_.Authenticate(ctx, in, out); });
  server.Unary(
      authService_, &Auth::RequestRegister,
      [this](grpc::ServerContext* ctx, const sa::RegistrationRequest* in,
             sa::RegistrationResponse* out) { return authHandler_.Register(ctx, in, out); });
  server.Unary(authService_, &Auth::RequestVerify,
               [this](grpc::ServerContext* ctx, const sa::VerificationRequest* in,
                      sa::VerificationResponse* out) { return authHandler_.Verify(ctx, in, out); });

  using Tasks = sa::TaskService::AsyncService;
  server.Bidi(taskService_, &Tasks::RequestTaskRequests,
              [this] { return taskHandler_.NewTaskStream(); });
  server.Unary(taskService_, &Tasks::RequestPendingTaskRequest,
               [this](grpc::ServerContext* ctx, const Empty* in, Empty* out) {
                 return taskHandler_.PendingTaskRequest(ctx, in, out);
               });

  using Sessions = sa::SessionService::AsyncService;
  server.Unary(sessionService_, &Sessions::RequestConnect,
               [this](grpc::ServerContext* ctx, const sa::SoftwareInfo* in, sa::SessionInfo* out) {
                 return sessionHandler_.Connect(ctx, in, out);
               });
  server.Unary(sessionService_, &Sessions::RequestDisconnect,
               [this](grpc::ServerContext* ctx, const Empty* in, Empty* out) {
                 return sessionHandler_.Disconnect(ctx, in, out);
               });
  // The trailing return type turns the PingStream pointer into a pointer to its BidiStream base.
  server.Bidi(
      sessionService_, &Sessions::RequestPing,
      [this]() -> local_server::BidiStream<Empty, Empty>* { return sessionHandler_.NewPing(); });

  using Monitoring = sa::MonitoringService::AsyncService;
  server.Unary(monitorService_, &Monitoring::RequestSendError,
               [this](grpc::ServerContext* ctx, const sa::Error* in, Empty* out) {
                 return monitorHandler_.SendError(ctx, in, out);
               });
  server.Unary(monitorService_, &Monitoring::RequestConfigurationManualChangedNotification,
               [this](grpc::ServerContext* ctx, const sa::Configuration* in, Empty* out) {
                 return monitorHandler_.ConfigurationManualChangedNotification(ctx, in, out);
               });
}

void Server::subscribe() {
  subs_.push_back(bus::Subscribe(eb_, bus::kCloudAppConfigWrite,
                                 [this](const bus::Config& c) { handleConfigSend(c); }));
}

void Server::reportDelivery(const bus::Config& config, bus::TaskState state,
                            std::string_view error) {
  bus::Publish(eb_, bus::kAppCloudTaskResponse,
               bus::StatusOf(config.CommonRequest, config.TaskID, state, std::string(error)));
}

// Reports kExecuting first and then exactly one final state: every early return below sends kError
// before it leaves, and a new exit has to do the same or the task stays in execution for the
// platform. Blocks for both store answers and for the pushes.
void Server::handleConfigSend(const bus::Config& config) {
  reportDelivery(config, bus::TaskState::kExecuting);
  auto app = env_.Call(bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse,
                       bus::IDRequest{config.CommonRequest.AppID});
  if (!app) {
    log_.Error().Err(app.error()).Msg("Не удалось получить ответ от App-хранилища");
    reportDelivery(config, bus::TaskState::kError, app.error().Text());
    return;
  }
  // Two ids are in play: the platform's AppID found the record, while sessions are registered
  // under the record's ID. An empty ID matches no session and so ends in the error below.
  const auto targets = registry_.FindByApp(app->ID);
  if (targets.empty()) {
    const std::string text = fmt::format("клиент {} не найден", app->ID);
    log_.Error().Msg(text);
    reportDelivery(config, bus::TaskState::kError, text);
    return;
  }
  auto taskId = NewUUID();
  if (!taskId) {
    log_.Error().Err(taskId.error()).Msg("Не удалось создать идентификатор задания");
    reportDelivery(config, bus::TaskState::kError, taskId.error().Text());
    return;
  }

  software_agent::TaskRequest request;
  request.set_task_id(*taskId);
  request.set_task_type(software_agent::CONFIGURATION_IMPORT);
  // A protobuf string must hold valid UTF-8, while Config is raw bytes.
  request.mutable_configuration()->set_configuration(ValidUtf8(
      std::string_view(reinterpret_cast<const char*>(config.Config.data()), config.Config.size())));
  const std::string list = ListOf(targets);
  log_.Debug().Msgf("Сохранение задания в хранилище {}", list);
  const std::string data = TaskRequestJson(request);
  bus::Task task{.ID = *taskId,
                 .Status = std::string(bus::StateText(bus::TaskState::kAccepted)),
                 .TaskType = software_agent::CONFIGURATION_IMPORT,
                 .Data = Bytes(data.begin(), data.end()),
                 .AppID = config.CommonRequest.AppID,
                 .Service = config.CommonRequest.Service,
                 .TaskName = config.CommonRequest.TaskName,
                 .PlatformTaskID = config.TaskID,
                 .Owner = app->ID,
                 .Created = NowMicros()};
  // Stored before it is pushed: the application's answers about a task the store does not have
  // would be dropped, and only a stored task is offered again when it goes unanswered.
  auto stored = env_.Call(bus::kAppAppTaskWrite, bus::kAppAppTaskWriteResponse, task);
  if (!stored || !stored->Written()) {
    const std::string text = fmt::format("не удалось сохранить задание {}", *taskId);
    log_.Error().Msg(text);
    reportDelivery(config, bus::TaskState::kError, text);
    return;
  }

  log_.Debug().Msgf("Отправка конфигурации в сессии {}", list);
  size_t delivered = 0;
  std::string lastFailure;
  // Sessions are served one after another, each with its own full wait: at the default 5 s, three
  // full queues hold this loop for about 15 s.
  for (const auto& [sid, entry] : targets) {
    switch (entry->Push(request, options_.timings.push)) {
      case ClientSession::Offer::kTaken:
        ++delivered;
        break;
      case ClientSession::Offer::kTimedOut:
        lastFailure = fmt::format("Не удалось отправить конфигурацию в сессию {}: таймаут", sid);
        log_.Warn().Msg(lastFailure);
        break;
      case ClientSession::Offer::kDone:
        lastFailure = fmt::format("сессия {} не активна", sid);
        log_.Warn().Msg(lastFailure);
        break;
    }
  }
  // One session that took the request is enough: with three targets, one taken and two timed out,
  // delivered is 1 and kDone is sent. kTaken means queued for the stream, not yet read by the
  // application. If none took it, the last failure's text stands for all.
  if (delivered > 0)
    reportDelivery(config, bus::TaskState::kDone);
  else
    reportDelivery(config, bus::TaskState::kError, lastFailure);
}

void RunAppServer(std::stop_token stop, bus::EventBus& eb, const Logger& log, WaitGroup& waitGroup,
                  int port) {
  waitGroup.Add(1);
  log.Debug().Msg(
      "Группа ожидания: добавляем запущенный сервер взаимодействия с бизнес-приложениями");
  // Declared before the server and so destroyed after it: Done is called only when the Server is
  // fully gone, also when an exception leaves the function.
  struct Leave {
    const Logger& log;
    WaitGroup& waitGroup;
    ~Leave() {
      log.Debug().Msg(
          "Группа ожидания: освобождаем от сервера взаимодействия с бизнес-приложениями");
      waitGroup.Done();
    }
  } leave{log, waitGroup};
  Server server(eb, log, ServerOptions{.host = ListenHost(), .port = port});
  server.Start(std::move(stop));
}

}  // namespace zel::app_server
