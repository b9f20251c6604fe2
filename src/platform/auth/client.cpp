#include "platform/auth/client.h"

#include "foundation/mask.h"

namespace zel::platform::auth {
namespace {

// The log lines and error texts of one exchange; each operation words them its own way.
struct Texts {
  std::string_view request;         // info, with the masked request
  std::string_view serializeWarn;   // warning when the request cannot be serialised
  std::string_view postError;       // error when the transport fails
  std::string_view status;          // info, with the status code
  std::string_view success;         // info on success; empty: none
  std::string_view parseWarn;       // warning when a 200 answer cannot be parsed
  std::string_view parseReturned;   // returned then
  std::string_view errorParseWarn;  // warning when a 422 answer cannot be parsed
  std::string_view detail;          // returned for a 422, before the server's description
  std::string_view unexpected;      // returned for any other status
  bool warnRejection = false;       // the 422 and unexpected texts are also logged as warnings
};

constexpr std::string_view kSerializeReturned = "ошибка при сериализации данных: ";
constexpr std::string_view kDeserializeReturned = "ошибка при десериализации данных: ";
constexpr std::string_view kRequestFailed = "ошибка выполнения запроса: ";

constexpr Texts kRegistration{
    .request = "Регистрация агента: {}",
    .serializeWarn = "Ошибка регистрации. Не удалось выполнить сериализацию данных: {}",
    .postError = "Ошибка POST запроса: {}",
    .status = "POST запрос выполнен успешно. Статус: {}",
    .success = "Регистрация успешна.",
    .parseWarn = "Ошибка регистрации. Не удалось выполнить десериализацию данных: {}",
    .parseReturned = kDeserializeReturned,
    .errorParseWarn = "Ошибка регистрации. Не удалось выполнить десериализацию данных: {}",
    .detail = "ошибка регистрации. Подробно: ",
    .unexpected = "ошибка регистрации. Неожиданный ответ от сервера",
};

// The refresh reports a 200 answer it cannot parse with the "serialisation" wording; the texts
// are kept as the platform's operators know them.
constexpr Texts kRefresh{
    .request = "Обновление токена агента: {}",
    .serializeWarn = "Ошибка обновление агента. Не удалось выполнить сериализацию данных: {}",
    .postError = "Ошибка POST запроса: {}",
    .status = "POST запрос выполнен успешно. Статус: {}",
    .success = "Обновление успешно.",
    .parseWarn = "Ошибка обновлени токена. Не удалось выполнить сериализацию данных: {}",
    .parseReturned = kSerializeReturned,
    .errorParseWarn = "Ошибка обновлени токена. Не удалось выполнить десериализацию данных: {}",
    .detail = "ошибка обновлени токена. Подробно: ",
    .unexpected = "неожиданная ошибка от сервера.",
    .warnRejection = true,
};

constexpr Texts kTimeout{
    .request = "Запрос таймаутов: {}",
    .serializeWarn = "Ошибка сериализации тела запроса таймаутов: {}",
    .postError = "Ошибка POST запроса таймаутов: {}",
    .status = "POST /getTimeout выполнен. Статус: {}",
    .success = "",
    .parseWarn = "Ошибка десериализации ответа таймаутов: {}",
    .parseReturned = kDeserializeReturned,
    .errorParseWarn = "Ошибка десериализации ответа об ошибке таймаутов: {}",
    .detail = "ошибка получения таймаутов. Подробно: ",
    .unexpected = "ошибка получения таймаутов. Неожиданный ответ от сервера",
};

template <class Answer, class Req>
Result<Answer> Exchange(rest::IRestClient& rest, const std::string& url, std::stop_token stop,
                        const Req& req, const Texts& t, const Logger& log) {
  log.Info().Msgf(fmt::runtime(t.request), MaskSensitiveFields(req));

  std::string body;
  try {
    body = ToJsonText(req);
  } catch (const std::exception& e) {
    const Error err(e.what());
    log.Warn().Msgf(fmt::runtime(t.serializeWarn), err.Text());
    return Fail(Error::Wrap(std::string(kSerializeReturned), err));
  }

  auto res = rest.Post(std::move(stop), url, {}, body);
  if (!res) {
    log.Error().Msgf(fmt::runtime(t.postError), res.error().Text());
    return Fail(Error::Wrap(std::string(kRequestFailed), res.error()));
  }
  log.Info().Msgf(fmt::runtime(t.status), res->status);

  if (res->status == 200) {
    auto answer = ParseJson<Answer>(res->body);
    if (!answer) {
      log.Warn().Msgf(fmt::runtime(t.parseWarn), answer.error().Text());
      return Fail(Error::Wrap(std::string(t.parseReturned), answer.error()));
    }
    if (!t.success.empty()) log.Info().Msg(t.success);
    return std::move(*answer);
  }
  if (res->status == 422) {
    auto rejection = ParseJson<ErrorResponse>(res->body);
    if (!rejection) {
      log.Warn().Msgf(fmt::runtime(t.errorParseWarn), rejection.error().Text());
      return Fail(Error::Wrap(std::string(kDeserializeReturned), rejection.error()));
    }
    // The server's text goes in verbatim: it is never used as a format.
    Error err(std::string(t.detail) + rejection->ErrorDescription);
    if (t.warnRejection) log.Warn().Msg(err.Text());
    return Fail(std::move(err));
  }
  Error err{std::string(t.unexpected)};
  if (t.warnRejection) log.Warn().Msg(err.Text());
  return Fail(std::move(err));
}

}  // namespace

Client::Client(std::shared_ptr<rest::IRestClient> baseClient, std::string baseURL,
               const Logger& log)
    : baseClient_(std::move(baseClient)), baseURL_(std::move(baseURL)), log_(log) {}

Result<CredsNewResponse> Client::GetNewCreds(std::stop_token stop, const CredsNewRequest& req) {
  return Exchange<CredsNewResponse>(*baseClient_, baseURL_ + std::string(kRegistrationPath),
                                    std::move(stop), req, kRegistration, log_);
}

Result<TimeoutResponse> Client::GetTimeout(std::stop_token stop, const std::string& auid) {
  return Exchange<TimeoutResponse>(*baseClient_, baseURL_ + std::string(kTimeoutPath),
                                   std::move(stop), TimeoutRequest{auid}, kTimeout, log_);
}

Result<CredsUpdateResponse> Client::GetUpdateCreds(std::stop_token stop,
                                                   const CredsUpdateRequest& req) {
  return Exchange<CredsUpdateResponse>(*baseClient_, baseURL_ + std::string(kRefreshTokenPath),
                                       std::move(stop), req, kRefresh, log_);
}

std::shared_ptr<IClient> NewClient(std::shared_ptr<rest::IRestClient> baseClient,
                                   std::string baseURL, const Logger& log) {
  return std::make_shared<Client>(std::move(baseClient), std::move(baseURL), log);
}

}  // namespace zel::platform::auth
