/*
 * Builds an operator's task as an MQTT message, publishes it through the running simulator's
 * broker and follows the agent's answers. SendTask finds the broker in the state folder, fills the
 * gaps in the order from the registry, has BuildTask check and encode it, and publishes.
 * WaitForFinalStatus then reads the message log from the offset SendTask noted and uses
 * StatusInLine to pick out the task's statuses. The two share nothing but files in the state
 * folder and the values in SentTask.
 */
#include "platform_sim/tasks.h"

#include <fmt/format.h>

#include <cctype>
#include <regex>
#include <thread>

#include "foundation/tokens.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/payloads.h"
#include "platform/mqtt/topics.h"
#include "platform_sim/broker_link.h"
#include "platform_sim/message_log.h"
#include "platform_sim/state_file.h"

namespace zel::platform_sim {
namespace mq = zel::platform::mqtt;
namespace {

// An encoded request (an object without "params") with "params" added as the given JSON text.
std::string WithRawParams(std::string doc, std::string_view params) {
  while (!params.empty() && std::isspace(static_cast<unsigned char>(params.back())))
    params.remove_suffix(1);
  while (!params.empty() && std::isspace(static_cast<unsigned char>(params.front())))
    params.remove_prefix(1);
  doc.pop_back();  // the closing brace
  // An empty object is just "{" by now and takes no comma before its first member.
  if (doc.size() > 1) doc += ',';
  doc += "\"params\":";
  doc += params;
  doc += '}';
  return doc;
}

// `what` names the input in the error, so the operator can tell which file was refused.
Result<Json> ParseFile(std::string_view text, std::string_view what) {
  auto json = mq::ParseBoundedJson(text);
  if (!json) return Fail(fmt::format("{} is not JSON: {}", what, json.error().Text()));
  return std::move(*json);
}

Result<Outgoing> BuildUpdate(const TaskOrder& order) {
  auto file = ParseFile(order.fileText, "the update");
  if (!file) return Fail(file.error());
  if (!file->is_object()) return Fail("the update is not a JSON object");
  // A file with a "params" member is taken as the whole message and keeps its other members; any
  // other object becomes the params of a new message.
  Json message = file->contains("params") ? *file : Json{{"params", *file}};
  Json& params = message["params"];
  if (!params.is_object()) return Fail("the update's \"params\" is not a JSON object");
  // The order's id replaces an operation id in the file, since this is the id handed back to the
  // operator.
  params["operation_id"] = order.taskID;
  auto appuid = params.find("appuid");
  // An application id written in the file wins over the order's; only a missing, null or empty one
  // is filled in.
  if ((appuid == params.end() || *appuid == "" || appuid->is_null()) && !order.appUID.empty())
    params["appuid"] = order.appUID;
  // The message goes out as the operator wrote it; it must still read as a pushed update.
  std::string payload = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The decoded value is used only as a check; what goes out is `payload`, including members the
  // decoder may not know.
  if (auto decoded = mq::DecodePayload<mq::AppUpdateResponse>(payload); !decoded)
    return Fail("the update does not read as one: " + decoded.error().Text());
  return Outgoing{mq::kInPushUpdate.Name(order.auid), std::move(payload), 1};
}

}  // namespace

Result<TaskKind> ParseTaskKind(std::string_view text) {
  if (text == "export") return TaskKind::kExport;
  if (text == "template") return TaskKind::kTemplate;
  if (text == "import") return TaskKind::kImport;
  if (text == "update") return TaskKind::kUpdate;
  return Fail(fmt::format("unknown task \"{}\" (export, template, import, update)", text));
}

// Checks the ids before any topic or payload is made from them. Each kind then has its own topic:
// the exports share the encoding at the end, while import and update return from inside the
// switch.
Result<Outgoing> BuildTask(const TaskOrder& order) {
  if (auto st = mq::ValidateAUID(order.auid); !st)
    return Fail("the agent cannot be named in a topic: " + st.error().Text());
  if (order.taskID.empty() || !mq::CheckId(order.taskID))
    return Fail("the task id is empty, too long or holds control characters");
  if (!mq::CheckId(order.appUID))
    return Fail("the application id is too long or holds control characters");
  mq::TaskRequest request{.TaskID = order.taskID, .AppUID = order.appUID};
  std::string topic;
  switch (order.kind) {
    case TaskKind::kExport:
      request.Type = "config_export";
      topic = mq::kInConfigExport.Name(order.auid);
      break;
    case TaskKind::kTemplate:
      request.Type = "config_template_export";
      topic = mq::kInConfigTemplateExport.Name(order.auid);
      break;
    case TaskKind::kImport: {
      // Parsed only to refuse a file that is not JSON; the parsed value is not used, the text
      // itself is sent.
      auto config = ParseFile(order.fileText, "the configuration");
      if (!config) return Fail(config.error());
      request.Type = "config_import";
      // The file goes out as it stands: a number that is no double (12345678901234567890123)
      // must reach the agent as written, which decoding and encoding it again would not do.
      return Outgoing{mq::kInConfigImport.Name(order.auid),
                      WithRawParams(ToJsonText(request), order.fileText), 1};
    }
    case TaskKind::kUpdate:
      return BuildUpdate(order);
  }
  // The 1 is the MQTT quality of service: at least once, so a request may be delivered more than
  // once.
  return Outgoing{std::move(topic), ToJsonText(request), 1};
}

// Other code takes the presence of this file as the sign that a simulator runs: SendTask refuses
// without it, and WaitForFinalStatus gives up once it is gone. It is replaced whole, so a reader
// cannot catch half an address.
Status WriteSimulatorFile(const std::filesystem::path& stateDir, const Json& addresses) {
  return WriteFileAtomically(stateDir / kSimulatorFile, addresses.dump(2) + "\n");
}

void RemoveSimulatorFile(const std::filesystem::path& stateDir) {
  std::error_code ec;
  // The error code overload keeps a file that is already gone from throwing; the result is
  // ignored.
  std::filesystem::remove(stateDir / kSimulatorFile, ec);
}

namespace {

// What the running simulator's record says of the agent's window now; empty when it keeps none
// (a simulator without a broker).
std::string WindowNote(const std::filesystem::path& stateDir, const std::string& auid) {
  std::error_code ec;
  if (!std::filesystem::exists(stateDir / kWindowsFile, ec)) return {};
  auto windows = ReadWindows(stateDir);
  if (!windows)
    return "cannot tell whether the agent's connection window is open: " + windows.error().Text();
  auto it = windows->find(auid);
  const int64_t now = UnixNow();
  // An agent without a record is described from an empty window. The same `now` serves both calls,
  // so the state and the seconds told agree.
  return DescribeWindow(WindowAt(it == windows->end() ? AgentWindow{} : it->second, now), now);
}

// A string member of an object; empty when absent or of another type.
std::string StringAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uintmax_t SizeOf(const std::filesystem::path& file) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  // A log that does not exist yet counts as 0 bytes, so following it starts at its beginning.
  return ec ? 0 : size;
}

}  // namespace

