/*
 * Serves an HTTPS endpoint that registers agents, renews their tokens and tells them their
 * connection timing, with optional simulated failures. Start loads the known agents, binds the
 * port and runs the server loop on its own thread; each POST then goes through Handle, which tries
 * an injected failure first and the real answer second. Successful answers are passed to the
 * window record and the echo through granted, refusals through tellRefusal. The agent table and
 * the request counter are shared by the server's threads and guarded by mu_, and a registration
 * writes the table to disk before it is answered.
 */
#include "platform_sim/auth_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/record.h"
#include "foundation/tokens.h"
#include "platform_sim/jwt.h"
#include "platform_sim/message_log.h"

namespace zel::platform_sim {
namespace {

constexpr std::string_view kRegistration = "/api/v1/registration";
constexpr std::string_view kRefresh = "/api/v1/refreshToken";
constexpr std::string_view kTimeout = "/api/v1/getTimeout";

// Gives 64 lowercase hex digits. Secrets are stored and compared only in this form, so a change
// here would make every entry already in agents.json fail its refresh.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The description placed here is read back by Reason for the echoed line, so the field name has to
// stay the same in both.
std::pair<int, std::string> Rejection(int code, std::string_view text) {
  Json j;
  j["error_code"] = code;
  j["error_description"] = text;
  return {422, j.dump()};
}

// A string field of the request, "" when absent or not a string.
std::string Text(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a person watching calls the request.
std::string RequestName(std::string_view path) {
  if (path == kRegistration) return "registration";
  if (path == kRefresh) return "token refresh";
  if (path == kTimeout) return "time-out query";
  return fmt::format("request to {}", path);
}

// The names are the ones ParseFailureMode accepts, so the echoed "--fail" text can be typed back
// as it is.
std::string_view ModeName(FailureMode mode) {
  switch (mode) {
    case FailureMode::kNone: return "none";
    case FailureMode::kUnavailable: return "unavailable";
    case FailureMode::kWrongSecret: return "wrong-secret";
    case FailureMode::kRejectRegister: return "reject-registration";
    case FailureMode::kBadJson: return "bad-json";
  }
  return "none";
}

// " of agent X" when the request names one; agents send anything, so the name is cut short.
std::string OfAgent(const std::string& request) {
  // With exceptions switched off, broken input yields a discarded value, for which is_object() is
  // false, and the result is an empty string. An id of 70 bytes is shown as its first 64 followed
  // by "…".
  const Json body = Json::parse(request, nullptr, false);
  const std::string auid = body.is_object() ? Text(body, "auid") : std::string();
  if (auid.empty()) return {};
  return fmt::format(" of agent {}", auid.size() > 64 ? auid.substr(0, 64) + "…" : auid);
}

// Why the service refused, in its own words when it gave any.
std::string Reason(const std::pair<int, std::string>& answer) {
  // Answers made by Rejection explain themselves. The 400, 404, 500 and 503 answers have an empty
  // body, which does not parse, so they are explained by status below. The contains() test must
  // come first: operator[] on a const object requires the key to exist.
  const Json body = Json::parse(answer.second, nullptr, false);
  if (body.is_object() && body.contains("error_description")) {
    const Json& text = body["error_description"];
    return text.is_string() ? text.get<std::string>() : text.dump();
  }
  switch (answer.first) {
    case 400: return "the request is not a JSON object";
    case 404: return "no such path";
    case 503: return "the service is unavailable";
    default: return "the simulator could not answer";
  }
}

}  // namespace

// An empty text means no failure, the same as "none"; anything unknown is an error that lists the
// valid names.
Result<FailureMode> ParseFailureMode(std::string_view text) {
  if (text == "none" || text.empty()) return FailureMode::kNone;
  if (text == "unavailable") return FailureMode::kUnavailable;
  if (text == "wrong-secret") return FailureMode::kWrongSecret;
  if (text == "reject-registration") return FailureMode::kRejectRegister;
  if (text == "bad-json") return FailureMode::kBadJson;
  return Fail(fmt::format("unknown failure mode \"{}\" (none, unavailable, wrong-secret, "
                          "reject-registration, bad-json)",
                          text));
}

AuthService::AuthService(AuthSettings settings, std::filesystem::path stateDir,
                         AuthListeners listeners)
    : settings_(std::move(settings)), stateDir_(std::move(stateDir)), listeners_(listeners) {
  // Tokens only need to hold for this run; the key never leaves memory.
  unsigned char key[32];
  // A constructor has no Status to return, so a failure of the random source is thrown.
  if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("no random bytes for the key");
  signingKey_.assign(reinterpret_cast<char*>(key), sizeof key);
}

AuthService::~AuthService() { Stop(); }

Status AuthService::Start(const std::string& host, int port, const CertificateFiles& certs) {
  // Loading comes before binding: a damaged agents.json stops the start, so no registration can
  // overwrite the file with a table that lacks its agents.
  if (auto st = load(); !st) return st;
  server_ = std::make_unique<httplib::SSLServer>(certs.serverCert.c_str(), certs.serverKey.c_str());
  if (!server_->is_valid()) return Fail("HTTPS server: the certificate cannot be used");
  // The pattern matches every path, so unknown ones also reach Handle, which answers them with 404
  // and echoes the refusal.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto [status, body] = Handle(req.path, req.body);
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  });
  // Binding happens here and not on the thread, so a taken port is returned as an error and Port()
  // is already right when Start returns. Port 0 lets the system choose.
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) return Fail(fmt::format("cannot listen on {}:{}", host, port));
  // listen_after_bind blocks until stop(), hence a thread of its own.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// Can be called again, or without a successful Start: the destructor after an explicit Stop finds
