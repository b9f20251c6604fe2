/*
 * Opens a session by storing a fresh token with the application's name and version, and ends it
 * again on disconnect. The token that Connect returns is what later calls send as their session
 * id; Disconnect finds the stored session through it, announces a verified application on the bus,
 * closes the session's task stream and asks for the record to be deleted. Pings run apart from
 * this, as streams that share the one handling built in the constructor.
 */
#include "app_server/session_handler.h"

#include "app_server/session_helpers.h"
#include "app_server/text_limits.h"
#include "bus/topics.h"

namespace zel::app_server {
namespace {

// An identifying field of SoftwareInfo: stored with the session, so held to the id bounds.
grpc::Status CheckInfoField(std::string_view name, std::string_view value) {
  if (auto st = CheckId(value); !st)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("некорректное поле {}: {}", name, st.error().Text()));
  return grpc::Status::OK;
}

}  // namespace

// The callbacks keep references to env.log and env.lines, so both must outlive the ping streams.
// The answer callback does nothing because an Empty has no fields to fill.
SessionHandler::SessionHandler(const HandlerEnv& env, SessionRegistry& registry,
                               TokenSource newSessionToken)
    : env_(env),
      registry_(registry),
      newSessionToken_(std::move(newSessionToken)),
      ping_{
          .answer = [](const google::protobuf::Empty&, google::protobuf::Empty&) {},
          .received = [&log = env.log] { log.Info().Msg("Ping received, sending response"); },
          .started =
              [&lines = env.lines] { lines.Info("Ping stream started", "Ping stream started"); }} {}

grpc::Status SessionHandler::Connect(grpc::ServerContext*,
                                     const software_agent::SoftwareInfo* request,
                                     software_agent::SessionInfo* reply) {
  env_.log.Debug().Msgf("Коннект нового бизнес-приложения: uid={} version={}",
                       CutText(request->software_uid()), CutText(request->software_version()));
  if (auto st = CheckInfoField("software_uid", request->software_uid()); !st.ok()) return st;
  if (auto st = CheckInfoField("software_version", request->software_version()); !st.ok())
    return st;

  auto token = newSessionToken_();
  if (!token) {
    env_.log.Error().Err(token.error()).Msg("Ошибка генерации токена сессии");
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("не удалось создать сессию: {}", token.error().Text()));
  }
  bus::Session session{
      .SID = *token, .AppName = request->software_uid(), .Version = request->software_version()};
  if (auto st = StoreRecord(env_, bus::kAppAgentSessionWrite, session, kSessionStoreRefused);
      !st.ok())
    return st;
  // The id is handed out only once the store has confirmed the session, so a client never gets a
  // token whose session was refused.
  reply->set_id(*token);
  return grpc::Status::OK;
}

grpc::Status SessionHandler::Disconnect(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                                        google::protobuf::Empty*) {
  env_.log.Info().Msg("Дисконнект бизнес приложения");
  auto session = ValidateAndGetSessionInfo(*ctx, env_);
  if (!session) return session.error();

  // A session never bound to an application has nobody to announce.
  if (!session->ID.empty()) {
    // A failed read only drops the announcement; the session is ended all the same.
    if (auto app = ReadApp(env_, session->ID); app && app->Verify) {
      app->SID = session->SID;
      // The record goes out on the bus, so the secret is removed first.
      app->Secret.clear();
      env_.log.Debug().Msgf("Отправка уведомления об отключении верифицированного приложения: {}",
                            PlusV(*app));
      bus::Publish(env_.eb, bus::kAppCloudConnCloseRequest, bus::BusinessApps{*app});
    }
  }
  // The session is gone: its task stream must not take tasks any more.
  registry_.End(session->SID);
  // Sent without waiting for an answer, so OK does not say that the record is already gone.
  bus::Publish(env_.eb, bus::kAppAgentSessionDel, bus::IDRequest{session->SID});
  return grpc::Status::OK;
}

SessionHandler::PingStream* SessionHandler::NewPing() {
  return new PingStream(env_.streams, ping_, "сервер приложений останавливается");
}

}  // namespace zel::app_server
