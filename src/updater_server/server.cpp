/*
 * Runs the gRPC server that the updater program talks to, from listening until the stop signal.
 * Serve checks the port, registers a handler for each contract method through serveMethods, and
 * blocks while calls and ping streams are handled. Calls for the connection settings go through
 * requiredParam and getParamFromStorage, which ask for values over the event bus, while the
 * agent's own details are answered directly. One stop source owned by the server ends both the
 * serving and the waits on the bus; the caller's stop token and the destructor both trigger it.
 */
#include "updater_server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "bus/records.h"
#include "bus/topics.h"
#include "log/fault.h"
#include "net/listen.h"
#include "foundation/version.h"

namespace zel::updater_server {
namespace {

using updater_agent::PingMessage;

// Builds the UNIMPLEMENTED status that carries the method's name, so the updater's side can tell
// which call was turned down.
grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method {} not implemented", method));
}

}  // namespace

// link_ forwards the caller's token to stop_. If that token has already been stopped, the callback
// runs right here in the constructor, so stop_ has to be declared before link_. The worker count
// reads options_, not the moved-from parameter, and is raised to at least 1, so maxCalls of 0 or
// -3 still gives one worker.
Server::Server(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf, const Logger& log,
               ServerOptions options)
    : eb_(eb),
      cnf_(cnf),
      log_(log),
      options_(std::move(options)),
      link_(std::move(stop), [this] { stop_.request_stop(); }),
      lines_(log),
      ping_{.answer =
                [](const PingMessage& in, PingMessage& out) {
                  // The id is echoed so that the sender can match the answer to its ping; the
                  // direction is a fixed value, not copied from the incoming message.
                  out.set_id(in.id());
                  out.set_ping_direction(updater_agent::UPDATER_TO_AGENT);
                },
            .received = {},
            .started = [this] { lines_.Info("Ping stream started", "Ping stream started"); },
            .cancelled = grpc::Status(grpc::StatusCode::CANCELLED, "поток ping прерван")},
      work_(bus::ExecutorOptions{
          .eagerWorkers = 1, .maxWorkers = static_cast<size_t>(std::max(1, options_.maxCalls))}) {}

// Requests the stop before any member is destroyed, since the bus calls made in
// getParamFromStorage carry a token of stop_.
Server::~Server() { stop_.request_stop(); }

std::unique_ptr<Server> NewServer(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf,
                                  const Logger& log, ServerOptions options) {
  return std::make_unique<Server>(std::move(stop), eb, cnf, log, std::move(options));
}

void Server::Start() {
  if (auto st = Serve(); !st) log_.Error().Msg(st.error().Text());
}

Status Server::Serve() {
  const auto token = stop_.get_token();
  // An option of 0 is still a present value, so it wins over the settings; only an absent option
  // falls back to them.
  const int64_t port = options_.port ? *options_.port : cnf_.GetSettings().ZELUPort;
  // Checked while the value is still 64 bits wide, before the cast to int below: 65536 and -1 fail
  // here, 0 and 65535 pass.
  if (port < 0 || port > 65535)
    return Fail(fmt::format("Ошибка настройки grpc-сервера: недопустимый порт {}", port));

  // One connection may take half of the calls, so a single client cannot use them all: 16 gives 8.
  // With maxCalls of 1 the division gives 0, which is raised to 1.
  local_server::LocalServer server({.name = "zel-updater-server",
                                    .host = options_.host,
                                    .port = static_cast<int>(port),
                                    .maxConnections = 16,
                                    .maxCalls = options_.maxCalls,
                                    .maxCallsPerConnection = std::max(1, options_.maxCalls / 2),
                                    .queueThreads = 1,
                                    .threadName = "updater-server",
                                    .maxMemory = 64 * 1024 * 1024,
                                    .keepAlive = options_.keepAlive,
                                    .stopGrace = options_.timings.stopGrace,
                                    .retryDelay = options_.timings.retryDelay},
                                   work_, log_);
  serveMethods(server);
  auto served = server.Serve(
      token, {&service_},
      [&](int selected) {
        // Takes the port really bound, which differs from the requested one when that was 0.
        port_ = selected;
        log_.Info().Msgf("gRPC-сервер сервиса обновлений запущен на порту {}", selected);
      },
      [&] {
        log_.Info().Msg(
            "Получен сигнал завершения, останавливаем gRPC-сервер сервиса обновлений...");
        streams_.CancelAll();
      });
  // Flushed ahead of the checks below, so lines still held back come out on the failure path too.
  lines_.Flush();
  // The result has two layers: an error is passed to the caller, a false value counts as success
  // but skips the closing lines, and only true goes on to reset port_.
  if (!served) return std::unexpected(served.error());
  if (!*served) return {};
  log_.Debug().Msg("gRPC-сервер сервиса обновлений перестал обслуживать новые соединения");
  port_ = 0;
  log_.Info().Msg("gRPC-сервер сервиса обновлений остановлен");
  return {};
}

