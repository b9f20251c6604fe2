#include "core/state_keeper.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "bus/topics.h"
#include "foundation/retry.h"
#include "foundation/version.h"

namespace zel::core {
namespace {

constexpr std::string_view kSessions = "sessions";
constexpr std::string_view kApps = "apps";
constexpr std::string_view kAppsIndex = "apps_index";
constexpr std::string_view kCommon = "common";
constexpr std::string_view kTasks = "tasks";
constexpr std::string_view kPendingTasks = "pending_tasks";
constexpr std::string_view kUpdates = "updates";
constexpr std::string_view kOutbox = "outbox";
// The latest message about each platform task, kept to answer repeats of its request.
constexpr std::string_view kOutboxLatest = "outbox_latest";
constexpr std::string_view kInbox = "inbox";

storage::Key K(std::string_view bucket, std::string name) {
  return storage::Key{std::string(bucket), std::move(name)};
}

// Parameters are read back the way a JSON reader without a schema sees them: every number as a
// double-precision value.
Json AsSchemaless(Json v) {
  if (v.is_number()) return Json(v.get<double>());
  return v;
}

// One entry of the pending-task queue: its number, and the key exactly as stored ("007" stays
// "007", so the entry can always be read and deleted again).
struct QueueEntry {
  int64_t number;
  std::string key;
};

// The numbered keys of the pending-task queue; a key that is not a number is logged and skipped.
std::vector<QueueEntry> QueueNumbers(const std::vector<std::string>& keys, const Logger& log) {
  std::vector<QueueEntry> out;
  for (const auto& k : keys) {
    int64_t n = 0;
    auto r = std::from_chars(k.data(), k.data() + k.size(), n);
    if (k.empty() || r.ec != std::errc() || r.ptr != k.data() + k.size()) {
      log.Error().Msgf("Пропущен некорректный ключ отложенного задания {}", k);
      continue;
    }
    out.push_back({n, k});
  }
  return out;
}

// A bucket that was never written: listing it fails with a text of its own.
bool NeverWritten(const Error& err) {
  return err.Is(storage::kBucketNotFound) || err.Text().starts_with("bucket not found");
}

Result<std::vector<std::string>> QueueKeys(storage::IOperations& ops) {
  auto keys = ops.GetKeys(std::string(kPendingTasks));
  if (!keys && keys.error().Is(storage::kBucketNotFound)) return std::vector<std::string>{};
  return keys;
}

// A value that is not there to read: never written, deleted, or past its expiry.
bool Absent(const Error& err) {
  return err.Is(storage::kKeyNotFound) || err.Is(storage::kBucketNotFound) ||
         err.Is(storage::kValueExpired);
}

// Walks every live entry of a bucket a page at a time, each page its own short read; a bucket
// never written has no entries.
template <class Fn>
Status EachEntry(storage::IStorage& st, std::string_view bucket, size_t pageSize, Fn&& fn) {
  std::string after;
  do {
    auto page = st.GetPage(std::string(bucket), after, pageSize);
    if (!page && NeverWritten(page.error())) return {};
    if (!page) return std::unexpected(page.error());
    for (const auto& entry : page->Entries) fn(entry);
    after = std::move(page->Next);
  } while (!after.empty());
  return {};
}

// The keys of one bucket in the order of their last write, each either kept (a session bound to
// an application, a verified application) or droppable, with its owner (the application a
// session is bound to, the uid of an application). Entries read from the store at start come
// first, in the order of their stored write time; every later write comes after them.
class WriteOrder {
 public:
  struct Entry {
    bool kept = false;
    std::string owner;
  };

  // An entry read from the store; `storedAt` is its envelope's write stamp.
  void Load(const std::string& key, int64_t storedAt, Entry e) { put(key, storedAt, std::move(e)); }
  // An entry written now.
  void Touch(const std::string& key, Entry e) {
    put(key, std::numeric_limits<int64_t>::max(), std::move(e));
  }
  void Erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    all_.erase(it->second.first);
    droppable_.erase(it->second.first);
    entries_.erase(it);
  }
  const Entry* Find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.second;
  }
  size_t Size() const { return entries_.size(); }
  size_t Droppable() const { return droppable_.size(); }
  // Keys oldest first: all of them, or the droppable ones only.
  const auto& All() const { return all_; }
  const auto& DroppableOnes() const { return droppable_; }

 private:
  using Stamp = std::pair<int64_t, uint64_t>;
  void put(const std::string& key, int64_t storedAt, Entry e) {
    Erase(key);
    const Stamp stamp{storedAt, ++seq_};
    all_.emplace(stamp, key);
    if (!e.kept) droppable_.emplace(stamp, key);
    entries_.emplace(key, std::pair{stamp, std::move(e)});
  }

  uint64_t seq_ = 0;
  std::unordered_map<std::string, std::pair<Stamp, Entry>> entries_;
  std::map<Stamp, std::string> all_, droppable_;
};

// What one write took out of the sessions bucket to stay within the cap.
struct SessionTrim {
  std::vector<std::string> gone;     // rows the expiry sweep had removed or was about to
  std::vector<std::string> unbound;  // sessions without an application, dropped
  std::vector<std::string> bound;    // sessions of the application with the most of them, dropped
  // Still past the cap: nothing left that this write could take (the rest is being written in
  // the same commit).
  bool overCap = false;
};

// Sessions that writes sharing a commit with others are adding and dropping, which the index
// learns only once that commit is on disk. Each write counts them, so that a commit's worth of
// writes stays within the cap and none takes again what another has taken.
struct SessionsInFlight {
  std::unordered_multiset<std::string> adding, dropping;
};

