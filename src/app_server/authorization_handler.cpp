/*
 * Answers the three gRPC calls that register a business application with the platform, recognise
 * it on a later connection and have it verified. Each call first resolves the caller's session,
 * then reads or writes records through the bus; Register and Verify also wait for an answer from
 * the cloud. Authenticate stores the application's id in the session record, and Verify finds the
 * application through that id, so a session has to authenticate before it can be verified. The
 * handler itself holds no application data between calls. Records are stored before the reply is
 * filled in or a notice is published, so a refused write ends the call with an error.
 */
#include "app_server/authorization_handler.h"

#include "app_server/session_helpers.h"
#include "app_server/text_limits.h"
#include "bus/topics.h"
#include "foundation/mask.h"

namespace zel::app_server {
namespace {

// Marks the id in the cloud request only: a generated "abc" is sent as "temp_abc", but stored and
// returned to the client as "abc".
constexpr std::string_view kTempPrefix = "temp_";

// The record as it may appear in a log line or a notice: the secret never leaves the handler.
bus::BusinessApp WithoutSecret(bus::BusinessApp app) {
  // The parameter is a copy, so the caller's record keeps its secret for the store.
  app.Secret.clear();
  return app;
}

}  // namespace

// Only a reference to `env` is kept, so it must outlive the handler.
AuthorizationHandler::AuthorizationHandler(const HandlerEnv& env, IdSource newInstanceId)
    : env_(env), newInstanceId_(std::move(newInstanceId)) {}

grpc::Status AuthorizationHandler::Register(grpc::ServerContext* ctx,
                                            const software_agent::RegistrationRequest*,
                                            software_agent::RegistrationResponse* reply) {
  env_.log.Info().Msg("Регистрация бизнес приложения");
  auto session = ValidateAndGetSessionInfo(*ctx, env_);
  if (!session) return session.error();

  // The id is generated before the cloud is asked, so a failure here leaves no registration behind
  // on the platform.
  auto instanceId = newInstanceId_();
  if (!instanceId) {
    constexpr std::string_view kText =
        "Не удалось сгенерировать временный идентификатор приложения";
    env_.log.Info().Err(instanceId.error()).Msg(kText);
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kText));
  }

  env_.log.Info().Msg("Отправим запрос на регистрацию в облаке");
  bus::BusinessApp request{.ID = std::string(kTempPrefix) + *instanceId,
                           .AppName = session->AppName,
                           .Version = session->Version};
  auto registered =
      env_.Call(bus::kAppCloudRegRegisterRequest, bus::kCloudRegAppRegisterResponse, request);
  // Any failure of the exchange is reported as DEADLINE_EXCEEDED, and nothing has been stored by
  // then.
  if (!registered) {
    env_.log.Error().Msgf("Не удалось выполнить регистрацию в облаке. Ошибка: {}",
                          registered.error());
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, registered.error().Text());
  }
  // An answer without an AppUID counts as a refusal, kept apart from a failed exchange by its own
  // status code.
  if (registered->AppUID.empty()) {
    env_.log.Info().Msg("Не удалось зарегистрировать бизнес-приложение в облаке.");
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "не удалось зарегистрировать бизнес-приложение в облаке");
  }

  // Starts from the cloud's answer to keep the AppUID and whatever else it carries, then sets the
  // local fields over it. This also keeps the prefixed id from the request out of the stored
  // record.
  bus::BusinessApp app = *registered;
  app.SID = session->SID;
  app.ID = *instanceId;
  app.AppName = session->AppName;
  app.Version = session->Version;
  if (auto st = StoreRecord(env_, bus::kAppAgentAppWrite, app, kAppStoreRefused); !st.ok())
    return st;
  env_.log.Debug().Msgf("Регистрация выполнена: {}", PlusV(WithoutSecret(app)));
  env_.log.Info().Msgf("Процедура регистрации завершена. Идентификатор приложения в облаке: {}",
                       app.AppUID);
  // The client gets the id only once the record is stored; otherwise it could hold an id that
  // Authenticate would not find.
  reply->set_software_instance_id(*instanceId);
  return grpc::Status::OK;
}

