#pragma once

// Session checks shared by the handlers: the session id from the call's metadata, the stored
// session behind it, and the store calls whose failures map to gRPC statuses.

#include <grpcpp/grpcpp.h>

#include <map>
#include <string>
#include <string_view>

#include "app_server/handler_env.h"
#include "bus/records.h"
#include "bus/topics.h"
#include "foundation/error.h"

namespace zel::app_server {

using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

inline constexpr std::string_view kSessionIdKey = "session-id";
inline constexpr std::string_view kStoreUnanswered = "таймаут при ожидании ответа от хранилища";
inline constexpr std::string_view kStoreWriteUnanswered = "таймаут сохранения данных в хранилище";
inline constexpr std::string_view kSessionNotFound = "сессия в хранилище не найдена";
inline constexpr std::string_view kSessionStoreRefused = "не удалось сохранить сессию в хранилище";
inline constexpr std::string_view kAppStoreRefused =
    "не удалось обновить данные о приложении в хранилище";

// The first value of "session-id". Errors: "отсутствуют метаданные запроса" (no metadata at all),
// "session-id не указан" (no key, or an empty value), "сессия в хранилище не найдена" (not the
// shape of an id the agent issues: such a session cannot exist, and the store is never asked).
Result<std::string> GetSessionID(const Metadata& metadata);
inline Result<std::string> GetSessionID(const grpc::ServerContextBase& ctx) {
  return GetSessionID(ctx.client_metadata());
}

// GetSessionID with its log lines; UNAUTHENTICATED with the error's text on failure.
GrpcResult<std::string> ValidateSessionID(const grpc::ServerContext& ctx, const Logger& log);

// The stored session; DEADLINE_EXCEEDED when the store does not answer, UNAUTHENTICATED when
// there is no such session.
GrpcResult<bus::Session> GetSessionInfo(const HandlerEnv& env, const std::string& sessionId);

// Both of the above; the session's SID is the session id.
GrpcResult<bus::Session> ValidateAndGetSessionInfo(const grpc::ServerContext& ctx,
                                                   const HandlerEnv& env);

// 32 random bytes as URL-safe base64 with padding: 44 characters.
Result<std::string> GenerateSessionToken();

// A status as a Go client prints it: "rpc error: code = Unauthenticated desc = <message>".
std::string GoStatusText(const grpc::Status& status);

// Stores a session or an application through the state keeper. No answer: DEADLINE_EXCEEDED
// "таймаут сохранения данных в хранилище"; refused: INTERNAL `refused`.
template <class T>
grpc::Status StoreRecord(const HandlerEnv& env, const bus::Topic<T>& topic, T value,
                         std::string_view refused) {
  auto stored = env.Call(topic, bus::kAgentAppAppDone, std::move(value));
  if (!stored) {
    env.log.Error().Err(stored.error()).Msg("Не удалось получить ответ от App-хранилища");
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(kStoreWriteUnanswered));
  }
  if (!*stored) {
    env.log.Error().Msg("Не удалось получить ответ от App-хранилища");
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string(refused));
  }
  return grpc::Status::OK;
}

// The stored application with this instance id (an empty record when there is none);
// DEADLINE_EXCEEDED "таймаут при ожидании ответа от хранилища" when the store does not answer.
GrpcResult<bus::BusinessApp> ReadApp(const HandlerEnv& env, const std::string& instanceId);

}  // namespace zel::app_server