// no thread left to join. The order matters, as join would wait forever on a loop that was not
// stopped.
void AuthService::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::pair<int, std::string>> AuthService::injectedFailure(const std::string& path) {
  if (settings_.failure == FailureMode::kNone) return std::nullopt;
  {
    // The counter goes up for each known request while a mode is set, whether or not the mode
    // affects that path. With failCount 2, requests 1 and 2 are candidates for failure and request
    // 3 is answered normally; with 0 the limit is off.
    std::lock_guard lock(mu_);
    ++requests_;
    if (settings_.failCount > 0 && requests_ > settings_.failCount) return std::nullopt;
  }
  switch (settings_.failure) {
    case FailureMode::kUnavailable: return std::pair{503, std::string()};
    case FailureMode::kBadJson: return std::pair{200, std::string("<html>not json</html>")};
    case FailureMode::kWrongSecret:
      // Only the refresh path is refused here; registration and time-out queries return nullopt
      // and get their real answer.
      if (path == kRefresh) return Rejection(2, "неверный секрет");
      return std::nullopt;
    case FailureMode::kRejectRegister:
      if (path == kRegistration) return Rejection(3, "регистрация запрещена");
      return std::nullopt;
    case FailureMode::kNone: break;
  }
  return std::nullopt;
}

std::pair<int, std::string> AuthService::Handle(const std::string& path, const std::string& text) {
  // Unknown paths skip the injection: they keep their 404 and do not use up the failure count.
  const bool known = path == kRegistration || path == kRefresh || path == kTimeout;
  if (auto failed = known ? injectedFailure(path) : std::nullopt) {
    const std::string simulated =
        fmt::format(" (simulated: --fail {})", ModeName(settings_.failure));
    // Only the bad-json mode injects a 200, and calling that a refusal would mislead whoever is
    // watching.
    if (failed->first == 200)
      EchoLine(listeners_.echo, fmt::format("answered the {}{} with a body that is not JSON{}",
                                            RequestName(path), OfAgent(text), simulated));
    else
      tellRefusal(path, text, *failed, simulated);
    return *failed;
  }
  auto result = answer(path, text);
  // The one place where real refusals are echoed, so the functions behind answer() return their
  // status without reporting it.
  if (result.first != 200) tellRefusal(path, text, result, "");
  return result;
}

void AuthService::tellRefusal(const std::string& path, const std::string& request,
                              const std::pair<int, std::string>& answer,
                              std::string_view simulated) const {
  EchoLine(listeners_.echo, fmt::format("refused the {}{} ({}): {}{}", RequestName(path),
                                        OfAgent(request), answer.first, Reason(answer), simulated));
}

// The window is recorded on every grant; an empty event suppresses only the echoed line. No lock
// is needed, as the settings and listeners are only read here.
void AuthService::granted(const std::string& auid, std::string_view event) const {
  if (listeners_.windows)
    listeners_.windows->Granted(auid, settings_.connectionTTL, settings_.nextConnection,
                                UnixNow());
  if (!event.empty())
    EchoLine(listeners_.echo, fmt::format("{}: next connection in {}s, open for {}s", event,
                                          settings_.nextConnection, settings_.connectionTTL));
}

std::pair<int, std::string> AuthService::answer(const std::string& path, const std::string& text) {
  // The path is checked before the body, so an unknown path gives 404 even with broken JSON. On a
  // known path both unparsable text and valid JSON that is not an object, such as [1], give 400.
  if (path != kRegistration && path != kRefresh && path != kTimeout) return {404, ""};
  Json body;
  try {
    body = Json::parse(text);
  } catch (const Json::exception&) {
    return {400, ""};
  }
  if (!body.is_object()) return {400, ""};
  if (path == kRegistration) return registration(body);
  if (path == kRefresh) return refresh(body);
  return timeouts(body);
}

