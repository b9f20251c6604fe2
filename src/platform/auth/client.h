/*
 * Describes the JSON messages exchanged with the authorization service and declares the client
 * that sends them. A message is a plain struct paired with a constexpr Describe overload that ties
 * its members to their wire keys. Callers fill a request or pass an AUID, the client posts it to
 * one of the paths below, and a 200 answer comes back as the matching response struct. The three
 * responses share the timeout keys, so a registration or a token refresh also delivers the current
 * connection windows without a separate query.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "foundation/error.h"
#include "log/logger.h"
#include "foundation/record.h"
#include "platform/rest/client.h"

namespace zel::platform::auth {

// Body of a registration. The token manager puts a temporary "temp_..." identifier in AUID and
// takes the permanent one from the answer.
struct CredsNewRequest {
  std::string AUID;
  // Sent again with each token refresh, so the same value has to survive a restart; it is stored
  // before the registration goes out.
  std::string Secret;
  std::string Version;
  std::string AgentSessionID;
};
// The std::type_identity argument carries a type and no value, so overload resolution finds the
// description without an instance. The .json strings are the wire format: a member can be renamed
// freely, a key cannot.
constexpr auto Describe(std::type_identity<CredsNewRequest>) {
  using record::F;
  return record::Record<CredsNewRequest>(
      "CredsNewRequest", F("AUID", &CredsNewRequest::AUID, {.json = "auid"}),
      F("Secret", &CredsNewRequest::Secret, {.json = "secret"}),
      F("Version", &CredsNewRequest::Version, {.json = "version"}),
      F("AgentSessionID", &CredsNewRequest::AgentSessionID, {.json = "agent_session_id"}));
}

// Body of a token refresh: the permanent AUID with the registered secret, and no version.
struct CredsUpdateRequest {
  std::string AUID;
  std::string Secret;
  std::string AgentSessionID;
};
constexpr auto Describe(std::type_identity<CredsUpdateRequest>) {
  using record::F;
  return record::Record<CredsUpdateRequest>(
      "CredsUpdateRequest", F("AUID", &CredsUpdateRequest::AUID, {.json = "auid"}),
      F("Secret", &CredsUpdateRequest::Secret, {.json = "secret"}),
      F("AgentSessionID", &CredsUpdateRequest::AgentSessionID, {.json = "agent_session_id"}));
}

// Built by Client::GetTimeout as TimeoutRequest{auid}, so AUID has to stay the first member.
struct TimeoutRequest {
  std::string AUID;
};
constexpr auto Describe(std::type_identity<TimeoutRequest>) {
  return record::Record<TimeoutRequest>(
      "TimeoutRequest", record::F("AUID", &TimeoutRequest::AUID, {.json = "auid"}));
}

// Lengths in seconds: a connection window, the pause between windows, the period of this query.
struct TimeoutResponse {
  // Zero counts as "not set": the poll loop announces a window only when this and NextConnection
  // are both positive.
  int64_t ConnectionTTL = 0;
  std::string MqttURL;
  int64_t NextConnection = 0;
  // Zero or less is not used as a period; the poll loop then waits its retry pause instead.
  int64_t NextTimeoutUpdate = 0;
};
constexpr auto Describe(std::type_identity<TimeoutResponse>) {
  using record::F;
  return record::Record<TimeoutResponse>(
      "TimeoutResponse", F("ConnectionTTL", &TimeoutResponse::ConnectionTTL, {.json = "connection_ttl"}),
      F("MqttURL", &TimeoutResponse::MqttURL, {.json = "mqtt_url"}),
      F("NextConnection", &TimeoutResponse::NextConnection, {.json = "next_connection"}),
      F("NextTimeoutUpdate", &TimeoutResponse::NextTimeoutUpdate, {.json = "next_timeout_update"}));
}

// The token and, at the same level, the keys of TimeoutResponse.
struct CredsUpdateResponse {
  // A JWT; the token manager reads its "iat" and "exp" claims to decide when to refresh.
  std::string Token;
  int64_t ConnectionTTL = 0;
  std::string MqttURL;
  int64_t NextConnection = 0;
  int64_t NextTimeoutUpdate = 0;
};
constexpr auto Describe(std::type_identity<CredsUpdateResponse>) {
  using record::F;
  using R = CredsUpdateResponse;
  return record::Record<R>(
      "CredsUpdateResponse", F("Token", &R::Token, {.json = "token"}),
      F("ConnectionTTL", &R::ConnectionTTL, {.json = "connection_ttl"}),
      F("MqttURL", &R::MqttURL, {.json = "mqtt_url"}),
      F("NextConnection", &R::NextConnection, {.json = "next_connection"}),
      F("NextTimeoutUpdate", &R::NextTimeoutUpdate, {.json = "next_timeout_update"}));
}

// The permanent AUID and, at the same level, the keys of CredsUpdateResponse.
struct CredsNewResponse {
  std::string AUID;
  std::string Token;
  int64_t ConnectionTTL = 0;
  std::string MqttURL;
  int64_t NextConnection = 0;
  int64_t NextTimeoutUpdate = 0;
};
constexpr auto Describe(std::type_identity<CredsNewResponse>) {
  using record::F;
  using R = CredsNewResponse;
  return record::Record<R>(
      "CredsNewResponse", F("AUID", &R::AUID, {.json = "auid"}), F("Token", &R::Token, {.json = "token"}),
      F("ConnectionTTL", &R::ConnectionTTL, {.json = "connection_ttl"}),
      F("MqttURL", &R::MqttURL, {.json = "mqtt_url"}),
      F("NextConnection", &R::NextConnection, {.json = "next_connection"}),
      F("NextTimeoutUpdate", &R::NextTimeoutUpdate, {.json = "next_timeout_update"}));
}

// The answer that comes with status 422.
struct ErrorResponse {
  int64_t ErrorCode = 0;
  // Appended as it came to the operation's own prefix, and so visible in the error the caller
  // receives.
  std::string ErrorDescription;
};
constexpr auto Describe(std::type_identity<ErrorResponse>) {
  using record::F;
  return record::Record<ErrorResponse>(
      "ErrorResponse", F("ErrorCode", &ErrorResponse::ErrorCode, {.json = "error_code"}),
      F("ErrorDescription", &ErrorResponse::ErrorDescription, {.json = "error_description"}));
}

// The leading slash matters because the base URL is joined without a separator: a base ending in
// "/" would give "//api/v1/registration".
inline constexpr std::string_view kRegistrationPath = "/api/v1/registration";
inline constexpr std::string_view kTimeoutPath = "/api/v1/getTimeout";
inline constexpr std::string_view kRefreshTokenPath = "/api/v1/refreshToken";

// The three exchanges with the platform's authorization service. Every failure is one returned
// error; nothing is retried here beyond the transport's own policy.
class IClient {
 public:
  virtual ~IClient() = default;
  // The stop token is handed on to the transport with the request.
  virtual Result<CredsNewResponse> GetNewCreds(std::stop_token stop, const CredsNewRequest& req) = 0;
  virtual Result<TimeoutResponse> GetTimeout(std::stop_token stop, const std::string& auid) = 0;
  virtual Result<CredsUpdateResponse> GetUpdateCreds(std::stop_token stop,
                                                     const CredsUpdateRequest& req) = 0;
};

// The methods differ just in path, answer type and log texts, and change no member. The client
// adds no locking, so overlapping calls, such as a poll during a refresh, meet in the shared
// IRestClient.
class Client : public IClient {
 public:
  // `baseURL` is joined to each path as it is, with no separator added or removed.
  Client(std::shared_ptr<rest::IRestClient> baseClient, std::string baseURL, const Logger& log);

  Result<CredsNewResponse> GetNewCreds(std::stop_token stop, const CredsNewRequest& req) override;
  Result<TimeoutResponse> GetTimeout(std::stop_token stop, const std::string& auid) override;
  Result<CredsUpdateResponse> GetUpdateCreds(std::stop_token stop,
                                             const CredsUpdateRequest& req) override;

 private:
  // Dereferenced without a check in each call, so it must not be null.
  std::shared_ptr<rest::IRestClient> baseClient_;
  std::string baseURL_;
  // Held by reference: the logger has to outlive the client.
  const Logger& log_;
};

std::shared_ptr<IClient> NewClient(std::shared_ptr<rest::IRestClient> baseClient,
                                   std::string baseURL, const Logger& log);

}  // namespace zel::platform::auth
