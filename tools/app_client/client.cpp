/*
 * Calls an agent's gRPC services on behalf of an application and turns the results into plain
 * values or errors. The client's calls take a fresh context from one helper, which adds the
 * session id that Connect stored, and failed statuses become text through FromStatus.
 * PlatformTimeoutHint reads that text back: for a deadline error it looks into the agent's status
 * file and explains what the connection window has to do with the timeout. LoadState and SaveState
 * keep address, session id and instance id in a JSON file between runs, apart from the client
 * object.
 */
#include "app_client/client.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zel::app_client {
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: DEADLINE_EXCEEDED must stay at 4
// and UNAUTHENTICATED at 16.
constexpr std::string_view kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// Must match what FromStatus puts before a message, separator included, or PlatformTimeoutHint no
// longer recognizes a timeout.
constexpr std::string_view kDeadlineExceeded = "DEADLINE_EXCEEDED: ";
// The agent's own store kept the call waiting, not the platform: no window is involved.
constexpr std::string_view kStoreUnanswered = "таймаут при ожидании ответа от хранилища";
constexpr std::string_view kWindowRule =
    "the agent forwards this request to the platform only while its connection window is open";
constexpr std::string_view kAskTheAgent = "`zel-agent status` shows when the next one opens";
// A status file is a few hundred bytes; anything far larger is not one.
constexpr uintmax_t kMaxStatusFile = 64 * 1024;

// What the agent's status file says of its window; fields it lacks stay empty.
struct WindowReport {
  // Times are compared with Unix seconds. closesAt matters while the window is open, nextOpenAt
  // while it is closed.
  std::optional<int64_t> pid{}, updatedAt{};
  std::optional<bool> open{};
  std::optional<int64_t> nextOpenAt{}, closesAt{};
};

// A missing key and a value of another type, such as "12" or 1.5, both come back empty, so a
// damaged field costs only itself.
std::optional<int64_t> Integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Empty when the file can't be read, is too large or isn't a JSON object. Without a usable
// "window" the report is still returned with open empty, which WindowText treats like no report.
std::optional<WindowReport> ReadWindowReport(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxStatusFile) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text gives a discarded value, which the object check below
  // turns away too.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  WindowReport r{.pid = Integer(doc, "pid"), .updatedAt = Integer(doc, "updated_at")};
  auto window = doc.find("window");
  if (window != doc.end() && window->is_object()) {
    auto open = window->find("open");
    if (open != window->end() && open->is_boolean()) r.open = open->get<bool>();
    r.nextOpenAt = Integer(*window, "next_open_at");
    r.closesAt = Integer(*window, "closes_at");
  }
  return r;
}

