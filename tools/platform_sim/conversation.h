#pragma once

// The platform's side of the MQTT conversation: what a platform answers when an agent registers
// or verifies an application and when it announces connected applications. Works on topic and
// payload text only, so tests drive it without a broker; BrokerLink carries it over MQTT.
//
//   Conversation platform(settings, stateDir);
//   platform.Load();
//   for (auto& out : platform.Handle(topic, payload)) link.Publish(out.topic, out.payload,
//   out.qos);

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/record.h"

namespace zel::platform_sim {

// What the platform's MQTT side does when asked to misbehave.
enum class MqttFailureMode {
  kNone,
  kSilence,    // no answer at all
  kAppError,   // every application of the answer carries an error
  kTopError,   // the whole request fails: a top-level "error"
  kBadJson,    // the answer is cut short, so it is not JSON
  kDuplicate,  // every answer goes out twice
};
Result<MqttFailureMode> ParseMqttFailureMode(std::string_view text);

// The answers a failure mode can be limited to, named by their topic's last segment.
enum class AnswerKind { kRegisterApp, kVerifyApp, kConnectionInit, kConnectionStop };
Result<AnswerKind> ParseAnswerKind(std::string_view text);

struct ConversationSettings {
  MqttFailureMode failure = MqttFailureMode::kNone;
  int failCount = 0;                       // answers that fail before normal service; 0: all
  std::set<AnswerKind> failOn{};           // answers the failure applies to; empty: all of them
  std::set<std::string> refusedApps{};     // application names or temporary ids never registered
  std::set<std::string> refusedSecrets{};  // secrets never accepted at verification
};

// A message the platform publishes.
struct Outgoing {
  std::string topic;
  std::string payload;
  int qos = 1;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// Texts of the refusals, as agents see them in "error".
inline constexpr std::string_view kRefusedApp = "application refused by the platform";
inline constexpr std::string_view kUnknownApp = "application is not registered";
inline constexpr std::string_view kRefusedSecret = "secret refused";
inline constexpr std::string_view kWrongAgentSecret = "secret does not match the agent";
inline constexpr std::string_view kSimulatedFailure = "simulated platform failure";

// The applications the platform has registered, per agent, kept in <stateDir>/applications.json
// so that a restarted simulator hands out the same permanent ids. An application is known by
// its temporary id: registering it again gives the id it already has.
class Registry {
 public:
  struct Application {
    std::string temporaryID;
    std::string id;
    std::string name;
    std::string version;
  };
  struct Agent {
    std::vector<Application> applications;
    std::string ownApp;  // the agent's own application id, once known
    std::string lastSeen;
    int64_t seen = 0;  // order of the agents' last conversations
  };

  explicit Registry(std::filesystem::path file) : file_(std::move(file)) {}

  Status Load();
  Status Save() const;

  // The permanent id of the application, given now when it has none; an error when the registry
  // is full.
  Result<std::string> Register(const std::string& auid, const std::string& temporaryID,
                               const std::string& name, const std::string& version);
  const Application* Find(const std::string& auid, const std::string& id) const;
  void SetOwnApp(const std::string& auid, const std::string& id);
  void Seen(const std::string& auid, std::string time);

  // The agent that talked to the platform last; empty when none has.
  std::string MostRecentAgent() const;
  // The agent's own application id; empty when it never registered here.
  std::string OwnApp(const std::string& auid) const;
  const std::map<std::string, Agent>& Agents() const { return agents_; }

 private:
  Agent* agent(const std::string& auid);

  std::filesystem::path file_;
  std::map<std::string, Agent> agents_;
  int64_t seenCounter_ = 0;
  size_t applications_ = 0;
};

class Conversation {
 public:
  Conversation(ConversationSettings settings, std::filesystem::path stateDir);

  // Reads the registry of an earlier run.
  Status Load();

  // The platform's answers to a message an agent published, in the order they go out. Messages
  // that need no answer (reports, task statuses, the connection break) give none; an answered
  // configuration export is kept as <stateDir>/exports/<AUID>.json.
  std::vector<Outgoing> Handle(std::string_view topic, std::string_view payload);

 private:
  // One answer in its three forms; the failure mode picks what goes out.
  struct Answer {
    AnswerKind kind;
    std::string topic;
    std::string normal;
    std::string appError;  // every application refused
    std::string topError;  // the whole request refused
  };
  Answer registration(const std::string& auid, std::string_view payload);
  Answer verification(const std::string& auid, std::string_view payload);
  Answer notice(AnswerKind kind, const std::string& auid, std::string_view payload);
  void keepExport(const std::string& auid, std::string_view payload);
  std::vector<Outgoing> deliver(const Answer& answer);
  void saveRegistry();

  ConversationSettings settings_;
  std::filesystem::path stateDir_;
  std::mutex mu_;
  Registry registry_;
  int failed_ = 0;  // answers the failure mode was applied to so far
};

// Now in UTC with milliseconds: 2025-05-17T09:03:21.042Z.
std::string NowText();

}  // namespace zel::platform_sim