// Brings the sessions bucket back within `cap` inside the write's transaction, sparing `keep`
// (the session being written). The index is left alone: the caller applies `out` once the
// transaction has committed.
Status TrimSessions(storage::ITransaction& tx, const WriteOrder& idx, size_t cap,
                    const std::string& keep, const SessionsInFlight& inFlight, SessionTrim& out) {
  size_t count = idx.Size() + (idx.Find(keep) ? 0 : 1);
  std::unordered_set<std::string> taken;
  for (const auto& key : inFlight.adding)
    if (key != keep && !idx.Find(key) && taken.insert(key).second) ++count;
  for (const auto& key : inFlight.dropping)
    if (idx.Find(key) && taken.insert(key).second) --count;
  if (count <= cap) return {};
  auto drop = [&](const std::string& key, std::vector<std::string>& into) -> Status {
    if (auto d = tx.Delete(K(kSessions, key)); !d && !d.error().Is(storage::kBucketNotFound))
      return d;
    into.push_back(key);
    taken.insert(key);
    --count;
    return {};
  };
  // The sweep removes expired sessions behind the index's back. Those are the oldest ones, so
  // the oldest entries are checked first and forgotten while their rows are gone.
  for (const auto& [stamp, key] : idx.All()) {
    if (count <= cap) return {};
    if (key == keep || taken.contains(key)) continue;
    auto row = tx.GetBytes(K(kSessions, key), false);
    if (row) break;
    if (!Absent(row.error())) return std::unexpected(row.error());
    if (auto d = drop(key, out.gone); !d) return d;
  }
  for (const auto& [stamp, key] : idx.DroppableOnes()) {
    if (count <= cap) return {};
    if (key == keep || taken.contains(key)) continue;
    if (auto d = drop(key, out.unbound); !d) return d;
  }
  // Every session left is bound: the application holding the most sessions gives up its oldest,
  // so one program opening sessions for its own application cannot push the others out.
  while (count > cap) {
    std::unordered_map<std::string, size_t> perApp;
    for (const auto& [stamp, key] : idx.All())
      if (key != keep && !taken.contains(key)) ++perApp[idx.Find(key)->owner];
    if (perApp.empty()) {
      out.overCap = true;
      return {};
    }
    const auto busiest = std::max_element(perApp.begin(), perApp.end(), [](auto& a, auto& b) {
                           return std::tie(a.second, b.first) < std::tie(b.second, a.first);
                         })->first;
    const auto oldest = std::find_if(idx.All().begin(), idx.All().end(), [&](const auto& e) {
      return e.second != keep && !taken.contains(e.second) && idx.Find(e.second)->owner == busiest;
    });
    if (oldest == idx.All().end()) {
      out.overCap = true;
      return {};
    }
    if (auto d = drop(oldest->second, out.bound); !d) return d;
  }
  return {};
}

// Drops the oldest unverified applications past `cap` (with their uid entries) inside the
// write's transaction, sparing `keep`; returns the dropped ids.
Result<std::vector<std::string>> TrimApps(storage::ITransaction& tx, const WriteOrder& idx,
                                          size_t cap, const std::string& keep, bool keepVerified) {
  const auto* known = idx.Find(keep);
  size_t count = idx.Droppable() - (known && !known->kept ? 1 : 0) + (keepVerified ? 0 : 1);
  std::vector<std::string> dropped;
  for (const auto& [stamp, id] : idx.DroppableOnes()) {
    if (count <= cap) break;
    if (id == keep) continue;
    if (auto d = tx.Delete(K(kApps, id)); !d) return std::unexpected(d.error());
    // The uid entry goes with it, unless the uid has since been given to another application.
    const std::string& uid = idx.Find(id)->owner;
    std::string indexed;
    if (!uid.empty() && tx.Get(K(kAppsIndex, uid), false, indexed) && indexed == id)
      if (auto d = tx.Delete(K(kAppsIndex, uid)); !d) return std::unexpected(d.error());
    dropped.push_back(id);
    --count;
  }
  return dropped;
}

// The rule of one application write: a write that sets Verify changes only that field of a
// stored record; any other write replaces the record but keeps the stored Verify.
bus::BusinessApp Merged(const bus::BusinessApp& write,
                        const std::optional<bus::BusinessApp>& stored) {
  if (!stored) return write;
  bus::BusinessApp out = write.SetsVerify ? *stored : write;
  out.Verify = write.SetsVerify ? write.Verify : stored->Verify;
  return out;
}

}  // namespace

// The store runs a write's function inside a commit it may share with other writers, so `mu` is
// taken only for the moments the indexes are read or changed, never while waiting for the store:
// a writer waiting on `mu` inside a shared commit would otherwise wait for one waiting on it.
struct StateKeeper::Indexes {
  std::mutex build;  // held while the indexes are first read from the store
  std::atomic<bool> built{false};
  std::mutex mu;     // guards everything below
  WriteOrder sessions;  // kept: bound to an application; owner: its instance id
  WriteOrder apps;      // kept: verified; owner: the application uid
  SessionsInFlight sessionsInFlight;
  // A burst of drops is logged once, at its first drop; a write that drops nothing ends it.
  bool droppingUnbound = false, droppingBound = false, droppingApps = false;
};

StateKeeper::StateKeeper(bus::EventBus& eb, storage::IStorage& st, config::IConfig& cnf,
                         const Logger& log, std::stop_token stop, ApplyLogging applyLogging,
                         Timings timings, Limits limits)
    : eb_(eb),
      st_(st),
      cnf_(cnf),
      log_(log),
      stop_(std::move(stop)),
      applyLogging_(std::move(applyLogging)),
      timings_(timings),
      limits_(limits),
      idx_(std::make_unique<Indexes>()) {}

StateKeeper::~StateKeeper() = default;

