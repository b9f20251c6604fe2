/*
 * Turns a call's metadata into a stored session and reads records over the bus, giving failures a
 * gRPC status. ValidateAndGetSessionInfo is the full path: the id is taken from the metadata,
 * checked for its shape, then looked up in the store, and the first failure ends it. A silent
 * store and an unknown session stay apart, as DEADLINE_EXCEEDED and UNAUTHENTICATED. The code also
 * makes session tokens and renders a status as text.
 */
#include "app_server/session_helpers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "app_server/text_limits.h"
#include "foundation/base64.h"

namespace zel::app_server {

Result<std::string> GetSessionID(const Metadata& metadata) {
  if (metadata.empty()) return Fail("отсутствуют метаданные запроса");
  auto it = metadata.find(grpc::string_ref(kSessionIdKey.data(), kSessionIdKey.size()));
  if (it == metadata.end() || it->second.empty()) return Fail("session-id не указан");
  std::string_view id(it->second.data(), it->second.size());
  // Not the shape of an id the agent issues: no such session can be stored.
  if (!IsSessionIdShape(id)) return Fail(std::string(kSessionNotFound));
  return std::string(id);
}

GrpcResult<std::string> ValidateSessionID(const grpc::ServerContext& ctx, const Logger& log) {
  auto id = GetSessionID(ctx);
  if (!id) {
    log.Error().Err(id.error()).Msg("Отсутствует токен сессии");
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, id.error().Text()));
  }
  log.Info().Msgf("Сессия: {}", *id);
  return *id;
}

GrpcResult<bus::Session> GetSessionInfo(const HandlerEnv& env, const std::string& sessionId) {
  auto session = env.Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
                          bus::IDRequest{sessionId});
  if (!session) {
    env.log.Error().Err(session.error()).Msg("Не удалось получить ответ от App-хранилища");
    return std::unexpected(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(kStoreUnanswered)));
  }
  // An unknown id is answered too, with an empty record, so an empty SID means not found.
  if (session->SID.empty()) {
    env.log.Info().Msg("Сессия в хранилище не найдена");
    return std::unexpected(
        grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kSessionNotFound)));
  }
  return *session;
}

GrpcResult<bus::Session> ValidateAndGetSessionInfo(const grpc::ServerContext& ctx,
                                                   const HandlerEnv& env) {
  auto id = ValidateSessionID(ctx, env.log);
  if (!id) return std::unexpected(id.error());
  return GetSessionInfo(env, *id);
}

Result<std::string> GenerateSessionToken() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 on success only; after any other result the buffer must not become a
  // token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return Fail("не удалось получить случайные байты");
  std::string token =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Only these two characters differ between the alphabets; the padding stays. 32 bytes are ten
  // groups of three and two bytes over: 10 * 4 + 4 = 44 characters, the last one '='.
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  return token;
}

std::string GoStatusText(const grpc::Status& status) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto code = static_cast<size_t>(status.error_code());
  // The table is indexed by the status code: 16 gives "Unauthenticated", while 17 is past its end
  // and gives "Code(17)".
  const std::string name =
      code < kNames.size() ? std::string(kNames[code]) : fmt::format("Code({})", code);
  return fmt::format("rpc error: code = {} desc = {}", name, status.error_message());
}

GrpcResult<bus::BusinessApp> ReadApp(const HandlerEnv& env, const std::string& instanceId) {
  auto app =
      env.Call(bus::kAppAgentAppRequest, bus::kAgentAppAppResponse, bus::IDRequest{instanceId});
  // Only a missing answer is an error here; callers must test the record itself, as Disconnect
  // does with Verify.
  if (!app) {
    env.log.Error().Err(app.error()).Msg("Не удалось получить ответ от App-хранилища");
    return std::unexpected(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(kStoreUnanswered)));
  }
  return *app;
}

}  // namespace zel::app_server