// ---- the answered methods ----

grpc::Status Server::GetAgentInfo(grpc::ServerContext*, const google::protobuf::Empty*,
                                  updater_agent::SoftwareInfo* reply) {
  log_.Info().Msg("Запрос информации об Агенте ZEL...");
  std::string path;
  // A failed lookup does not fail the call: it is logged, and the reply goes out with an empty
  // path and status OK.
  if (auto found = options_.executablePath(); found)
    path = std::move(*found);
  else
    log_.Warn().Msg(found.error().Text());
  reply->set_name(std::string(kAgentName));
  reply->set_path(path);
  reply->set_log_path(GetLogDir());
  reply->set_version(std::string(kAgentVersion));
  log_.Info().Msgf("Отправка информации об Агенте ZEL: {}", reply->ShortDebugString());
  return grpc::Status::OK;
}

// Sends a request event and blocks until the response event, the timings.call limit or the
// server's stop. The value comes back as raw Json; checking its type is left to requiredParam.
Result<Json> Server::getParamFromStorage(const std::string& name) {
  auto answer = bus::CallWithResponse(
      eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](std::string) {
        return bus::Param{name, {}};
      },
      options_.timings.call, stop_.get_token());
  if (!answer) {
    log_.Error().Err(answer.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return std::unexpected(answer.error());
  }
  return std::move(answer->Value);
}

// Separates two failures for the updater: UNKNOWN when the read itself failed, FAILED_PRECONDITION
// when an answer came but is not text or is empty. The type is tested before get_ref, which throws
// on a Json value of another type.
std::expected<std::string, grpc::Status> Server::requiredParam(const std::string& name) {
  auto value = getParamFromStorage(name);
  if (!value) {
    log_.Error().Err(value.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, value.error().Text()));
  }
  // The store answers a key it does not hold with an empty text: the agent has not registered.
  if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
    const std::string text = fmt::format("параметр {} не найден", name);
    log_.Warn().Msg(text);
    return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, text));
  }
  return value->get<std::string>();
}

// Reads the two parameters one after the other, so with the default 3 s limit each, a call can
// wait about 6 s. The first failure ends it: with both missing, only auid is reported. The reply
// is filled only after both reads succeed.
grpc::Status Server::GetOTAConnectionSettings(grpc::ServerContext*, const google::protobuf::Empty*,
                                              updater_agent::OTAConnectionSettings* reply) {
  log_.Info().Msg("Получение настроек доступа к OTA...");
  auto auid = requiredParam("auid");
  if (!auid) return auid.error();
  auto token = requiredParam("token");
  if (!token) return token.error();
  // Taken once, so that address and port come from the same settings.
  const config::AgentConfig settings = cnf_.GetSettings();
  // The address goes out as configured, scheme included: the updater dials it as it stands.
  reply->set_address(settings.Zel.ZELMqqtHost);
  // Clamped because a bare cast would wrap: -1 becomes 0 rather than 4294967295, and 5000000000
  // becomes 4294967295.
  reply->set_port(static_cast<uint32_t>(
      std::clamp<int64_t>(settings.Zel.ZELMqqtPort, 0, std::numeric_limits<uint32_t>::max())));
  reply->set_login(*auid);
  // The stored token is the password here, so unlike GetAgentInfo this method does not log its
  // reply.
  reply->set_password(*token);
  return grpc::Status::OK;
}