// Goes from cheap checks to outside effects: the options, the state folder, the order, the encoded
// request, and only then the broker. An error before Connect therefore leaves the agent and the
// broker untouched.
Result<SentTask> SendTask(const SendOptions& options) {
  auto kind = ParseTaskKind(options.kind);
  if (!kind) return Fail(kind.error());
  const bool needsFile = *kind == TaskKind::kImport || *kind == TaskKind::kUpdate;
  if (needsFile && options.file.empty()) return Fail(options.kind + " needs a FILE");
  if (!needsFile && !options.file.empty()) return Fail(options.kind + " takes no FILE");

  auto text = ReadWholeFile(options.stateDir / kSimulatorFile);
  if (!text)
    return Fail(
        fmt::format("no running simulator with the state folder {}", options.stateDir.string()));
  std::string url, caFile;
  // A broken file, a missing key and a value of the wrong type all throw Json::exception and end
  // in the same message.
  try {
    const Json sim = Json::parse(*text);
    url = sim.at("local_mqtt_url").get<std::string>();
    caFile = sim.at("ca_file").get<std::string>();
  } catch (const Json::exception& e) {
    return Fail(fmt::format("{}: {}", (options.stateDir / kSimulatorFile).string(), e.what()));
  }
  if (url.empty()) return Fail("the running simulator has no broker (--no-broker)");

  // The registry supplies the defaults: the agent that talked last and that agent's own
  // application.
  Registry registry(options.stateDir / "applications.json");
  if (auto st = registry.Load(); !st) return Fail(st.error());
  TaskOrder order{.kind = *kind,
                  .auid = options.auid.empty() ? registry.MostRecentAgent() : options.auid,
                  .appUID = options.appUID,
                  .taskID = options.taskID};
  if (order.auid.empty())
    return Fail("no agent has talked to this platform yet; name one with --agent");
  if (order.appUID.empty()) order.appUID = registry.OwnApp(order.auid);
  // An export or template may go out without an application id; an import or update may not.
  if (order.appUID.empty() && needsFile)
    return Fail("the agent's own application id is not known here yet; name it with --app");
  if (order.taskID.empty()) {
    auto id = NewUUID();
    if (!id) return Fail(id.error());
    order.taskID = *id;
  }
  if (needsFile) {
    auto file = ReadWholeFile(options.file);
    if (!file) return Fail(file.error());
    order.fileText = std::move(*file);
  }
  auto request = BuildTask(order);
  if (!request) return Fail(request.error());

  // A broker drops the older of two connections with the same client id, so each send command gets
  // a random one.
  auto suffix = GenerateBase36Token();
  if (!suffix) return Fail(suffix.error());
  auto link = BrokerLink::Connect(url, caFile, "zel-platform-sim-send-" + *suffix, {}, nullptr);
  if (!link) return Fail(link.error());
  SentTask sent{.taskID = order.taskID,
                .auid = order.auid,
                .messagesFrom = SizeOf(options.stateDir / "messages.jsonl"),
                .forApplication = *kind == TaskKind::kImport &&
                                  order.appUID != registry.OwnApp(order.auid)};
  if (auto st = (*link)->Publish(request->topic, request->payload, request->qos); !st)
    return Fail(st.error());
  sent.window = WindowNote(options.stateDir, order.auid);
  return sent;
}