void StateKeeper::subscribe() {
  using namespace bus;
  subs_.push_back(Subscribe(eb_, kCloudAgentConfigRequest,
                            [this](const Config& r) { handleConfigRequest(r); }));
  subs_.push_back(Subscribe(eb_, kCloudAgentConfigReportRequest,
                            [this](const StartResponse& r) { handleConfigReportRequest(r); }));
  subs_.push_back(Subscribe(eb_, kCloudAgentTemplateRequest,
                            [this](const ConfigTemplate& r) { handleTemplateRequest(r); }));
  subs_.push_back(
      Subscribe(eb_, kCloudAgentConfigWrite, [this](const Config& r) { handleConfigWrite(r); }));
  subs_.push_back(Subscribe(eb_, kAppAgentSessionRequest,
                            [this](const IDRequest& r, const Meta& m) { handleGetSession(r, m); }));
  // Answered in the caller's thread: a Connect waits for nothing but the store, and concurrent
  // Connects share its commits instead of queueing for them one by one.
  subs_.push_back(
      SubscribeInline(eb_, kAppAgentSessionWrite,
                    [this](const Session& s, const Meta& m) { handleAddSession(s, m); }));
  subs_.push_back(
      Subscribe(eb_, kAppAgentSessionDel, [this](const IDRequest& r) { handleDeleteSession(r); }));
  subs_.push_back(Subscribe(eb_, kAppAgentAppRequest,
                            [this](const IDRequest& r, const Meta& m) { handleGetApp(r, m); }));
  subs_.push_back(
      Subscribe(eb_, kAppAgentAppByIDRequest,
                [this](const IDRequest& r, const Meta& m) { handleGetAppByAppID(r, m); }));
  subs_.push_back(Subscribe(
      eb_, kAppAgentConnectedVerifiedRequest,
      [this](const CommonRequest& r, const Meta& m) { handleGetConnectedVerifiedApps(r, m); }));
  subs_.push_back(Subscribe(eb_, kAppAgentAppWrite,
                            [this](const BusinessApp& a, const Meta& m) { handleAddApp(a, m); }));
  subs_.push_back(
      SubscribeSync(eb_, kAnyAppParamWrite,
                    [this](const Param& p, const Meta& m) { handleParamWrite(p, m); }));
  subs_.push_back(Subscribe(eb_, kAppAppParamRequest,
                            [this](const Param& p, const Meta& m) { handleParamRequest(p, m); }));
  subs_.push_back(Subscribe(eb_, kAppAppCnfRequest, [this](const InnerConfig& r, const Meta& m) {
    handleInnerConfigRequest(r, m);
  }));
  // A task is stored by the time its publisher goes on, so it is there before anyone is told of it.
  subs_.push_back(
      SubscribeInline(eb_, kAppAppTaskWrite,
                    [this](const Task& t, const Meta& m) { handleTaskWrite(t, m); }));
  subs_.push_back(Subscribe(eb_, kAppAppUnfinishedTasksRequest,
                            [this](const IDRequest&, const Meta& m) { handleUnfinishedTasks(m); }));
  subs_.push_back(Subscribe(eb_, kAppAppOwnedTasksRequest,
                            [this](const IDRequest& r, const Meta& m) { handleOwnedTasks(r, m); }));
  // The outbox waits for these in its publisher's thread: answered there, at once.
  subs_.push_back(SubscribeInline(eb_, kAgentOutboxWrite, [this](const OutboxEntry& e, const Meta& m) {
    handleOutboxWrite(e, m);
  }));
  subs_.push_back(SubscribeSync(eb_, kAgentOutboxDel, [this](const OutboxKeys& k, const Meta& m) {
    handleOutboxDelete(k, m);
  }));
  subs_.push_back(SubscribeSync(eb_, kAgentOutboxRequest, [this](const IDRequest&, const Meta& m) {
    handleOutboxRequest(m);
  }));
  subs_.push_back(SubscribeSync(eb_, kAgentOutboxLatestRequest,
                                [this](const IDRequest& r, const Meta& m) { handleOutboxLatest(r, m); }));
  // The MQTT arrival callback waits for the inbox write: the broker is told of a message only
  // once it is on disk.
  subs_.push_back(SubscribeSync(eb_, kAgentInboxWrite, [this](const InboxEntry& e, const Meta& m) {
    handleInboxWrite(e, m);
  }));
  subs_.push_back(SubscribeSync(eb_, kAgentInboxDel, [this](const InboxKeys& k, const Meta& m) {
    handleInboxDelete(k, m);
  }));
  subs_.push_back(SubscribeSync(eb_, kAgentInboxRequest, [this](const IDRequest&, const Meta& m) {
    handleInboxRequest(m);
  }));
  subs_.push_back(SubscribeSync(eb_, kAppAppTaskStatusWrite,
                                [this](const TaskStatusInternal& s) { handleTaskStatusWrite(s); }));
  subs_.push_back(
      Subscribe(eb_, kAppAppTaskStatusRequest,
                [this](const IDRequest& r, const Meta& m) { handleTaskRequest(r, m); }));
  subs_.push_back(
      Subscribe(eb_, kAppAppTaskDel, [this](const IDRequest& r) { handleDeleteTask(r); }));
  subs_.push_back(Subscribe(eb_, kAppAppPendingTaskWrite,
                            [this](const PendingTask& p) { handlePendingTaskWrite(p); }));
  subs_.push_back(
      Subscribe(eb_, kAppAppPendingTaskRequest,
                [this](const std::any& r, const Meta& m) { handlePendingTaskRequest(r, m); }));
  subs_.push_back(
      Subscribe(eb_, kAppAppUpdateWrite, [this](const Update& u) { handleUpdateWrite(u); }));
  subs_.push_back(
      Subscribe(eb_, kAppAppAppPendingTaskRequest, [this](const IDRequest& r, const Meta& m) {
        handleAppPendingTaskRequest(r, m, /*take=*/true);
      }));
  subs_.push_back(
      Subscribe(eb_, kAppAppAppPendingTaskPeek, [this](const IDRequest& r, const Meta& m) {
        handleAppPendingTaskRequest(r, m, /*take=*/false);
      }));
  publishIdentity();
}

// The device's identity as the operator's status shows it, from the stored parameters.
void StateKeeper::publishIdentity() {
  auto text = [&](std::string_view key) {
    Json value;
    if (!st_.Get(K(kCommon, std::string(key)), true, value) || !value.is_string()) return std::string();
    return value.get<std::string>();
  };
  Json verified;
  bool isVerified = st_.Get(K(kCommon, "verified"), true, verified) && verified.is_boolean() &&
                    verified.get<bool>();
  std::string auid = text("auid");
  bus::Publish(eb_, bus::kAgentStatusUpdate,
               Json{{"identity",
                     {{"auid", auid},
                      {"appuid", text("appuid")},
                      {"registered", !auid.empty()},
                      {"verified", isVerified}}}});
}

// ---- sessions and applications ----

void StateKeeper::handleGetSession(const bus::IDRequest& req, const bus::Meta& meta) {
  bus::Session stored;
  if (auto st = st_.Get(K(kSessions, req.ID), false, stored); !st) {
    readFailure(st.error(), EventLevel::kError).Msgf("Не удалось получить сессию {}", st.error().Text());
    bus::Reply(eb_, bus::kAppAgentSessionResponse, bus::Session{}, meta);
    return;
  }
  log_.Info().Msg("Сессия успешно получена");
  bus::Reply(eb_, bus::kAppAgentSessionResponse,
             bus::Session{stored.SID, stored.ID, stored.AppName, stored.Version}, meta);
}

