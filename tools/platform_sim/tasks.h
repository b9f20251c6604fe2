#pragma once

// Tasks the operator sends to a running agent through the platform's broker:
//   zel-platform-sim send export|template|import FILE|update FILE --state-dir DIR [--agent AUID]
// The running simulator leaves where its broker is in <state dir>/simulator.json; the command
// reads it, publishes the request on the agent's inbound topic and prints the task id.

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/record.h"
#include "platform_sim/conversation.h"

namespace zel::platform_sim {

enum class TaskKind { kExport, kTemplate, kImport, kUpdate };
Result<TaskKind> ParseTaskKind(std::string_view text);

struct TaskOrder {
  TaskKind kind = TaskKind::kExport;
  std::string auid{};
  std::string appUID{};    // the application the task is for; the agent's own for its settings
  std::string taskID{};    // the task id, or the operation id of an update
  std::string fileText{};  // import: the configuration; update: the update (see BuildTask)
};

// The request as the platform publishes it. Export, template and import are task requests
// ({"type", "task", "appuid", "params"}); an import carries the file's JSON as "params". An update
// file holds either a whole pushed update ({"params": {...}, "external_id": ...}) or only its
// params; the task id becomes "operation_id", and a missing "appuid" is the order's application.
Result<Outgoing> BuildTask(const TaskOrder& order);

// Where a running simulator can be reached: <state dir>/simulator.json, the addresses of its first
// output line plus "local_mqtt_url", which a program on this host connects to.
inline constexpr std::string_view kSimulatorFile = "simulator.json";
Status WriteSimulatorFile(const std::filesystem::path& stateDir, const Json& addresses);
void RemoveSimulatorFile(const std::filesystem::path& stateDir);

struct SendOptions {
  std::filesystem::path stateDir;
  std::string kind;
  std::filesystem::path file;
  std::string auid;    // empty: the agent that talked to the platform last
  std::string appUID;  // empty: the agent's own application
  std::string taskID;  // empty: a fresh UUID
};

// Sends the task; returns its id.
Result<std::string> SendTask(const SendOptions& options);

}  // namespace zel::platform_sim
