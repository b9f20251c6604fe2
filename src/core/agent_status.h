#pragma once

// What the running agent tells an operator about itself: a small JSON document under the runtime
// folder, replaced atomically whenever it changes, and read by `zel-agent status`.
//
//   AgentStatus status(StatusFilePath(), log);     // the service, once it holds its store
//   bus::Publish(eb, bus::kAgentStatusUpdate, Json{{"window", {{"open", true}}}});  // any
//   component auto shown = ReadStatus(StatusFilePath());      // the status command
//
// Components publish partial documents on bus::kAgentStatusUpdate; they are merged in (RFC 7386
// merge patch) and written by one thread of the status's own, at most every `minInterval`.
//
// Keys (times in Unix seconds, absent until known):
//   pid, pid_start, version, started_at, updated_at
//   identity {auid, appuid, registered, verified}
//   window {open, since, closes_at, next_open_at}
//   broker {address, connected, last_contact_at}, auth {address, last_contact_at}
//   outbox {depth, oldest_at}
//   previous_sessions {waiting, last {client_id, messages, result, at, error}}
//   local {apps_connected, streams_open}
//   last_error {at, message}
//   health {ok, at, period_s, failed: [names of what did not answer the last round]}

#include <condition_variable>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bus/topics.h"
#include "foundation/duration.h"
#include "log/logger.h"
#include "foundation/mutex.h"
#include "foundation/record.h"

namespace zel::core {

// "$ZELA_RUNTIME_DIR/status.json", the folder defaulting to /run/zel-agent (the unit's
// RuntimeDirectory).
std::string StatusFilePath();

// Unix seconds now.
int64_t UnixNow();

class AgentStatus {
 public:
  AgentStatus(std::string path, const Logger& log,
              Duration minInterval = std::chrono::milliseconds(200));
  // Removes the file: an agent that stopped is not running.
  ~AgentStatus();
  AgentStatus(const AgentStatus&) = delete;
  AgentStatus& operator=(const AgentStatus&) = delete;

  void Merge(const Json& patch);
  // The last error line of the log; called from the logger's tap, so it never logs.
  void SetLastError(std::string_view message);

  // Takes the updates published on the bus until the subscription is dropped.
  [[nodiscard]] bus::Subscription Subscribe(bus::EventBus& eb);

 private:
  void run(std::stop_token stop);
  void write(const std::string& text);

  const std::string path_;
  const Logger& log_;
  const Duration minInterval_;
  Mutex mu_;
  std::condition_variable_any cv_;
  Json doc_ ZEL_GUARDED_BY(mu_);
  bool dirty_ ZEL_GUARDED_BY(mu_) = true;
  // Not under a lock: used only by the writer thread.
  bool reported_ = false;  // a failed write is logged once
  // Not under a lock: set before the writer thread starts, read by the destructor after it ends.
  bool refused_ = false;  // the folder is not safe to write in: nothing is written
  std::jthread writer_;
};

// What `zel-agent status` makes of the file.
struct StatusView {
  bool running = false;  // the process that wrote the file is alive
  bool healthy = false;  // running, and its last self-check passed in time
  // What did not answer the last self-check ("сервер приложений", ...).
  std::vector<std::string> failed{};
  Json doc;              // the file as read; empty when there is none
};

StatusView ReadStatus(const std::string& path, int64_t now = UnixNow());

// Prints the view for a person (text) or a program (json); returns the exit status of a service
// status command: 0 running and healthy, 1 running but not healthy, 3 not running.
int PrintStatus(const StatusView& view, bool json, std::ostream& out, int64_t now = UnixNow());

}  // namespace zel::core