// Reads the sessions and applications once, a page per transaction, so the caps know what is
// stored without ever reading a whole bucket again. Past a cap already (a store grown before the
// caps existed), each page is trimmed as it comes, which keeps memory within the cap too. A read
// that fails leaves the index with what was read: the caps then count less than is stored, and
// the expiry of sessions still bounds the rest.
void StateKeeper::buildIndexes() {
  auto& idx = *idx_;
  std::lock_guard building(idx.build);
  if (idx.built) return;
  WriteOrder sessionOrder, appOrder;
  auto sessions = EachEntry(st_, kSessions, limits_.page, [&](const storage::PageEntry& e) {
    auto s = ParseJson<bus::Session>(e.Value);
    const bool bound = s && !s->ID.empty();
    sessionOrder.Load(e.Key, e.CreatedAt, {bound, bound ? s->ID : std::string()});
    if (sessionOrder.Size() <= limits_.sessions + limits_.page) return;
    SessionTrim trim;
    auto st = st_.Update([&](storage::ITransaction& tx) {
      trim = {};
      return TrimSessions(tx, sessionOrder, limits_.sessions, "", SessionsInFlight{}, trim);
    });
    if (!st) return;  // tried again at the next write
    for (const auto* keys : {&trim.gone, &trim.unbound, &trim.bound})
      for (const auto& key : *keys) sessionOrder.Erase(key);
  });
  logUnread("сессии", sessions);

  auto apps = EachEntry(st_, kApps, limits_.page, [&](const storage::PageEntry& e) {
    // A record that does not decode is nobody's to drop.
    if (auto app = ParseJson<bus::BusinessApp>(e.Value))
      appOrder.Load(e.Key, e.CreatedAt, {app->Verify, app->AppUID});
  });
  logUnread("приложения", apps);

  std::lock_guard lock(idx.mu);
  idx.sessions = std::move(sessionOrder);
  idx.apps = std::move(appOrder);
  idx.built = true;
}

bool StateKeeper::storeSession(const bus::Session& s) {
  auto& idx = *idx_;
  if (!idx.built) buildIndexes();
  SessionTrim trim;
  bool inFlight = false;  // this write's session and drops are counted in sessionsInFlight
  const auto leaveFlight = [&] {
    if (!std::exchange(inFlight, false)) return;
    auto& f = idx.sessionsInFlight;
    if (auto it = f.adding.find(s.SID); it != f.adding.end()) f.adding.erase(it);
    for (const auto* keys : {&trim.gone, &trim.unbound, &trim.bound})
      for (const auto& key : *keys)
        if (auto it = f.dropping.find(key); it != f.dropping.end()) f.dropping.erase(it);
  };
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    std::lock_guard lock(idx.mu);
    leaveFlight();  // what a run of this write in a transaction that failed had counted
    trim = {};
    if (auto put = tx.Put(K(kSessions, s.SID), s, timings_.sessionTtl, false); !put) return put;
    if (auto t = TrimSessions(tx, idx.sessions, limits_.sessions, s.SID, idx.sessionsInFlight, trim);
        !t)
      return t;
    inFlight = true;
    idx.sessionsInFlight.adding.insert(s.SID);
    for (const auto* keys : {&trim.gone, &trim.unbound, &trim.bound})
      for (const auto& key : *keys) idx.sessionsInFlight.dropping.insert(key);
    return {};
  });
  std::unique_lock lock(idx.mu);
  leaveFlight();
  if (!st) {
    lock.unlock();
    log_.Error().Msgf("Не удалось сохранить сессию {}", st.error().Text());
    return false;
  }
  idx.sessions.Touch(s.SID, {!s.ID.empty(), s.ID});
  for (const auto* keys : {&trim.gone, &trim.unbound, &trim.bound})
    for (const auto& key : *keys) idx.sessions.Erase(key);
  // A write that took no live session out ends a burst of drops, unless it could not take one.
  if (trim.unbound.empty() && trim.bound.empty() && !trim.overCap)
    idx.droppingUnbound = idx.droppingBound = false;
  if (!trim.unbound.empty() && !std::exchange(idx.droppingUnbound, true))
    log_.Warn().Msgf("Достигнут предел сессий ({}): удалена самая старая сессия без приложения",
                     limits_.sessions);
  if (!trim.bound.empty() && !std::exchange(idx.droppingBound, true))
    log_.Warn().Msgf(
        "Достигнут предел сессий ({}): все сессии связаны с приложениями, удалена самая старая "
        "сессия приложения, у которого их больше всего",
        limits_.sessions);
  lock.unlock();
  // Every Connect writes one: at info level a flood of Connects would be a flood of lines.
  log_.Debug().Msg("Сессия успешно добавлена/обновлена");
  return true;
}

void StateKeeper::handleAddSession(const bus::Session& s, const bus::Meta& meta) {
  bus::Reply(eb_, bus::kAgentAppAppDone, storeSession(s), meta);
}

void StateKeeper::handleDeleteSession(const bus::IDRequest& req) {
  if (auto st = st_.Delete(K(kSessions, req.ID)); !st) {
    log_.Error().Msgf("Не удалось удалить сессию {}", st.error().Text());
    return;
  }
  {
    std::lock_guard lock(idx_->mu);
    idx_->sessions.Erase(req.ID);
  }
  log_.Info().Msg("Сессия успешно удалена");
}

Result<bus::BusinessApp> StateKeeper::GetApp(const std::string& id) {
  bus::BusinessApp app;
  if (auto st = st_.Get(K(kApps, id), false, app); !st) {
    readFailure(st.error(), EventLevel::kError).Msgf("Не удалось получить приложение {}", st.error().Text());
    return std::unexpected(st.error());
  }
  log_.Info().Msg("Приложение успешно получено");
  return app;
}

void StateKeeper::handleGetApp(const bus::IDRequest& req, const bus::Meta& meta) {
  auto app = GetApp(req.ID);
  bus::Reply(eb_, bus::kAgentAppAppResponse, app ? *app : bus::BusinessApp{}, meta);
}

void StateKeeper::handleGetAppByAppID(const bus::IDRequest& req, const bus::Meta& meta) {
  std::string id;
  if (auto st = st_.Get(K(kAppsIndex, req.ID), false, id); !st) {
    readFailure(st.error(), EventLevel::kError).Msgf("Не удалось получить приложение {}", st.error().Text());
    bus::Reply(eb_, bus::kAgentAppAppResponse, bus::BusinessApp{}, meta);
    return;
  }
  auto app = GetApp(id);
  bus::Reply(eb_, bus::kAgentAppAppResponse, app ? *app : bus::BusinessApp{}, meta);
}