// ---- the contract's methods ----

void Server::serveMethods(local_server::LocalServer& server) {
  using Service = updater_agent::UpdateService::AsyncService;
  using google::protobuf::Empty;
  server.Unary(service_, &Service::RequestGetAgentInfo,
               [this](grpc::ServerContext* ctx, const Empty* in, updater_agent::SoftwareInfo* out) {
                 return GetAgentInfo(ctx, in, out);
               });
  server.Unary(
      service_, &Service::RequestGetOTAConnectionSettings,
      [this](grpc::ServerContext* ctx, const Empty* in, updater_agent::OTAConnectionSettings* out) {
        return GetOTAConnectionSettings(ctx, in, out);
      });
  server.Bidi(service_, &Service::RequestPing,
              [this]() -> local_server::BidiStream<PingMessage, PingMessage>* {
                // A new object for each Ping call, but all share the handlers in ping_, so those
                // must keep no state of a single stream.
                return new PingStream(streams_, ping_, "сервер останавливается");
              });

  // The rest of the contract is not served; each says so by name.
  server.Refuse(service_, &Service::RequestSendUpdaterInfo, NotImplemented("SendUpdaterInfo"));
  server.Refuse(service_, &Service::RequestSubscribeToDownloadUpdateRequests,
                NotImplemented("SubscribeToDownloadUpdateRequests"));
  server.Refuse(service_, &Service::RequestSubscribeToStartUpdateRequests,
                NotImplemented("SubscribeToStartUpdateRequests"));
  server.Refuse(service_, &Service::RequestSubscribeToUpdateStatusRequests,
                NotImplemented("SubscribeToUpdateStatusRequests"));
  server.Refuse(service_, &Service::RequestSubscribeToDeleteUpdateRequests,
                NotImplemented("SubscribeToDeleteUpdateRequests"));
  server.Refuse(service_, &Service::RequestSubscribeToSettingsImportRequests,
                NotImplemented("SubscribeToSettingsImportRequests"));
  server.Refuse(service_, &Service::RequestSubscribeToSettingsExportRequests,
                NotImplemented("SubscribeToSettingsExportRequests"));
  server.Refuse(service_, &Service::RequestSendUpdateProgress,
                NotImplemented("SendUpdateProgress"));
  server.Refuse(service_, &Service::RequestSendUpdateErrors, NotImplemented("SendUpdateErrors"));
  // This method and StopRequest are refused from a handler of their own; it returns at once and
  // waits for nothing, which suits running inline.
  server.Unary(
      service_, &Service::RequestSendError,
      [](grpc::ServerContext*, const updater_agent::Error*, Empty*) {
        return NotImplemented("SendError");
      },
      local_server::Run::kInline);
  server.Unary(
      service_, &Service::RequestStopRequest,
      [](grpc::ServerContext*, const Empty*, updater_agent::Error*) {
        return NotImplemented("StopRequest");
      },
      local_server::Run::kInline);
}

// ---- the service core's component ----

void RunUpdaterServer(std::stop_token stop, bus::EventBus& eb, config::IConfig& cnf,
                      const Logger& log, WaitGroup& waitGroup) {
  waitGroup.Add(1);
  log.Debug().Msg(
      "Группа ожидания: добавляем запущенный сервер взаимодействия с приложением обновления");
  // Calls Done on every way out, exceptions included. It is declared before the server and so
  // destroyed after it: whoever waits on the group is released only once the server is gone.
  struct Leave {
    const Logger& log;
    WaitGroup& waitGroup;
    ~Leave() {
      log.Debug().Msg(
          "Группа ожидания: освобождаем от сервера взаимодействия с приложением обновления");
      waitGroup.Done();
    }
  } leave{log, waitGroup};
  // Replaces the loopback default with the configured listening host; the port stays unset and
  // comes from the settings.
  auto server = NewServer(std::move(stop), eb, cnf, log, ServerOptions{.host = ListenHost()});
  // Blocks until serving ends. A listen failure is logged inside Start, so this function returns
  // normally in that case too.
  server->Start();
}

}  // namespace zel::updater_server