// Returns nothing for a line that is not JSON, comes from the platform, belongs to another task or
// has no status, so the caller can pass it every line it reads.
std::optional<TaskStatusSeen> StatusInLine(std::string_view line, std::string_view taskID) {
  // Most lines are other messages: a cheap look before a parse.
  if (line.find(taskID) == std::string_view::npos) return std::nullopt;
  // With exceptions off, a bad line gives a discarded value, which is not an object.
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || StringAt(j, "dir") != MessageLog::kFromAgent) return std::nullopt;
  auto payload = j.find("payload");
  if (payload != j.end()) {
    // Finding the id somewhere in the line is not enough: it must be the value of "task", not part
    // of another text.
    if (!payload->is_object() || StringAt(*payload, "task") != taskID) return std::nullopt;
    TaskStatusSeen seen{StringAt(*payload, "status"), StringAt(*payload, "error")};
    if (seen.status.empty()) return std::nullopt;
    return seen;
  }
  auto text = j.find("payload_text");
  if (text == j.end() || !text->is_string()) return std::nullopt;
  const std::string& kept = text->get_ref<const std::string&>();
  // The kept text may be cut off and so not parse, hence a search in the text. The id is quoted as
  // JSON would, and no space may follow the colon: "task":"t1" matches.
  if (kept.find("\"task\":" + Json(std::string(taskID)).dump()) == std::string::npos)
    return std::nullopt;
  static const std::regex kStatus(R"re("status"\s*:\s*"([a-z_]+)")re");
  std::smatch m;
  if (!std::regex_search(kept, m, kStatus)) return std::nullopt;
  // Takes the first status in the text and leaves the error text empty, even for "error".
  return TaskStatusSeen{m[1].str(), {}};
}

// Each pass reads the new lines first and then checks for a settled end, a stopped simulator and
// the deadline, in that order. The log is thus read at least once, even with a timeout of zero.
Result<TaskStatusSeen> WaitForFinalStatus(
    const std::filesystem::path& stateDir, const std::string& taskID, uintmax_t from,
    std::chrono::seconds timeout, const std::function<void(const TaskStatusSeen&)>& onStatus,
    const WaitRules& rules, const std::function<void(const TaskStatusSeen&, StatusNote)>& onNote) {
  constexpr auto kPollEvery = std::chrono::milliseconds(100);
  using Clock = std::chrono::steady_clock;
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  const auto deadline = Clock::now() + timeout;
  LineFollower messages(stateDir / "messages.jsonl", from);
  std::string last = "none yet";
  // An application's task: the delivery says "executing" once and then "done"; any other
  // "executing" is the application's, even one that overtook the delivery's "done".
  bool handedOver = false;
  int executing = 0;
  std::optional<Clock::time_point> answeredAt;
  for (;;) {
    // Checked before the last read, so that a status written just before the simulator stopped
    // still counts.
    std::error_code ec;
    const bool running = std::filesystem::exists(stateDir / kSimulatorFile, ec);
    for (const auto& line : messages.NewLines()) {
      auto seen = StatusInLine(line, taskID);
      if (!seen) continue;
      last = seen->status;
      if (onStatus) onStatus(*seen);
      if (!rules.forApplication) {
        // Without an application in play, the first "done" or "error" ends the wait.
        if (seen->Final()) return *seen;
        continue;
      }
      StatusNote note;
      // An error ends the wait whether it comes before or after the hand-over; it goes to
      // `onStatus` but not to `onNote`.
      if (seen->status == "error") return *seen;
      if (seen->status == "done" && !handedOver) {
        handedOver = true;
        note = "handed over";
      } else if (seen->status == "executing" && ++executing == 1 && !handedOver) {
        // the delivery's own
      } else {
        note = "the application's answer";
        // Each answer starts the settle time again: with 3 s, answers at 1 s and 3 s end the wait
        // at about 6 s.
        answeredAt = Clock::now();
      }
      if (onNote) onNote(*seen, note);
    }
    // Needs both the hand-over and an answer, so a "done" from the delivery alone keeps waiting.
    // The status returned is made here, not read from the log.
    if (handedOver && answeredAt && Clock::now() - *answeredAt >= rules.settle)
      return TaskStatusSeen{"done", {}};
    if (!running)
      return Fail(
          fmt::format("the simulator stopped before the agent's final status for task {} "
                      "(last status: {})",
                      taskID, last));
    if (Clock::now() >= deadline)
      return Fail(fmt::format("no final status for task {} within {} s (last status: {}{})", taskID,
                              timeout.count(), last,
                              handedOver && !answeredAt ? ", handed over to the application, "
                                                          "which has not answered"
                                                        : ""));
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace zel::platform_sim