// The application, its uid entry and the session it names are written in one transaction. The
// session is only updated: a session deleted (a Disconnect) while the application was being
// worked on stays deleted.
void StateKeeper::handleAddApp(const bus::BusinessApp& app, const bus::Meta& meta) {
  auto& idx = *idx_;
  bool stored = false;
  {
    if (!idx.built) buildIndexes();
    bus::BusinessApp record;
    std::optional<bus::Session> session;  // the session as rewritten, when it still exists
    std::vector<std::string> dropped;
    bool sessionStep = false;
    auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
      session.reset();
      dropped.clear();
      sessionStep = false;
      std::optional<bus::BusinessApp> before;
      if (auto text = tx.GetBytes(K(kApps, app.ID), false); text) {
        // A stored record that does not decode is replaced as if there were none.
        if (auto parsed = ParseJson<bus::BusinessApp>(*text)) before = std::move(*parsed);
      } else if (!Absent(text.error())) {
        return std::unexpected(text.error());
      }
      record = Merged(app, before);
      if (auto put = tx.Put(K(kApps, record.ID), record, Duration::zero(), false); !put) return put;
      if (auto put = tx.Put(K(kAppsIndex, record.AppUID), record.ID, Duration::zero(), false); !put)
        return put;
      auto trimmed = [&] {
        std::lock_guard lock(idx.mu);
        return TrimApps(tx, idx.apps, limits_.unverifiedApps, record.ID, record.Verify);
      }();
      if (!trimmed) return std::unexpected(trimmed.error());
      dropped = std::move(*trimmed);

      sessionStep = true;
      if (record.SID.empty()) return {};
      if (auto current = tx.GetBytes(K(kSessions, record.SID), false); !current) {
        if (Absent(current.error())) return {};
        return std::unexpected(current.error());
      }
      session = bus::Session{record.SID, record.ID, record.AppName, record.Version};
      return tx.Put(K(kSessions, record.SID), *session, timings_.sessionTtl, false);
    });
    if (!st) {
      if (sessionStep)
        log_.Error().Msgf("Не удалось сохранить сессию {}", st.error().Text());
      else
        log_.Error().Msgf("Не удалось сохранить данные приложения {}", st.error().Text());
    } else {
      stored = true;
      std::lock_guard lock(idx.mu);
      idx.apps.Touch(record.ID, {record.Verify, record.AppUID});
      for (const auto& id : dropped) idx.apps.Erase(id);
      if (dropped.empty()) idx.droppingApps = false;
      if (!dropped.empty() && !std::exchange(idx.droppingApps, true))
        log_.Warn().Msgf(
            "Достигнут предел неверифицированных приложений ({}): удалено самое старое из них",
            limits_.unverifiedApps);
      log_.Info().Msg("Данные приложения успешно сохранены/обновлены");
      if (session) {
        idx.sessions.Touch(session->SID, {true, session->ID});
        log_.Info().Msg("Сессия успешно добавлена/обновлена");
      } else if (!record.SID.empty()) {
        idx.sessions.Erase(record.SID);
      }
    }
  }
  bus::Reply(eb_, bus::kAgentAppAppDone, stored, meta);
}

// Sessions are read a page at a time, each page a short transaction of its own, and only the
// applications they name are read, by key: the store is never held for a whole bucket.
Result<std::vector<bus::BusinessApp>> StateKeeper::GetConnectedVerifiedApps() {
  std::set<std::string> ids;
  auto read = EachEntry(st_, kSessions, limits_.page, [&](const storage::PageEntry& e) {
    auto s = ParseJson<bus::Session>(e.Value);
    if (!s) {
      log_.Error().Msgf("Не удалось декодировать сессию: {}", s.error().Text());
      return;
    }
    if (!s->ID.empty()) ids.insert(s->ID);
  });
  if (!read) {
    log_.Error().Msgf("Не удалось получить сессии: {}", read.error().Text());
    return std::unexpected(read.error());
  }
  if (ids.empty()) {
    log_.Info().Msg("Нет активных сессий");
    return std::vector<bus::BusinessApp>{};
  }
  std::vector<bus::BusinessApp> kept;
  for (const auto& id : ids) {
    auto text = st_.GetBytes(K(kApps, id), false);
    if (!text) {
      // A session may name an application that is not stored; no applications at all is a
      // failure, as it always was.
      if (text.error().Is(storage::kKeyNotFound) || text.error().Is(storage::kValueExpired))
        continue;
      log_.Error().Msgf("Не удалось получить приложения: {}", text.error().Text());
      return std::unexpected(text.error());
    }
    auto app = ParseJson<bus::BusinessApp>(*text);
    if (!app) {
      log_.Error().Msgf("Не удалось декодировать приложение {}: {}", id, app.error().Text());
      continue;
    }
    if (app->Verify) kept.push_back(std::move(*app));
  }
  log_.Info().Msgf("Найдено подключенных верифицированных приложений: {} из {} активных сессий",
                   kept.size(), ids.size());
  return kept;
}

void StateKeeper::handleGetConnectedVerifiedApps(const bus::CommonRequest&, const bus::Meta& meta) {
  auto apps = GetConnectedVerifiedApps();
  if (!apps) {
    log_.Error()
        .Err(apps.error())
        .Msg("Ошибка получения списка подключенных верифицированных приложений");
    bus::Reply(eb_, bus::kAppAgentConnectedVerifiedResponse, bus::BusinessApps{}, meta);
    return;
  }
  bus::Reply(eb_, bus::kAppAgentConnectedVerifiedResponse, std::move(*apps), meta);
}

// ---- parameters and settings ----

void StateKeeper::handleParamWrite(const bus::Param& p, const bus::Meta& meta) {
  auto st = st_.PutJson(K(kCommon, p.Key), p.Value, Duration::zero(), true);
  // A writer that must know (CallWithResponse) gets the outcome; a plain publication, nobody.
  if (!meta.correlation.empty())
    bus::Reply(eb_, bus::kAnyAppParamWriteResponse, bus::WriteResult::Of(st), meta);
  if (!st) {
    log_.Error().Msgf("Не удалось сохранить параметр {}", st.error().Text());
    return;
  }
  log_.Info().Msgf("Параметр {} успешно сохранен", p.Key);
  if (p.Key == "auid" || p.Key == "appuid" || p.Key == "verified") publishIdentity();
}

