/*
 * Plays the platform's side of the MQTT exchange: Handle takes one message from an agent and
 * returns the messages to publish in answer, without sending them itself. It chooses a method by
 * topic; for a request, that method prepares a normal answer and two failing ones, and deliver
 * picks by the configured failure mode. A simulated failure therefore changes only what the agent
 * is told, while the registry keeps what the request did. Handle and Load hold mu_ while they use
 * the registry, and the methods they call take no lock of their own.
 */
#include "platform_sim/conversation.h"

#include <time.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "foundation/tokens.h"
#include "foundation/version.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/payloads.h"
#include "platform/mqtt/topics.h"
#include "platform_sim/state_file.h"

namespace zel::platform_sim {
namespace mq = zel::platform::mqtt;
namespace {

// A hostile or broken agent must not grow the registry without bound.
constexpr size_t kMaxAgents = 10000;
// Counts the applications of all agents together, not those of one agent.
constexpr size_t kMaxApplications = 100000;

bool UsableId(std::string_view id) { return !id.empty() && mq::CheckId(id).has_value(); }

// A missing key and a value that is not a string both give an empty string, so such a field raises
// no exception.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Empty text counts as "none", so a setting left blank means no simulated failure.
Result<MqttFailureMode> ParseMqttFailureMode(std::string_view text) {
  if (text == "none" || text.empty()) return MqttFailureMode::kNone;
  if (text == "silence") return MqttFailureMode::kSilence;
  if (text == "app-error") return MqttFailureMode::kAppError;
  if (text == "top-error") return MqttFailureMode::kTopError;
  if (text == "bad-json") return MqttFailureMode::kBadJson;
  if (text == "duplicate") return MqttFailureMode::kDuplicate;
  return Fail(
      fmt::format("unknown MQTT failure mode \"{}\" (none, silence, app-error, top-error, "
                  "bad-json, duplicate)",
                  text));
}

Result<AnswerKind> ParseAnswerKind(std::string_view text) {
  if (text == "register_app") return AnswerKind::kRegisterApp;
  if (text == "verify_app") return AnswerKind::kVerifyApp;
  if (text == "connection_init") return AnswerKind::kConnectionInit;
  if (text == "connection_stop") return AnswerKind::kConnectionStop;
  return Fail(
      fmt::format("unknown answer \"{}\" (register_app, verify_app, connection_init, "
                  "connection_stop)",
                  text));
}

// UTC with milliseconds: 1715000000123 ms splits into 1715000000 s and 123 ms and gives
// "2024-05-06T12:53:20.123Z".
std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  ::gmtime_r(&secs, &t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms % 1000);
}

// ---- Registry ----

Status Registry::Load() {
  // No file yet is the normal first start: the registry stays empty and that is a success.
  if (!std::filesystem::exists(file_)) return {};
  auto text = ReadWholeFile(file_);
  if (!text) return Fail(text.error());
  try {
    const Json j = Json::parse(*text);
    // at() throws when the key is missing, and the catch below turns that into a failure naming
    // the file. Agents read before an error stay in the registry.
    const Json& agents = j.at("agents");
    for (const auto& [auid, a] : agents.items()) {
      Agent agent;
      agent.ownApp = Text(a, "own_app");
      agent.lastSeen = Text(a, "last_seen");
      agent.seen = a.value("seen", int64_t{0});
      for (const auto& app : a.value("applications", Json::array()))
        agent.applications.push_back(
            {Text(app, "temporary_id"), Text(app, "id"), Text(app, "name"), Text(app, "version")});
      // Numbering goes on from the highest saved value: after loading agents with 3 and 7, the
      // next call of Seen gives 8, so agents seen since the restart rank as more recent.
      seenCounter_ = std::max(seenCounter_, agent.seen);
      // Adds to the running total, so Load is meant to run once, on an empty registry.
      applications_ += agent.applications.size();
      agents_[auid] = std::move(agent);
    }
  } catch (const Json::exception& e) {
    return Fail(fmt::format("{}: {}", file_.string(), e.what()));
  }
  return {};
}

Status Registry::Save() const {
  Json agents = Json::object();
  for (const auto& [auid, a] : agents_) {
    Json apps = Json::array();
    for (const auto& app : a.applications)
      apps.push_back({{"temporary_id", app.temporaryID},
                      {"id", app.id},
                      {"name", app.name},
                      {"version", app.version}});
    agents[auid] = {{"own_app", a.ownApp},
                    {"last_seen", a.lastSeen},
                    {"seen", a.seen},
                    {"applications", std::move(apps)}};
  }
  Json j;
  j["agents"] = std::move(agents);
  // Names and versions come from agents and may hold invalid UTF-8. The replace handler
  // substitutes such bytes, where the default one would throw.
  return WriteFileAtomically(file_, j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Finds the agent or creates an empty entry for it. Returns null only for a new agent when the
// registry is full; known agents are still found then, so callers must check the result.
Registry::Agent* Registry::agent(const std::string& auid) {
  auto it = agents_.find(auid);
  if (it != agents_.end()) return &it->second;
  if (agents_.size() >= kMaxAgents) return nullptr;
  return &agents_[auid];
}

// Safe to repeat: a temporary id this agent has already registered gives back the same id and
// keeps the first name and version. The same temporary id from another agent gets an id of its
// own.
Result<std::string> Registry::Register(const std::string& auid, const std::string& temporaryID,
                                       const std::string& name, const std::string& version) {
  Agent* a = agent(auid);
  if (!a) return Fail("the platform's registry is full");
  for (const auto& app : a->applications)
    if (app.temporaryID == temporaryID) return app.id;
  // Checked after the search above, so repeating an earlier registration still works when the
  // registry is full.
  if (applications_ >= kMaxApplications) return Fail("the platform's registry is full");
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  a->applications.push_back({temporaryID, *id, name, version});
  ++applications_;
  return *id;
}

// Looks only among this agent's applications; an id that belongs to another agent is as unknown as
// one that does not exist.
const Registry::Application* Registry::Find(const std::string& auid, const std::string& id) const {
  auto it = agents_.find(auid);
  if (it == agents_.end()) return nullptr;
  for (const auto& app : it->second.applications)
    if (app.id == id) return &app;
  return nullptr;
}

void Registry::SetOwnApp(const std::string& auid, const std::string& id) {
  if (Agent* a = agent(auid)) a->ownApp = id;
}

// The text is for display; the order comes from the counter, which still tells two agents apart
// within one millisecond and does not follow changes of the clock.
void Registry::Seen(const std::string& auid, std::string time) {
  if (Agent* a = agent(auid)) {
    a->lastSeen = std::move(time);
    a->seen = ++seenCounter_;
  }
}

// An agent whose counter is 0 has not been marked by Seen and is passed over. Without any marked
// agent the result is an empty string.
std::string Registry::MostRecentAgent() const {
  const std::pair<const std::string, Agent>* best = nullptr;
  for (const auto& entry : agents_)
    if (entry.second.seen > 0 && (!best || entry.second.seen > best->second.seen)) best = &entry;
  return best ? best->first : std::string();
}

std::string Registry::OwnApp(const std::string& auid) const {
  auto it = agents_.find(auid);
  return it == agents_.end() ? std::string() : it->second.ownApp;
}

// ---- Conversation ----

Conversation::Conversation(ConversationSettings settings, std::filesystem::path stateDir)
    : settings_(std::move(settings)),
      stateDir_(std::move(stateDir)),
      registry_(stateDir_ / "applications.json") {}

Status Conversation::Load() {
  std::lock_guard lock(mu_);
  return registry_.Load();
}

// The AUID is taken from the topic and checked first. The topic must then equal the full name
// built from that AUID, so a topic that merely looks similar gets no answer.
std::vector<Outgoing> Conversation::Handle(std::string_view topic, std::string_view payload) {
  auto parts = mq::extractComponents(topic);
  if (!parts || !mq::ValidateAUID(parts->agentID)) return {};
  const std::string& auid = parts->agentID;
  std::lock_guard lock(mu_);
  std::optional<Answer> answer;
  if (topic == mq::kOutRegisterApp.Name(auid))
    answer = registration(auid, payload);
  else if (topic == mq::kOutVerifyApp.Name(auid))
    answer = verification(auid, payload);
  else if (topic == mq::kOutConnectionInit.Name(auid))
    answer = notice(AnswerKind::kConnectionInit, auid, payload);
  else if (topic == mq::kOutConnectionStop.Name(auid))
    answer = notice(AnswerKind::kConnectionStop, auid, payload);
  else if (topic == mq::kOutConfigExport.Name(auid))
    keepExport(auid, payload);
  // Unknown topics and exports end here: they give no answer, do not count as a sighting of the
  // agent and do not write the registry.
  if (!answer) return {};
  // The sighting comes before the save so that the file includes it. Both happen before deliver,
  // so they also take place when the answer is then held back.
  registry_.Seen(auid, NowText());
  saveRegistry();
  return deliver(*answer);
}

Conversation::Answer Conversation::registration(const std::string& auid, std::string_view payload) {
  Answer a{AnswerKind::kRegisterApp, mq::kInRegisterApp.Name(auid), {}, {}, {}};
  mq::AppRegResponse normal, appError, topError;
  auto request = mq::DecodePayload<mq::AppRegRequest>(payload);
  if (!request)
    topError.Error = "invalid request: " + request.error().Text();
  else if (request->Params.Applications.empty())
    topError.Error = "no applications in the request";
  // A fault of the whole request goes into all three texts, so the agent gets the real error under
  // the app-error and top-error modes too.
  if (!topError.Error.empty()) {
    a.normal = a.appError = a.topError = ToJsonText(topError);
    return a;
  }
  // Each application is judged alone: a refused one gets an error in its own result and the others
  // are still registered. Results keep the order of the request.
  for (const auto& app : request->Params.Applications) {
    mq::RegResult r{.TemporaryID = app.TemporaryID};
    if (!UsableId(app.TemporaryID)) {
      r.Error = "temporary_id is missing or invalid";
    } else if (settings_.refusedApps.contains(app.Name) ||
               settings_.refusedApps.contains(app.TemporaryID)) {
      r.Error = kRefusedApp;
    } else if (auto id = registry_.Register(auid, app.TemporaryID, app.Name, app.Version); !id) {
      r.Error = id.error().Text();
    } else {
      r.ID = *id;
      // The agent's own application is recognised by its name alone, and its id is remembered for
      // OwnApp.
      if (app.Name == kAgentAppName) registry_.SetOwnApp(auid, *id);
    }
    normal.Result.push_back(r);
    // Names the same applications as the normal answer, but with each one failed, even those
    // registered just above.
    appError.Result.push_back(
        {.TemporaryID = app.TemporaryID, .Error = std::string(kSimulatedFailure)});
  }
  topError.Error = kSimulatedFailure;
  a.normal = ToJsonText(normal);
  a.appError = ToJsonText(appError);
  a.topError = ToJsonText(topError);
  return a;
}

Conversation::Answer Conversation::verification(const std::string& auid, std::string_view payload) {
  Answer a{AnswerKind::kVerifyApp, mq::kInVerifyApp.Name(auid), {}, {}, {}};
  mq::AppVerifyResponse normal, appError, topError;
  auto request = mq::DecodePayload<mq::AppVerifyRequest>(payload);
  if (!request)
    topError.Error = "invalid request: " + request.error().Text();
  else if (request->Params.Applications.empty())
    topError.Error = "no applications in the request";
  if (!topError.Error.empty()) {
    a.normal = a.appError = a.topError = ToJsonText(topError);
    return a;
  }
  for (const auto& app : request->Params.Applications) {
    mq::VerifyResult r{.AppUID = app.AppUID};
    const Registry::Application* known =
        UsableId(app.AppUID) ? registry_.Find(auid, app.AppUID) : nullptr;
    // The agent proves itself with its AUID; other applications' secrets are the operator's to
    // refuse.
    const bool own = known && known->name == kAgentAppName;
    // The first matching test decides the error, so the order sets which one is reported: an
    // unknown id with an empty secret gives kUnknownApp. The agent's own application must present
    // the AUID as its secret; another application passes with any non-empty secret that is not on
    // the refused list.
    if (!UsableId(app.AppUID))
      r.Error = "id is missing or invalid";
    else if (!known)
      r.Error = kUnknownApp;
    else if (app.Secret.empty())
      r.Error = "secret is empty";
    else if (settings_.refusedSecrets.contains(app.Secret))
      r.Error = kRefusedSecret;
    else if (own && app.Secret != auid)
      r.Error = kWrongAgentSecret;
    else if (own)
      registry_.SetOwnApp(auid, app.AppUID);
    normal.Result.push_back(r);
    appError.Result.push_back({.AppUID = app.AppUID, .Error = std::string(kSimulatedFailure)});
  }
  topError.Error = kSimulatedFailure;
  a.normal = ToJsonText(normal);
  a.appError = ToJsonText(appError);
  a.topError = ToJsonText(topError);
  return a;
}

// Serves both connection notices, which share one request and response format and differ in the
// answer's topic. Unlike registration, an empty application list is no error and gives an empty
// result list.
Conversation::Answer Conversation::notice(AnswerKind kind, const std::string& auid,
                                          std::string_view payload) {
  Answer a{kind,
           kind == AnswerKind::kConnectionInit ? mq::kInConnectionInit.Name(auid)
                                               : mq::kInConnectionStop.Name(auid),
           {},
           {},
           {}};
  mq::AppConnectionInitResponse normal, appError, topError;
  auto request = mq::DecodePayload<mq::AppConnectionInitRequest>(payload);
  if (!request) {
    // Without a decoded request there is no external id to return, so this answer carries none.
    topError.Error = "invalid request: " + request.error().Text();
    a.normal = a.appError = a.topError = ToJsonText(topError);
    return a;
  }
  // The notice's id comes back with every answer to it, whatever the outcome.
  normal.ExternalID = appError.ExternalID = topError.ExternalID = request->ExternalId;
  // Only checks that the applications are known; the registry does not record that a connection
  // was opened or stopped.
  for (const auto& app : request->Params.Applications) {
    mq::ConnectionInitResult r{.AppUID = app.AppUID};
    if (!registry_.Find(auid, app.AppUID)) r.Error = kUnknownApp;
    normal.Result.push_back(r);
    appError.Result.push_back({.AppUID = app.AppUID, .Error = std::string(kSimulatedFailure)});
  }
  topError.Error = kSimulatedFailure;
  a.normal = ToJsonText(normal);
  a.appError = ToJsonText(appError);
  a.topError = ToJsonText(topError);
  return a;
}

void Conversation::keepExport(const std::string& auid, std::string_view payload) {
  // The AUID names a file: keep it well within a file name's length.
  if (auid.size() > 200) return;
  // Only a finished export with a result is kept. Anything else is ignored without a reply, and an
  // earlier file for this agent stays as it is. A new result replaces that file.
  auto status = mq::ParseBoundedJson(payload);
  if (!status || !status->is_object() || Text(*status, "status") != "done") return;
  auto result = status->find("result");
  if (result == status->end() || result->is_null()) return;
  const auto dir = stateDir_ / "exports";
  // Errors here and in the write below are dropped, so an export that cannot be stored does not
  // disturb the conversation.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  (void)WriteFileAtomically(dir / (auid + ".json"),
                            result->dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::vector<Outgoing> Conversation::deliver(const Answer& a) {
  // The configured mode applies only to the kinds in failOn, where an empty set means every kind,
  // and only failCount times, where 0 means without limit. With failOn holding kVerifyApp and
  // failCount 2, the first two verification answers fail and the third is normal; registration
  // answers in between use up none of the two.
  MqttFailureMode mode = settings_.failure;
  if (mode != MqttFailureMode::kNone) {
    const bool concerned = settings_.failOn.empty() || settings_.failOn.contains(a.kind);
    if (concerned && (settings_.failCount == 0 || failed_ < settings_.failCount))
      ++failed_;
    else
      mode = MqttFailureMode::kNone;
  }
  switch (mode) {
    case MqttFailureMode::kNone:
      return {{a.topic, a.normal}};
    case MqttFailureMode::kSilence:
      return {};
    case MqttFailureMode::kAppError:
      return {{a.topic, a.appError}};
    case MqttFailureMode::kTopError:
      return {{a.topic, a.topError}};
    // Half an object is never a whole JSON document: its closing brace is gone.
    case MqttFailureMode::kBadJson:
      return {{a.topic, a.normal.substr(0, a.normal.size() / 2)}};
    case MqttFailureMode::kDuplicate:
      // Only the answer is doubled; the request itself was carried out once.
      return {{a.topic, a.normal}, {a.topic, a.normal}};
  }
  return {};
}

// A failed save is reported but does not hold back the answer. The registry in memory stays
// complete, and since Save writes all of it, the next successful save makes up for this one.
void Conversation::saveRegistry() {
  if (auto st = registry_.Save(); !st) fmt::print(stderr, "[platform] {}\n", st.error().Text());
}

}  // namespace zel::platform_sim