// Merged into all three successful answers, so an agent learns the current timing from whichever
// request it makes.
Json AuthService::timeoutFields() const {
  Json j;
  j["connection_ttl"] = settings_.connectionTTL;
  j["mqtt_url"] = settings_.mqttURL;
  j["next_connection"] = settings_.nextConnection;
  j["next_timeout_update"] = settings_.timeoutPeriod;
  return j;
}

Result<std::string> AuthService::issueToken(const std::string& auid) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Json payload;
  payload["sub"] = "agent:" + auid;
  payload["iat"] = now;
  // Both times are whole seconds since the epoch: issued at 1000 with a lifetime of 3600, the
  // token expires at 4600.
  payload["exp"] = now + settings_.tokenLifetime.count();
  return SignHS256(payload, signingKey_);
}

std::pair<int, std::string> AuthService::registration(const Json& body) {
  // The id sent by the agent is only temporary and is not stored. The UUID made below becomes the
  // identity, so registering twice with the same temporary id creates two agents.
  const std::string temp = Text(body, "auid"), secret = Text(body, "secret");
  if (temp.empty() || secret.empty()) return Rejection(1, "не указан auid или secret");
  auto id = NewUUID();
  if (!id) return {500, ""};
  const std::string auid = *id;
  // Signed before the agent is stored, so a signing failure leaves the table unchanged.
  auto token = issueToken(auid);
  if (!token) return {500, ""};
  {
    // The lock spans both the insertion and save(), which walks the table and writes a temporary
    // file of fixed name; two registrations at once would otherwise mix.
    std::lock_guard lock(mu_);
    agents_[auid] = Agent{Sha256Hex(secret)};
    if (!save()) return {500, ""};
  }
  granted(auid, fmt::format("registered agent {} (temporary id {}), token issued", auid,
                            temp.size() > 64 ? temp.substr(0, 64) + "…" : temp));
  Json answer;
  answer["auid"] = auid;
  answer["token"] = *token;
  answer.update(timeoutFields());
  return {200, answer.dump()};
}

std::pair<int, std::string> AuthService::refresh(const Json& body) {
  const std::string auid = Text(body, "auid"), secret = Text(body, "secret");
  {
    // Held just for the lookup and the comparison; the token is signed and the grant reported
    // without it. An unknown agent gets code 4, a wrong secret code 2.
    std::lock_guard lock(mu_);
    auto it = agents_.find(auid);
    if (it == agents_.end()) return Rejection(4, "агент не зарегистрирован");
    if (it->second.secretHash != Sha256Hex(secret)) return Rejection(2, "неверный секрет");
  }
  auto token = issueToken(auid);
  if (!token) return {500, ""};
  granted(auid, fmt::format("token issued to agent {}", auid));
  Json answer;
  answer["token"] = *token;
  answer.update(timeoutFields());
  return {200, answer.dump()};
}

std::pair<int, std::string> AuthService::timeouts(const Json& body) {
  const std::string auid = Text(body, "auid");
  {
    std::lock_guard lock(mu_);
    if (!agents_.contains(auid)) return Rejection(4, "агент не зарегистрирован");
  }
  // The agent reads its windows' lengths from this answer too; nobody watching needs a line a
  // minute for it.
  granted(auid, "");
  return {200, timeoutFields().dump()};
}

Status AuthService::load() {
  const auto file = stateDir_ / "agents.json";
  std::ifstream in(file);
  // A file that cannot be opened counts as an empty table, as on the first start.
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  try {
    const Json j = Json::parse(s.str());
    std::lock_guard lock(mu_);
    // An entry without a hash loads with an empty one, which no SHA-256 text equals, so its
    // refresh is refused. An entry that is not an object throws and is caught below.
    for (const auto& [auid, agent] : j.items())
      agents_[auid] = Agent{agent.value("secret_sha256", std::string())};
  } catch (const Json::exception& e) {
    return Fail(fmt::format("{}: {}", file.string(), e.what()));
  }
  return {};
}

Status AuthService::save() {
  Json j = Json::object();
  for (const auto& [auid, agent] : agents_) j[auid] = Json{{"secret_sha256", agent.secretHash}};
  const auto file = stateDir_ / "agents.json";
  // The text goes to a temporary file, is synced and then renamed over the old one, so a crash
  // midway leaves the previous table whole.
  const auto tmp = stateDir_ / "agents.json.tmp";
  const std::string text = j.dump(2);
  // Mode 0600 keeps the secret hashes to the owner, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot write " + tmp.string());
  // A short write counts as a failure, as a partial table must not replace the good one.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  // The comma runs the rename and then tests ec; after a failed write, `||` skips the rename and
  // the old file stays.
  if (!ok || (std::filesystem::rename(tmp, file, ec), ec)) return Fail("cannot write " + file.string());
  return {};
}

}  // namespace zel::platform_sim