// A process that is gone leaves its last status behind.
bool Gone(int64_t pid) {
  // Signal 0 delivers nothing and only checks the process. Only ESRCH counts as gone: EPERM means
  // that it exists under another user. The range check matters because kill takes 0 and negative
  // numbers as process groups, and the cast could cut a larger number down to some other pid.
  return pid > 0 && pid <= INT32_MAX && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string LocalClock(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// The order of the cases matters: a dead agent's file is ruled out before its window is believed.
// Times must lie strictly after now: with closesAt 1000, now 940 gives "another 60 s", while now
// 1000 falls through to the out-of-date text.
std::string WindowText(const std::optional<WindowReport>& r, int64_t now) {
  if (!r || !r->open) return fmt::format("{}; {}", kWindowRule, kAskTheAgent);
  if (r->pid && Gone(*r->pid))
    return fmt::format("{}; the agent's status file is out of date (its process {} is not "
                       "running); {}",
                       kWindowRule, *r->pid, kAskTheAgent);
  if (*r->open && r->closesAt && *r->closesAt > now)
    return fmt::format("{}; it is open now (until {}, another {} s), so the platform did not "
                       "answer in time: try again",
                       kWindowRule, LocalClock(*r->closesAt), *r->closesAt - now);
  if (*r->open && !r->closesAt)
    return fmt::format("{}; it is open now, so the platform did not answer in time: try again",
                       kWindowRule);
  if (!*r->open && r->nextOpenAt && *r->nextOpenAt > now)
    return fmt::format("{}; it is closed now, the next one opens at {} (in {} s): try again then",
                       kWindowRule, LocalClock(*r->nextOpenAt), *r->nextOpenAt - now);
  // The times it gave have passed: the file is older than the window it tells of.
  const std::string updated =
      r->updatedAt ? fmt::format(" (updated at {})", LocalClock(*r->updatedAt)) : "";
  return fmt::format("{}; the agent's status file{} is out of date; {}", kWindowRule, updated,
                     kAskTheAgent);
}

}  // namespace

std::filesystem::path StatusFile() {
  const char* dir = std::getenv("ZELA_RUNTIME_DIR");
  // A variable that is set but empty counts as unset.
  return std::filesystem::path(dir && *dir ? dir : "/run/zel-agent") / "status.json";
}

// An empty result means that there is no hint to show. The error text must be as FromStatus built
// it, since the code name is recognized by its prefix.
std::string PlatformTimeoutHint(const Error& error, const std::filesystem::path& statusFile,
                                std::chrono::system_clock::time_point now) {
  const std::string& text = error.Text();
  if (!text.starts_with(kDeadlineExceeded) ||
      text.substr(kDeadlineExceeded.size()) == kStoreUnanswered)
    return {};
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return WindowText(ReadWindowReport(statusFile), seconds);
}

// A file that can't be opened gives an empty State, so a first run is no error; one that opens but
// holds no JSON object is. Missing keys become empty strings.
Result<State> LoadState(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return State{};
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return Fail(fmt::format("файл состояния {} повреждён", path.string()));
  State s;
  s.address = doc.value("address", "");
  s.sessionId = doc.value("session_id", "");
  s.instanceId = doc.value("instance_id", "");
  return s;
}

// Writes a neighbouring temporary file and renames it over the target, so a failed write leaves
// the previous state in place and a reader never meets half a file.
Status SaveState(const std::filesystem::path& path, const State& state) {
  nlohmann::json doc{{"address", state.address},
                     {"session_id", state.sessionId},
                     {"instance_id", state.instanceId}};
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    // A file created under this mask is readable and writable by its owner only. The mask belongs
    // to the whole process, so the old one returns right after the open.
    const mode_t old = ::umask(077);
    std::ofstream out(tmp, std::ios::trunc);
    ::umask(old);
    if (!out) return Fail(fmt::format("не удалось записать {}", tmp.string()));
    out << doc.dump(2) << '\n';
    // Buffered data may fail only here, and this must be known before the rename replaces the good
    // file.
    if (!out.flush()) return Fail(fmt::format("не удалось записать {}", tmp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Fail(fmt::format("не удалось записать {}: {}", path.string(), ec.message()));
  return {};
}

// Turns "DONE,ERROR" into two answers in that order: the first comma is at 4, the next name starts
// at 5, and no further comma ends the loop. An empty list or a trailing comma yields an empty
// name, which fails as unknown.
Result<std::vector<Answer>> ParseAnswers(std::string_view list, const std::string& message) {
  std::vector<Answer> out;
  for (size_t start = 0;;) {
    const auto comma = list.find(',', start);
    // Without a comma, npos minus start still exceeds what is left, so substr takes the rest.
    const std::string name(list.substr(start, comma - start));
    sa::Status status;
    if (name == "RECEIVED" || !sa::Status_Parse(name, &status))
      return Fail(
          fmt::format("неизвестный статус \"{}\" (DONE, PROCESSING, ERROR, PENDING)", name));
    out.push_back({status, status == sa::ERROR ? message : ""});
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string TaskJson(const sa::TaskRequest& request) {
  nlohmann::ordered_json doc;
  doc["task_id"] = request.task_id();
  doc["task_type"] = sa::TaskType_Name(request.task_type());
  doc["configuration"] = request.configuration().configuration();
  // Gives a single line with keys in insertion order. Invalid UTF-8 is replaced, where the default
  // handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error FromStatus(const grpc::Status& status) {
  const auto code = static_cast<size_t>(status.error_code());
  // Code 4 with message "x" gives "DEADLINE_EXCEEDED: x"; a code past the table, such as 17, gives
  // "CODE_17". A negative code becomes huge in the cast and takes the second branch too.
  const std::string name =
      code < std::size(kCodeNames) ? std::string(kCodeNames[code]) : fmt::format("CODE_{}", code);
  return Error(fmt::format("{}: {}", name, status.error_message()));
}

Client::Client(std::shared_ptr<grpc::Channel> channel, std::string sessionId, Duration callTimeout)
    : sessionId_(std::move(sessionId)),
      callTimeout_(callTimeout),
      session_(sa::SessionService::NewStub(channel)),
      auth_(sa::AuthorizationService::NewStub(channel)),
      tasks_(sa::TaskService::NewStub(channel)),
      monitor_(sa::MonitoringService::NewStub(channel)) {}

// A ClientContext serves one call only, hence a new one each time. The deadline is a point in time
// counted from here, so the context should be made right before its call.
std::unique_ptr<grpc::ClientContext> Client::context(bool withDeadline) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (withDeadline)
    ctx->set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(callTimeout_));
  if (!sessionId_.empty()) ctx->AddMetadata("session-id", sessionId_);
  return ctx;
}

Result<std::string> Client::Connect(const std::string& uid, const std::string& version,
                                    const std::string& vendor) {
  sa::SoftwareInfo info;
  info.set_software_uid(uid);
  info.set_software_version(version);
  info.set_software_vendor(vendor);
  sa::SessionInfo reply;
  // Connect goes out without the old session id, and if it fails the client is left with no
  // session.
  sessionId_.clear();
  if (auto st = session_->Connect(context().get(), info, &reply); !st.ok())
    return Fail(FromStatus(st));
  sessionId_ = reply.id();
  return sessionId_;
}

Result<std::string> Client::Register() {
  sa::RegistrationResponse reply;
  if (auto st = auth_->Register(context().get(), sa::RegistrationRequest(), &reply); !st.ok())
    return Fail(FromStatus(st));
  return reply.software_instance_id();
}

// An error means that the call failed; a token that was not verified is a successful result
// holding false.
Result<bool> Client::Verify(const std::string& token) {
  sa::VerificationRequest request;
  request.set_token(token);
  sa::VerificationResponse reply;
  if (auto st = auth_->Verify(context().get(), request, &reply); !st.ok())
    return Fail(FromStatus(st));
  return reply.verified();
}

Result<sa::AuthenticationResponse> Client::Authenticate(const std::string& instanceId) {
  sa::AuthenticationRequest request;
  request.set_software_instance_id(instanceId);
  sa::AuthenticationResponse reply;
  if (auto st = auth_->Authenticate(context().get(), request, &reply); !st.ok())
    return Fail(FromStatus(st));
  return reply;
}

Status Client::Pending() {
  google::protobuf::Empty e;
  if (auto st = tasks_->PendingTaskRequest(context().get(), e, &e); !st.ok())
    return Fail(FromStatus(st));
  return {};
}

Status Client::Disconnect() {
  google::protobuf::Empty e;
  if (auto st = session_->Disconnect(context().get(), e, &e); !st.ok()) return Fail(FromStatus(st));
  // Cleared only after success, so a failed Disconnect can be repeated for the same session.
  sessionId_.clear();
  return {};
}

Status Client::SendError(uint32_t code, const std::string& message, const std::string& module) {
  sa::Error error;
  error.set_code(code);
  error.set_message(message);
  error.set_module(module);
  google::protobuf::Empty e;
  if (auto st = monitor_->SendError(context().get(), error, &e); !st.ok())
    return Fail(FromStatus(st));
  return {};
}

// Measures round trips one after another on a single stream. The one deadline covers them
// together, not each separately. If the stream ends early with an OK status, the result holds
// fewer than count times.
Result<std::vector<Duration>> Client::Ping(int count) {
  auto ctx = context();
  auto stream = session_->Ping(ctx.get());
  std::vector<Duration> times;
  google::protobuf::Empty e;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!stream->Write(e) || !stream->Read(&e)) break;
    times.push_back(std::chrono::steady_clock::now() - start);
  }
  stream->WritesDone();
  if (auto st = stream->Finish(); !st.ok()) return Fail(FromStatus(st));
  return times;
}

// Sends the whole list of answers, in order, for each task received. A count of zero or less means
// no limit, so the loop runs until the stream ends or stop is requested.
Status Client::Tasks(const std::vector<Answer>& answers, int count,
                     const std::function<void(const sa::TaskRequest&)>& onTask,
                     std::stop_token stop) {
  auto ctx = context(/*withDeadline=*/false);
  // Read blocks without a deadline, and this cancel is what wakes it. Declared after ctx, the
  // callback is destroyed first and can't touch a dead context.
  std::stop_callback cancel(stop, [&] { ctx->TryCancel(); });
  auto stream = tasks_->TaskRequests(ctx.get());
  sa::TaskRequest request;
  int seen = 0;
  while (stream->Read(&request)) {
    onTask(request);
    for (const auto& answer : answers) {
      sa::TaskResponse response;
      response.set_task_id(request.task_id());
      response.mutable_task_status()->set_status(answer.status);
      if (!answer.message.empty())
        response.mutable_task_status()->mutable_error()->set_message(answer.message);
      // Leaves only the answers' loop; on a broken stream the next Read fails, and Finish then
      // tells why.
      if (!stream->Write(response)) break;
    }
    if (count > 0 && ++seen >= count) {
      // The agent keeps the stream open; this application is done with it. The agent reads the
      // answers already sent while the half-closed stream lingers; a cancel at once could
      // discard them.
      stream->WritesDone();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Nobody notifies this local variable and the predicate stays false, so the wait lasts one
      // second unless stop cuts it short.
      cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      ctx->TryCancel();
      (void)stream->Finish();
      return {};
    }
  }
  auto st = stream->Finish();
  // A requested stop ends the stream with a cancelled status, which counts as success here.
  if (stop.stop_requested() || st.ok()) return {};
  return Fail(FromStatus(st));
}

}  // namespace zel::app_client