void StateKeeper::handleParamRequest(const bus::Param& p, const bus::Meta& meta) {
  bus::Param answer{p.Key, Json("")};
  Json value;
  if (auto st = st_.Get(K(kCommon, p.Key), true, value); !st) {
    // A parameter not written yet (a fresh store: no "auid" before the registration) is normal.
    (Absent(st.error()) ? log_.Debug() : log_.Warn())
        .Msgf("Не удалось прочитать параметр {}", st.error().Text());
  } else {
    answer.Value = AsSchemaless(std::move(value));
    log_.Info().Msgf("Параметр {} успешно прочитан", p.Key);
  }
  bus::Reply(eb_, bus::kAppAppParamResponse, std::move(answer), meta);
}

void StateKeeper::handleInnerConfigRequest(const bus::InnerConfig&, const bus::Meta& meta) {
  bus::Reply(eb_, bus::kAppAppCngResponse, bus::InnerConfig{cnf_.GetSettings()}, meta);
}

// ---- tasks ----

Status StateKeeper::WriteTask(const bus::Task& task) {
  if (auto st = st_.Put(K(kTasks, task.ID), task, timings_.taskTtl, false); !st) {
    log_.Error().Msgf("Не удалось сохранить задание {}", st.error().Text());
    return st;
  }
  log_.Info().Msgf("Задание {} успешно сохранено", task.ID);
  return {};
}

Result<bus::Task> StateKeeper::GetTask(const std::string& id) {
  bus::Task task;
  if (auto st = st_.Get(K(kTasks, id), false, task); !st) {
    readFailure(st.error(), EventLevel::kError).Msgf("Не удалось получить задание из хранилища {}", st.error().Text());
    return std::unexpected(st.error());
  }
  log_.Info().Msg("Задание успешно получено");
  return task;
}

void StateKeeper::handleTaskWrite(const bus::Task& task, const bus::Meta& meta) {
  auto st = WriteTask(task);
  if (!meta.correlation.empty())
    bus::Reply(eb_, bus::kAppAppTaskWriteResponse,
               bus::WriteResult::Of(st), meta);
}

// Every record of a bucket that decodes, in key order; a bucket never written is empty. A record
// that does not decode is logged and passed over, so one damaged entry hides nothing else.
template <class T>
std::vector<std::pair<std::string, T>> StateKeeper::records(std::string_view bucket,
                                                           std::string_view what) {
  std::vector<std::pair<std::string, T>> out;
  auto read = EachEntry(st_, bucket, limits_.page, [&](const storage::PageEntry& e) {
    T record;
    Json doc = Json::parse(e.Value, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !FromJson(doc, record)) {
      log_.Error().Msgf("Пропущена повреждённая запись {} {}", what, e.Key);
      return;
    }
    out.emplace_back(e.Key, std::move(record));
  });
  logUnread(what, read);
  return out;
}

LogEvent StateKeeper::readFailure(const Error& err, EventLevel usual) const {
  return NeverWritten(err) ? log_.Debug() : log_.WithLevel(usual);
}

void StateKeeper::logUnread(std::string_view what, const Status& read) {
  if (!read && !NeverWritten(read.error()))
    log_.Error().Msgf("Не удалось прочитать {} из хранилища {}", what, read.error().Text());
}

bus::Tasks StateKeeper::OwnedTasks(const std::string& instanceId) {
  bus::Tasks owned;
  if (instanceId.empty()) return owned;
  for (auto& [key, task] : records<bus::Task>(kTasks, "задания"))
    if (task.Owner == instanceId) owned.push_back(std::move(task));
  std::stable_sort(owned.begin(), owned.end(),
                   [](const bus::Task& a, const bus::Task& b) { return a.Created < b.Created; });
  return owned;
}

// A platform request the listener stored (it keeps the request's routing) whose latest message to
// the platform is not final.
void StateKeeper::handleUnfinishedTasks(const bus::Meta& meta) {
  bus::Tasks unfinished;
  for (auto& [key, task] : records<bus::Task>(kTasks, "задания")) {
    if (!task.Owner.empty() || task.Service.empty()) continue;
    bus::OutboxEntry latest;
    if (st_.Get(K(kOutboxLatest, task.ID), true, latest)) {
      Json sent = Json::parse(latest.Payload, nullptr, /*allow_exceptions=*/false);
      const auto status = sent.is_object() ? sent.value("status", std::string()) : std::string();
      if (status == bus::StateText(bus::TaskState::kDone) ||
          status == bus::StateText(bus::TaskState::kError))
        continue;
    }
    unfinished.push_back(std::move(task));
  }
  bus::Reply(eb_, bus::kAppAppUnfinishedTasksResponse, std::move(unfinished), meta);
}

void StateKeeper::handleOwnedTasks(const bus::IDRequest& req, const bus::Meta& meta) {
  bus::Reply(eb_, bus::kAppAppOwnedTasksResponse, OwnedTasks(req.ID), meta);
}

// ---- the outbox's memory ----

void StateKeeper::handleOutboxWrite(const bus::OutboxEntry& entry, const bus::Meta& meta) {
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    if (auto put = tx.Put(K(kOutbox, entry.Key), entry, Duration::zero(), true); !put) return put;
    if (entry.TaskID.empty()) return {};
    return tx.Put(K(kOutboxLatest, entry.TaskID), entry, timings_.repeatWindow, true);
  });
  if (!st) log_.Error().Msgf("Не удалось сохранить сообщение для облака {}", st.error().Text());
  bus::Reply(eb_, bus::kAgentOutboxWriteResponse,
             bus::WriteResult::Of(st), meta);
}

void StateKeeper::handleOutboxDelete(const bus::OutboxKeys& keys, const bus::Meta& meta) {
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    for (const auto& key : keys.Keys)
      if (auto d = tx.Delete(K(kOutbox, key)); !d && !d.error().Is(storage::kBucketNotFound))
        return d;
    return {};
  });
  if (!st) log_.Error().Msgf("Не удалось удалить отправленные сообщения {}", st.error().Text());
  bus::Reply(eb_, bus::kAgentOutboxDelResponse,
             bus::WriteResult::Of(st), meta);
}

void StateKeeper::handleOutboxRequest(const bus::Meta& meta) {
  bus::OutboxEntries out;
  for (auto& [key, entry] : records<bus::OutboxEntry>(kOutbox, "сообщения для облака")) {
    if (entry.Key != key) {
      log_.Error().Msgf("Пропущена повреждённая запись сообщения для облака {}", key);
      continue;
    }
    out.push_back(std::move(entry));
  }
  bus::Reply(eb_, bus::kAgentOutboxResponse, std::move(out), meta);
}

