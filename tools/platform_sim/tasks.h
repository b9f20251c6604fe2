#pragma once

// Tasks the operator sends to a running agent through the platform's broker:
//   zel-platform-sim send export|template|import FILE|update FILE --state-dir DIR [--agent AUID]
//                         [--wait [--timeout SECONDS]]
// The running simulator leaves where its broker is in <state dir>/simulator.json; the command
// reads it, publishes the request on the agent's inbound topic, tells whether the agent's
// connection window is open (windows.json) and prints the task id; with --wait it then follows
// the agent's statuses for the task in messages.jsonl until a final one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/record.h"
#include "platform_sim/conversation.h"
#include "platform_sim/windows.h"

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

struct SentTask {
  std::string taskID{};
  std::string auid{};
  std::string window{};        // what windows.json tells of the agent's window; empty: nothing
  uintmax_t messagesFrom = 0;  // size of messages.jsonl before the request went out
  // A configuration for a business application: the agent's "done" says it handed the task
  // over, and the application's own answer follows.
  bool forApplication = false;
};

// Sends the task.
Result<SentTask> SendTask(const SendOptions& options);

// The last status the agent sent for a task: "done" and "error" are final.
struct TaskStatusSeen {
  std::string status;
  std::string error;  // the agent's text with "error"
  bool Final() const { return status == "done" || status == "error"; }
};

// The status in one line of messages.jsonl when it is the agent's status of `taskID`. A payload
// kept only as text (one over 1 MiB) still shows its task and status near its start.
std::optional<TaskStatusSeen> StatusInLine(std::string_view line, std::string_view taskID);

// How a task's statuses end. The agent sends a business application's answers as they come:
// PROCESSING and DONE both as "executing", ERROR as "error"; so after the hand-over an
// application's task ends with its "error", or as "done" once its answers have stopped coming
// for `settle`.
struct WaitRules {
  bool forApplication = false;
  std::chrono::milliseconds settle{3000};
};

// What a status is, for the operator: "handed over" for the delivery's "done" of an
// application's task, "the application's answer" for what comes after it, else empty.
using StatusNote = std::string_view;

// Follows messages.jsonl of the simulator from `from` until the agent sends a final status for
// the task, handing each status to `onStatus` as it comes. An error when `timeout` passes first
// or the simulator stops.
Result<TaskStatusSeen> WaitForFinalStatus(
    const std::filesystem::path& stateDir, const std::string& taskID, uintmax_t from,
    std::chrono::seconds timeout, const std::function<void(const TaskStatusSeen&)>& onStatus,
    const WaitRules& rules = {},
    const std::function<void(const TaskStatusSeen&, StatusNote)>& onNote = nullptr);

}  // namespace zel::platform_sim