// An unknown application is a normal answer, OK with verified false and an empty id. Error
// statuses are left for a bad session, a failed read or a refused write.
grpc::Status AuthorizationHandler::Authenticate(
    grpc::ServerContext* ctx, const software_agent::AuthenticationRequest* request,
    software_agent::AuthenticationResponse* reply) {
  env_.log.Info().Msg("Аутентификация бизнес приложения");
  auto session = ValidateAndGetSessionInfo(*ctx, env_);
  if (!session)
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("error: {}", GoStatusText(session.error())));

  // An id the agent cannot have issued names no application: nothing to read.
  bus::BusinessApp app;
  const std::string& instanceId = request->software_instance_id();
  if (!instanceId.empty() && CheckId(instanceId)) {
    auto read = ReadApp(env_, instanceId);
    if (!read) return read.error();
    app = std::move(*read);
  }
  env_.log.Info().Msgf("Данные бизнес-приложения получены: {}", PlusV(WithoutSecret(app)));

  // An unknown application is not written anywhere: the answer alone says it is not verified.
  if (app.ID.empty()) {
    reply->set_verified(false);
    reply->set_software_instance_id("");
    return grpc::Status::OK;
  }

  // Links the session to the application; Verify later reads this ID. It is written before the
  // application record, so if the session is refused, that record stays untouched.
  bus::Session bound{
      .SID = session->SID, .ID = app.ID, .AppName = session->AppName, .Version = session->Version};
  if (auto st = StoreRecord(env_, bus::kAppAgentSessionWrite, bound, kSessionStoreRefused);
      !st.ok())
    return st;
  // Binds the session; the state keeper keeps the stored Verify, which a Verify running at the
  // same time may have changed since `app` was read.
  app.SID = session->SID;
  if (auto st = StoreRecord(env_, bus::kAppAgentAppWrite, app, kAppStoreRefused); !st.ok())
    return st;

  if (app.Verify) {
    // A verified application that reconnects with another version gets its record updated: stored
    // 1.4.1 and session 1.4.2 lead to a second write with 1.4.2. An unverified one keeps its
    // stored version.
    if (session->Version != app.Version) {
      env_.log.Info().Msgf("Обновление версии приложения с {} на {}", app.Version,
                           session->Version);
      app.Version = session->Version;
      if (auto st = StoreRecord(env_, bus::kAppAgentAppWrite, app, kAppStoreRefused); !st.ok())
        return st;
    }
    // Copied after the updates above, so the notice carries the current session and version.
    auto notice = WithoutSecret(app);
    env_.log.Debug().Msgf("Отправка уведомления о подключении верифицированного приложения: {}",
                          PlusV(notice));
    // Published without waiting for a reply, so the client's answer does not depend on the cloud
    // listener.
    bus::Publish(env_.eb, bus::kAppCloudConnInitRequest, bus::BusinessApps{notice});
  }
  reply->set_verified(app.Verify);
  reply->set_software_instance_id(app.ID);
  return grpc::Status::OK;
}

grpc::Status AuthorizationHandler::Verify(grpc::ServerContext* ctx,
                                          const software_agent::VerificationRequest* request,
                                          software_agent::VerificationResponse* reply) {
  // The token is logged before its length is checked, so it is cut first to bound the line and
  // then masked.
  env_.log.Info().Msgf("Верификация бизнес-приложения: {}", MaskText(CutText(request->token())));
  auto session = ValidateAndGetSessionInfo(*ctx, env_);
  if (!session) return session.error();
  const std::string& token = request->token();
  // Rejected before any record is read or the cloud is asked, so a malformed token costs no
  // exchange.
  if (token.size() > kMaxTokenLength || HoldsControlCharacter(token))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "некорректный токен верификации");

  // A session without an application, or an application the platform never registered, has
  // nobody for the platform to verify.
  bus::BusinessApp app;
  if (!session->ID.empty()) {
    auto read = ReadApp(env_, session->ID);
    if (!read) return read.error();
    app = std::move(*read);
  }
  if (app.ID.empty() || app.AppUID.empty()) {
    env_.log.Info().Msgf("Верификация невозможна: сессия {} не связана с приложением",
                         session->SID);
    reply->set_verified(false);
    return grpc::Status::OK;
  }

  // Only the platform's id and the token, carried in the Secret field, are sent; the rest of the
  // record stays out of the request.
  auto verified = env_.Call(bus::kAppCloudVerifyRequest, bus::kCloudAppVerifyResponse,
                            bus::BusinessApp{.AppUID = app.AppUID, .Secret = token});
  if (!verified) {
    env_.log.Error().Err(verified.error()).Msg("Не удалось получить ответ от облака");
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "таймаут при ожидании ответа от облака");
  }
  app.Verify = verified->Verify;
  // Only this write decides Verify: a session bound meanwhile (Authenticate) keeps it, and the
  // rest of the record stays as stored, whatever this call read before asking the platform.
  bus::BusinessApp write = app;
  // Set on the copy that goes to the store, so the notice built from `app` below does not carry
  // the flag.
  write.SetsVerify = true;
  if (auto st = StoreRecord(env_, bus::kAppAgentAppWrite, write, kAppStoreRefused); !st.ok())
    return st;
  // A negative verdict is stored and returned too, but sends no notice.
  if (verified->Verify) {
    auto notice = WithoutSecret(app);
    // The record may have been read with another session's SID, so the notice takes the one of the
    // session making this call.
    notice.SID = session->SID;
    env_.log.Debug().Msgf("Отправка уведомления об инициализации приложения: {}", PlusV(notice));
    bus::Publish(env_.eb, bus::kAppCloudConnInitRequest, bus::BusinessApps{notice});
  }
  env_.log.Info().Msgf("Процедура верификации выполнена: {}", PlusV(WithoutSecret(*verified)));
  reply->set_verified(verified->Verify);
  return grpc::Status::OK;
}

}  // namespace zel::app_server