void StateKeeper::handleOutboxLatest(const bus::IDRequest& req, const bus::Meta& meta) {
  bus::OutboxEntry latest;
  if (!req.ID.empty()) {
    if (auto st = st_.Get(K(kOutboxLatest, req.ID), true, latest); !st) {
      if (!st.error().Is(storage::kBucketNotFound) && !st.error().Is(storage::kKeyNotFound) &&
          !st.error().Is(storage::kValueExpired))
        log_.Error().Msgf("Не удалось прочитать последний статус задания {}: {}", req.ID,
                          st.error().Text());
      latest = {};
    }
  }
  bus::Reply(eb_, bus::kAgentOutboxLatestResponse, std::move(latest), meta);
}

// ---- the inbox's memory ----

void StateKeeper::handleInboxWrite(const bus::InboxEntry& entry, const bus::Meta& meta) {
  // Encrypted like the outbox: an import carries the agent's settings. The entries handled
  // meanwhile go in the same commit: one synced write per arrival.
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    if (auto put = tx.Put(K(kInbox, entry.Key), entry, Duration::zero(), true); !put) return put;
    for (const auto& key : entry.Done)
      if (auto d = tx.Delete(K(kInbox, key)); !d && !Absent(d.error())) return d;
    return {};
  });
  if (!st) log_.Error().Msgf("Не удалось сохранить входящее сообщение {}", st.error().Text());
  bus::Reply(eb_, bus::kAgentInboxWriteResponse, bus::WriteResult::Of(st), meta);
}

void StateKeeper::handleInboxDelete(const bus::InboxKeys& keys, const bus::Meta& meta) {
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    for (const auto& key : keys.Keys)
      if (auto d = tx.Delete(K(kInbox, key)); !d && !Absent(d.error())) return d;
    return {};
  });
  if (!st)
    log_.Error().Msgf("Не удалось удалить обработанные входящие сообщения {}", st.error().Text());
  bus::Reply(eb_, bus::kAgentInboxDelResponse, bus::WriteResult::Of(st), meta);
}

// A damaged entry could never be handled: it is removed, and the entries around it stay.
void StateKeeper::handleInboxRequest(const bus::Meta& meta) {
  bus::InboxEntries out;
  std::vector<std::string> damaged;
  auto read = EachEntry(st_, kInbox, limits_.page, [&](const storage::PageEntry& e) {
    auto entry = ParseJson<bus::InboxEntry>(e.Value);
    if (!entry || entry->Key != e.Key || entry->Topic.empty()) {
      log_.Error().Msgf("Пропущена повреждённая запись входящего сообщения {}", e.Key);
      damaged.push_back(e.Key);
      return;
    }
    out.push_back(std::move(*entry));
  });
  logUnread("входящие сообщения", read);
  if (!damaged.empty()) {
    auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
      for (const auto& key : damaged)
        if (auto d = tx.Delete(K(kInbox, key)); !d && !Absent(d.error())) return d;
      return {};
    });
    if (!st)
      log_.Error().Msgf("Не удалось удалить повреждённые входящие сообщения {}", st.error().Text());
  }
  bus::Reply(eb_, bus::kAgentInboxResponse, std::move(out), meta);
}

void StateKeeper::handleTaskStatusWrite(const bus::TaskStatusInternal& s) {
  auto task = GetTask(s.ID);
  if (!task) return;
  task->Status = s.Status;
  task->SID = s.SID;
  if (auto st = WriteTask(*task); !st)
    log_.Error().Msgf("Не удалось обновить задчу в хранилища {}", st.error().Text());
}

void StateKeeper::handleTaskRequest(const bus::IDRequest& req, const bus::Meta& meta) {
  auto task = GetTask(req.ID);
  bus::Reply(eb_, bus::kAppAppTaskStatusResponse,
             task ? std::make_shared<bus::Task>(std::move(*task)) : bus::TaskPtr{}, meta);
}

void StateKeeper::handleDeleteTask(const bus::IDRequest& req) {
  if (auto st = st_.Delete(K(kTasks, req.ID)); !st) {
    log_.Error().Msgf("Не удалось удалить задание {}", st.error().Text());
    return;
  }
  log_.Info().Msg("Задание успешно удалено");
}

// ---- pending tasks: numbering and taking each run as one transaction ----

Status StateKeeper::WritePendingTask(const std::string& taskId, const std::string& instanceId) {
  bool listed = true;
  bool already = false;
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    listed = true;
    already = false;
    auto keys = QueueKeys(tx);
    if (!keys) {
      listed = false;
      return std::unexpected(keys.error());
    }
    int64_t n = 0;
    for (const auto& e : QueueNumbers(*keys, log_)) {
      n = std::max(n, e.number);
      // Checked in the same transaction as the write: answers racing each other park it once.
      bus::PendingTask parked;
      if (tx.Get(K(kPendingTasks, e.key), false, parked) && parked.ID == taskId) {
        already = true;
        return {};
      }
    }
    if (n == std::numeric_limits<int64_t>::max())
      return Fail("нумерация отложенных заданий исчерпана");
    return tx.Put(K(kPendingTasks, std::to_string(n + 1)), bus::PendingTask{taskId, instanceId},
                  Duration::zero(), false);
  });
  if (!st) {
    if (!listed)
      log_.Error().Msgf("Не удалось получить список отложенных заданий из хранилища {}",
                        st.error().Text());
    else
      log_.Error().Msgf("Не удалось сохранить отложенное задание {}", st.error().Text());
    return st;
  }
  if (already) {
    log_.Debug().Msgf("Задание {} уже в списке отложенных", taskId);
    return {};
  }
  log_.Info().Msgf("Отложенное задание {} успешно сохранено", taskId);
  return {};
}

Result<std::optional<bus::PendingTask>> StateKeeper::TakePendingTask(
    const std::optional<std::string>& instanceId, bool take) {
  enum class Step { kList, kRead, kDelete } step = Step::kList;
  std::optional<bus::PendingTask> taken;
  auto st = st_.Update([&](storage::ITransaction& tx) -> Status {
    step = Step::kList;
    taken.reset();
    auto keys = QueueKeys(tx);
    if (!keys) return std::unexpected(keys.error());
    auto numbers = QueueNumbers(*keys, log_);
    std::sort(numbers.begin(), numbers.end(), [](const auto& a, const auto& b) {
      return std::tie(a.number, a.key) < std::tie(b.number, b.key);
    });
    for (const auto& entry : numbers) {
      step = Step::kRead;
      bus::PendingTask task;
      if (auto r = tx.Get(K(kPendingTasks, entry.key), false, task); !r) {
        if (!instanceId) return r;
        // One damaged entry must not keep every application from its own tasks.
        log_.Error().Msgf("Не удалось получить отложенное задание из хранилища {}",
                          r.error().Text());
        continue;
      }
      if (instanceId && task.InstanceID != *instanceId) continue;
      step = Step::kDelete;
      if (take)
        if (auto d = tx.Delete(K(kPendingTasks, entry.key)); !d) return d;
      taken = std::move(task);
      return {};
    }
    return {};
  });
  if (!st) {
    switch (step) {
      case Step::kList:
        log_.Error().Msgf("Не удалось получить список отложенных заданий из хранилища {}",
                          st.error().Text());
        break;
      case Step::kRead:
        log_.Error().Msgf("Не удалось получить отложенное задание из хранилища {}",
                          st.error().Text());
        break;
      case Step::kDelete:
        log_.Error().Msgf("Не удалось удалить отложенное задание из хранилища {}",
                          st.error().Text());
        break;
    }
    return std::unexpected(st.error());
  }
  if (taken && take) log_.Info().Msg("Отложенное задание успешно получено");
  return taken;
}

void StateKeeper::handlePendingTaskWrite(const bus::PendingTask& p) {
  // Logged inside; the task itself stays stored and is offered again at the application's next
  // stream.
  (void)WritePendingTask(p.ID, p.InstanceID);
}

void StateKeeper::handlePendingTaskRequest(const std::any&, const bus::Meta& meta) {
  auto taken = TakePendingTask();
  bus::PendingTaskPtr answer;
  if (taken && *taken) answer = std::make_shared<bus::PendingTask>(std::move(**taken));
  bus::Reply(eb_, bus::kAppAppPendingTaskResponse, std::move(answer), meta);
}

void StateKeeper::handleAppPendingTaskRequest(const bus::IDRequest& req, const bus::Meta& meta,
                                              bool take) {
  auto taken = TakePendingTask(req.ID, take);
  bus::PendingTaskPtr answer;
  if (taken && *taken) answer = std::make_shared<bus::PendingTask>(std::move(**taken));
  bus::Reply(eb_, bus::kAppAppPendingTaskResponse, std::move(answer), meta);
}

// ---- updates and the agent's own configuration ----

void StateKeeper::pause() { SleepFor(stop_, timings_.step); }

void StateKeeper::publishStatus(const bus::CommonRequest& route, const std::string& taskId,
                                bus::TaskState state, const std::string& error) {
  bus::Publish(eb_, bus::kAppCloudTaskResponse, bus::StatusOf(route, taskId, state, error));
}

void StateKeeper::handleUpdateWrite(const bus::Update& u) {
  publishStatus(u.CommonRequest, u.OperationID, bus::TaskState::kExecuting);
  if (auto st = st_.Put(K(kUpdates, u.OperationID), u.Data, timings_.updateTtl, true); !st) {
    log_.Error().Msgf("Не удалось сохранить данные {}", st.error().Text());
    return;
  }
  pause();
  log_.Info().Msgf("Апдейт {} успешно сохранён", u.OperationID);
  publishStatus(u.CommonRequest, u.OperationID, bus::TaskState::kDone);
}

// An export for the platform: "executing", the pause, then the document on its answer topic; or
// "error" when the document cannot be made.
template <class Answer>
void StateKeeper::answerExport(const Answer& req, Result<std::string> doc, std::string_view what,
                               const bus::Topic<Answer>& topic, Bytes Answer::*field) {
  if (!doc) {
    log_.Error().Msgf("Не удалось выгрузить {} {}", what, doc.error().Text());
    publishStatus(req.CommonRequest, req.TaskID, bus::TaskState::kError,
                  fmt::format("Не удалось выгрузить {}: {}", what, doc.error().Text()));
    return;
  }
  publishStatus(req.CommonRequest, req.TaskID, bus::TaskState::kExecuting);
  pause();
  Answer answer;
  answer.CommonRequest = req.CommonRequest;
  answer.TaskID = req.TaskID;
  answer.*field = Bytes(doc->begin(), doc->end());
  bus::Publish(eb_, topic, std::move(answer));
}

void StateKeeper::handleConfigRequest(const bus::Config& req) {
  answerExport(req, cnf_.AsByteArray(), "конфигурацию", bus::kAgentCloudConfigResponse,
               &bus::Config::Config);
}

void StateKeeper::handleTemplateRequest(const bus::ConfigTemplate& req) {
  answerExport(req, cnf_.GetScheme(), "шаблон конфигурации", bus::kAgentCloudTemplateResponse,
               &bus::ConfigTemplate::Template);
}

void StateKeeper::handleConfigReportRequest(const bus::StartResponse& req) {
  bus::StartResponse answer;
  answer.CommonRequest = req.CommonRequest;
  answer.Operation = "config_export";
  auto exported = cnf_.AsByteArrayLite();
  if (!exported) {
    log_.Error().Msgf("Не удалось выгрузить конфигурацию {}", exported.error().Text());
    answer.Status = std::string(bus::StateText(bus::TaskState::kError));
    answer.Error = fmt::format("Не удалось выгрузить конфигурацию: {}", exported.error().Text());
  } else {
    answer.AgentVersion = std::string(kAgentVersion);
    answer.Application = req.Application;
    answer.Status = std::string(bus::StateText(bus::TaskState::kDone));
    answer.Result.text = std::move(*exported);
  }
  bus::Publish(eb_, bus::kAgentCloudConfigReportResponse, std::move(answer));
}

void StateKeeper::handleConfigWrite(const bus::Config& req) {
  publishStatus(req.CommonRequest, req.TaskID, bus::TaskState::kExecuting);
  config::AgentConfig before = cnf_.GetSettings();
  std::string_view doc(reinterpret_cast<const char*>(req.Config.data()), req.Config.size());
  if (auto st = cnf_.FromByteArray(doc); !st) {
    pause();
    publishStatus(req.CommonRequest, req.TaskID, bus::TaskState::kError,
                  fmt::format("Не удалось обновить конфигурацию: {}", st.error().Text()));
    return;
  }
  config::AgentConfig after = cnf_.GetSettings();
  if (applyLogging_) applyLogging_(after);
  if (after.ZELAPort != before.ZELAPort || after.ZELUPort != before.ZELUPort)
    log_.Info().Msg("Получены новые порты zela_port и zelu_port");
  pause();
  publishStatus(req.CommonRequest, req.TaskID, bus::TaskState::kDone);
}

}  // namespace zel::core
