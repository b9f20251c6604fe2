#include "core/state_keeper.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bus/topics.h"
#include "storage/sqlite_storage.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace zel::core {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
namespace fs = std::filesystem;

constexpr Duration kWait = 5s;

// A state keeper on a real store file, with a clock the test moves.
class StateKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::StorageOptions opts;
    opts.sweep_period = Duration::zero();
    opts.now = [this] { return std::chrono::system_clock::time_point(now_.load()); };
    opts.before_commit = [this](size_t writes) {
      if (beforeCommit_) beforeCommit_(writes);
    };
    auto st = storage::SqliteStorage::Open((dir_ / "storage.db").string(), {"sessions", "tasks"},
                                           opts);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    store_->SetSecretKey("pq3Zt8vw");
    cnf_ = config::NewConfig(std::make_shared<config::DefaultProvider>(),
                             (dir_ / "config.yml").string());
    Start();
  }
  // A keeper on the store as it is, as at a start of the service. Pages of two entries, so that
  // every walk of a bucket takes several.
  void Start(StateKeeperLimits limits = {.page = 2}) {
    keeper_.reset();
    keeper_ = std::make_unique<StateKeeper>(
        eb_, *store_, *cnf_, logger_.log, stop_.get_token(),
        [this](const config::AgentConfig& c) { applied_.push_back(c.Log.LogLevel); },
        StateKeeperTimings{.step = 1ms}, limits);
    keeper_->subscribe();
  }
  // The order of the service's own shutdown: the bus stops and drains before the keeper and the
  // store go.
  void TearDown() override {
    EXPECT_TRUE(eb_.Stop(kWait));
    keeper_.reset();
    store_.reset();
  }

  template <class Req, class Resp>
  Resp Call(const bus::Topic<Req>& req, const bus::Topic<Resp>& resp, Req value) {
    auto r = bus::CallWithResponse(eb_, req, resp, [&](std::string) { return value; }, kWait);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Resp{};
  }
  Json Param(const std::string& key) {
    return Call(bus::kAppAppParamRequest, bus::kAppAppParamResponse, bus::Param{key, {}}).Value;
  }
  bool AddApp(bus::BusinessApp app) {
    return Call(bus::kAppAgentAppWrite, bus::kAgentAppAppDone, std::move(app));
  }
  bool AddSession(bus::Session s) {
    return Call(bus::kAppAgentSessionWrite, bus::kAgentAppAppDone, std::move(s));
  }
  bus::BusinessApps Connected() {
    return Call(bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse,
                bus::CommonRequest{});
  }
  std::vector<std::string> Keys(const std::string& bucket) {
    auto keys = store_->GetKeys(bucket);
    EXPECT_TRUE(keys) << keys.error().Text();
    return keys ? *keys : std::vector<std::string>{};
  }
  void Advance(Duration d) {
    now_.store(now_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  }

  zel::testing::TempDir tmp_{"zel-sk"};
  const fs::path& dir_ = tmp_.Path();
  std::atomic<std::chrono::system_clock::duration> now_{
      std::chrono::system_clock::now().time_since_epoch()};
  zel::testing::CapturedLogger logger_;
  bus::EventBus eb_{logger_.log};
  std::unique_ptr<storage::SqliteStorage> store_;
  std::shared_ptr<config::IConfig> cnf_;
  std::stop_source stop_;
  std::vector<std::string> applied_;
  // Runs before each commit of the store's writes; set before the writers start.
  std::function<void(size_t writes)> beforeCommit_;
  std::unique_ptr<StateKeeper> keeper_;
};

TEST_F(StateKeeperTest, ParametersReadBackInTheirJsonForm) {
  EXPECT_EQ(Param("auid"), Json(""));
  EXPECT_TRUE(logger_.lines->Has("Не удалось прочитать параметр"));

  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{"auid", "A-1"});
  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{"verified", true});
  bus::Publish(eb_, bus::kAnyAppParamWrite, bus::Param{"next_connection", int64_t{3600}});
  // Synchronous writes: the values are there as soon as Publish returns.
  EXPECT_EQ(Param("auid"), Json("A-1"));
  EXPECT_EQ(Param("verified"), Json(true));
  Json next = Param("next_connection");
  EXPECT_TRUE(next.is_number_float());
  EXPECT_EQ(next.get<double>(), 3600.0);
  EXPECT_TRUE(logger_.lines->Has("Параметр auid успешно сохранен"));
  EXPECT_TRUE(logger_.lines->Has("Параметр verified успешно прочитан"));
  // Parameters are stored encrypted: the raw bytes do not show the value.
  auto raw = store_->GetBytes({"common", "auid"}, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("A-1"), std::string::npos);
}

// A writer that must know whether the parameter was stored asks; the answer comes once it is.
TEST_F(StateKeeperTest, AParameterWriteAnswersTheWriterThatAsks) {
  const Json list = Json::parse(R"([{"id":"agent:A-1:s1","listed_at":1800000000}])");
  auto r = Call(bus::kAnyAppParamWrite, bus::kAnyAppParamWriteResponse,
                bus::Param{"mqtt_sessions", list});
  EXPECT_TRUE(r.Written()) << r.Error;
  EXPECT_EQ(Param("mqtt_sessions").dump(), list.dump());
}

// A platform request is unfinished until the latest message about it is final; tasks of
// applications and tasks stored without routing are never among them.
TEST_F(StateKeeperTest, UnfinishedPlatformTasks) {
  auto task = [](std::string id, std::string owner = "", std::string service = "plt.config") {
    return bus::Task{.ID = std::move(id), .Status = "accepted", .TaskType = 1,
                     .Service = std::move(service), .TaskName = "config_export",
                     .Owner = std::move(owner)};
  };
  auto latest = [&](const std::string& id, const std::string& status, const std::string& key) {
    auto r = Call(bus::kAgentOutboxWrite, bus::kAgentOutboxWriteResponse,
                  bus::OutboxEntry{.Key = key, .Topic = "t", .QoS = 1, .Retained = false,
                                   .Payload = R"({"status":")" + status + R"("})", .TaskID = id});
    EXPECT_TRUE(r.Written()) << r.Error;
  };
  for (auto t : {task("never-answered"), task("executing"), task("done"), task("error"),
                 task("an-application's", "instance-1"), task("without-routing", "", "")})
    ASSERT_TRUE(Call(bus::kAppAppTaskWrite, bus::kAppAppTaskWriteResponse, t).Written());
  latest("executing", "accepted", "1");
  latest("executing", "executing", "2");
  latest("done", "executing", "3");
  latest("done", "done", "4");
  latest("error", "error", "5");

  std::set<std::string> ids;
  for (const auto& t :
       Call(bus::kAppAppUnfinishedTasksRequest, bus::kAppAppUnfinishedTasksResponse, bus::IDRequest{}))
    ids.insert(t.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"never-answered", "executing"}));
}

// The inbox's memory: written and removed at once, read back in the order of arrival across a
// restart; a damaged entry is removed and the entries around it stay.
TEST_F(StateKeeperTest, InboxEntriesComeBackInOrderAndADamagedOneGoes) {
  auto write = [&](const std::string& key, const std::string& payload) {
    return Call(bus::kAgentInboxWrite, bus::kAgentInboxWriteResponse,
                bus::InboxEntry{.Key = key, .Topic = "external/agent:A1/svc:plt.config/config_export",
                                .Payload = payload});
  };
  auto left = [&] {
    std::vector<std::string> payloads;
    for (const auto& e : Call(bus::kAgentInboxRequest, bus::kAgentInboxResponse, bus::IDRequest{}))
      payloads.push_back(e.Payload);
    return payloads;
  };
  EXPECT_TRUE(left().empty());  // a store that never had an inbox
  for (auto [key, payload] : {std::pair{"00000000000000000003", "c"}, {"00000000000000000001", "a"},
                              {"00000000000000000005", "e"}})
    ASSERT_TRUE(write(key, payload).Written());
  // What a torn write or another program could leave: not a record, a record under another key,
  // a record without its topic.
  ASSERT_TRUE(store_->PutJson({"inbox", "00000000000000000002"}, Json("garbage"), Duration::zero(), false));
  ASSERT_TRUE(store_->PutJson({"inbox", "00000000000000000004"},
                              Json{{"Key", "00000000000000000009"}, {"Topic", "t"}, {"Payload", "x"}},
                              Duration::zero(), false));
  ASSERT_TRUE(store_->PutJson({"inbox", "00000000000000000006"}, Json{{"Key", "00000000000000000006"}},
                              Duration::zero(), false));

  EXPECT_EQ(left(), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_TRUE(logger_.lines->Has("Пропущена повреждённая запись входящего сообщения 00000000000000000002"));
  EXPECT_EQ(Keys("inbox"), (std::vector<std::string>{"00000000000000000001",
                                                    "00000000000000000003",
                                                    "00000000000000000005"}));

  auto removed = Call(bus::kAgentInboxDel, bus::kAgentInboxDelResponse,
                      bus::InboxKeys{{"00000000000000000001", "00000000000000000005", "unknown"}});
  EXPECT_TRUE(removed.Written()) << removed.Error;
  Start();
  EXPECT_EQ(left(), (std::vector<std::string>{"c"}));
}

TEST_F(StateKeeperTest, SessionsExpireAfterHalfAnHour) {
  ASSERT_TRUE(AddSession({"s1", "app1", "Kassa", "1.0"}));
  auto got = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{"s1"});
  EXPECT_EQ(got.ID, "app1");
  EXPECT_EQ(got.AppName, "Kassa");
  Advance(1799s);
  EXPECT_EQ(Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
                 bus::IDRequest{"s1"}).SID, "s1");
  ASSERT_TRUE(AddSession({"s1", "app1", "Kassa", "1.0"}));  // a write restarts the 1800 s
  Advance(1000s);
  EXPECT_EQ(Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
                 bus::IDRequest{"s1"}).SID, "s1");
  Advance(801s);
  EXPECT_EQ(Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
                 bus::IDRequest{"s1"}).SID, "");
  EXPECT_TRUE(logger_.lines->Has("Не удалось получить сессию"));

  ASSERT_TRUE(AddSession({"s2", "app2", "", ""}));
  bus::Publish(eb_, bus::kAppAgentSessionDel, bus::IDRequest{"s2"});
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Сессия успешно удалена"); }));
  EXPECT_EQ(Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
                 bus::IDRequest{"s2"}).SID, "");
}

TEST_F(StateKeeperTest, ApplicationsByIdAndByUid) {
  ASSERT_TRUE(AddSession({"s1", "", "Kassa", "2"}));
  ASSERT_TRUE(AddApp({.SID = "s1", .ID = "app1", .AppUID = "uid1", .AppName = "Kassa",
                      .Verify = true, .Version = "2", .Secret = "hidden"}));
  auto byId = Call(bus::kAppAgentAppRequest, bus::kAgentAppAppResponse, bus::IDRequest{"app1"});
  EXPECT_EQ(byId.AppUID, "uid1");
  EXPECT_TRUE(byId.Verify);
  EXPECT_EQ(byId.Secret, "");  // never stored
  auto byUid = Call(bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse, bus::IDRequest{"uid1"});
  EXPECT_EQ(byUid.ID, "app1");
  // The application write also bound its session.
  EXPECT_EQ(Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
                 bus::IDRequest{"s1"}).ID, "app1");
  EXPECT_EQ(Call(bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse,
                 bus::IDRequest{"nope"}).ID, "");
}

// An application write binds the session it names only while that session exists, and only a
// write that says so changes Verify: a write made from an older read cannot undo a verification.
TEST_F(StateKeeperTest, ApplicationWritesKeepVerifyAndNeverCreateSessions) {
  auto session = [&](const std::string& sid) {
    return Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{sid});
  };
  auto app = [&](const std::string& id) {
    return Call(bus::kAppAgentAppRequest, bus::kAgentAppAppResponse, bus::IDRequest{id});
  };
  ASSERT_TRUE(AddSession({"s1", "", "Kassa", "1"}));
  ASSERT_TRUE(AddApp({.SID = "s1", .ID = "a", .AppUID = "u", .AppName = "Kassa", .Version = "1"}));
  EXPECT_EQ(session("s1").ID, "a");

  // The session it names is gone: the application is stored, the session stays gone.
  ASSERT_TRUE(AddApp({.SID = "gone", .ID = "a", .AppUID = "u", .AppName = "Kassa"}));
  EXPECT_EQ(app("a").SID, "gone");
  EXPECT_EQ(session("gone").SID, "");

  struct Step {
    std::string name;
    bus::BusinessApp write;
    bool verify;      // stored Verify afterwards
    std::string sid;  // stored SID afterwards
  };
  const Step steps[] = {
      {"verification sets only Verify",
       {.SID = "stale",
        .ID = "a",
        .AppUID = "u",
        .AppName = "other",
        .Verify = true,
        .SetsVerify = true},
       true,
       "gone"},
      {"binding keeps Verify",
       {.SID = "s1", .ID = "a", .AppUID = "u", .AppName = "Kassa"},
       true,
       "s1"},
      {"a refused verification clears it",
       {.ID = "a", .AppUID = "u", .Verify = false, .SetsVerify = true},
       false,
       "s1"},
      {"binding keeps it cleared",
       {.SID = "s1", .ID = "a", .AppUID = "u", .AppName = "Kassa", .Verify = true},
       false,
       "s1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(AddApp(step.write));
    const auto stored = app("a");
    EXPECT_EQ(stored.Verify, step.verify);
    EXPECT_EQ(stored.SID, step.sid);
    EXPECT_EQ(stored.AppName, "Kassa");
  }
  EXPECT_EQ(session("stale").SID, "");

  // A first write is stored as written, whatever it says of Verify.
  ASSERT_TRUE(AddApp({.ID = "b", .AppUID = "ub", .Verify = true}));
  EXPECT_TRUE(app("b").Verify);
}

TEST_F(StateKeeperTest, ApplicationWriteAnswersOnce) {
  std::atomic<int> answers{0};
  auto sub1 = bus::Subscribe(eb_, bus::kAgentAppAppDone, [&](bool) { ++answers; });
  ASSERT_TRUE(AddApp({.SID = "s1", .ID = "app1", .AppUID = "uid1"}));
  // Another request after it proves the first one's answers have all been delivered.
  ASSERT_TRUE(AddSession({"s9", "x", "", ""}));
  ASSERT_TRUE(Eventually([&] { return answers.load() >= 2; }));
  EXPECT_EQ(answers.load(), 2);
}

TEST_F(StateKeeperTest, FailedIndexWriteRollsTheApplicationBack) {
  EXPECT_FALSE(AddApp({.SID = "s1", .ID = "app1", .AppUID = ""}));
  EXPECT_EQ(Call(bus::kAppAgentAppRequest, bus::kAgentAppAppResponse, bus::IDRequest{"app1"}).ID, "");
  EXPECT_TRUE(logger_.lines->Has("Не удалось сохранить данные приложения"));
}

TEST_F(StateKeeperTest, ConnectedVerifiedApplications) {
  // No sessions bucket yet (a fresh store): no session, which is no error.
  EXPECT_TRUE(Connected().empty());
  EXPECT_FALSE(logger_.lines->Has("Ошибка получения списка подключенных верифицированных приложений"));
  EXPECT_FALSE(logger_.lines->Has("bucket not found"));
  for (auto sid : {"s1", "s2", "s3"}) ASSERT_TRUE(AddSession({sid, "", "", ""}));
  ASSERT_TRUE(AddApp({.SID = "s1", .ID = "verified", .AppUID = "u1", .Verify = true}));
  ASSERT_TRUE(AddApp({.SID = "s2", .ID = "unverified", .AppUID = "u2", .Verify = false}));
  ASSERT_TRUE(AddApp({.SID = "s3", .ID = "gone", .AppUID = "u3", .Verify = true}));
  ASSERT_TRUE(AddSession({"s4", "verified", "", ""}));  // second session of the same app
  bus::Publish(eb_, bus::kAppAgentSessionDel, bus::IDRequest{"s3"});
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Сессия успешно удалена"); }));
  auto apps = Connected();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].ID, "verified");
  EXPECT_TRUE(logger_.lines->Has(
      "Найдено подключенных верифицированных приложений: 1 из 2 активных сессий"));

  for (auto sid : {"s1", "s2", "s4"}) bus::Publish(eb_, bus::kAppAgentSessionDel, bus::IDRequest{sid});
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Count("Сессия успешно удалена") == 4; }));
  EXPECT_TRUE(Connected().empty());
  EXPECT_TRUE(logger_.lines->Has("Нет активных сессий"));
}

TEST_F(StateKeeperTest, TasksAndStatuses) {
  bus::Task task{.ID = "t1", .Status = "new", .TaskType = 3, .Data = {1, 2, 3}};
  bus::Publish(eb_, bus::kAppAppTaskWrite, task);
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Задание t1 успешно сохранено"); }));
  bus::Publish(eb_, bus::kAppAppTaskStatusWrite, bus::TaskStatusInternal{"executing", "s1", "t1"});
  auto got = Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse, bus::IDRequest{"t1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "executing");
  EXPECT_EQ(got->SID, "s1");
  EXPECT_EQ(got->Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(got->TaskType, 3);

  // A status for an unknown task writes nothing.
  bus::Publish(eb_, bus::kAppAppTaskStatusWrite, bus::TaskStatusInternal{"done", "s1", "t-none"});
  EXPECT_FALSE(Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
                    bus::IDRequest{"t-none"}));

  Advance(87001s);
  EXPECT_FALSE(Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
                    bus::IDRequest{"t1"}));
}

TEST_F(StateKeeperTest, PendingTasksComeOutInOrderOnce) {
  auto take = [&] {
    return Call(bus::kAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse, std::any(0));
  };
  EXPECT_FALSE(take());
  ASSERT_TRUE(keeper_->WritePendingTask("a"));
  ASSERT_TRUE(keeper_->WritePendingTask("b"));
  EXPECT_TRUE(store_->GetBytes({"pending_tasks", "1"}, false));
  EXPECT_TRUE(store_->GetBytes({"pending_tasks", "2"}, false));
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "a");
  ASSERT_TRUE(keeper_->WritePendingTask("c"));  // numbered after the largest left: 3
  EXPECT_EQ(take()->ID, "b");
  EXPECT_EQ(take()->ID, "c");
  EXPECT_FALSE(take());
}

TEST_F(StateKeeperTest, PendingTasksOfOneApplicationStayItsOwn) {
  auto takeFor = [&](const std::string& app) {
    return Call(bus::kAppAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse,
                bus::IDRequest{app});
  };
  bus::Publish(eb_, bus::kAppAppPendingTaskWrite, bus::PendingTask{"a", "app1"});
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Отложенное задание a успешно сохранено"); }));
  ASSERT_TRUE(keeper_->WritePendingTask("b", "app2"));
  ASSERT_TRUE(keeper_->WritePendingTask("c", "app1"));
  ASSERT_TRUE(keeper_->WritePendingTask("d"));
  auto stored = store_->GetBytes({"pending_tasks", "1"}, false);
  ASSERT_TRUE(stored);
  EXPECT_NE(std::string(stored->begin(), stored->end()).find("app1"), std::string::npos);

  EXPECT_EQ(takeFor("app2")->ID, "b");
  EXPECT_EQ(takeFor("app1")->ID, "a");
  EXPECT_EQ(takeFor("app1")->ID, "c");
  EXPECT_FALSE(takeFor("app1"));
  EXPECT_FALSE(takeFor("app2"));
  // A damaged entry is skipped for the per-application take, not fatal to it.
  ASSERT_TRUE(store_->Put({"pending_tasks", "9"}, std::string("not a record"), Duration::zero(), false));
  ASSERT_TRUE(keeper_->WritePendingTask("e", "app1"));
  EXPECT_EQ(takeFor("app1")->ID, "e");
  // The untagged entry is still there for the take that ignores the owner.
  auto any = Call(bus::kAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse, std::any(0));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->ID, "d");
}

TEST_F(StateKeeperTest, TasksAndSessionsAreStoredWhenTheirPublicationReturns) {
  bus::Publish(eb_, bus::kAppAppTaskWrite,
               bus::Task{.ID = "t9", .Status = "accepted", .PlatformTaskID = "p9"});
  auto got = keeper_->GetTask("t9");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->PlatformTaskID, "p9");
  // A Connect's session write is done in its own thread.
  bus::Publish(eb_, bus::kAppAgentSessionWrite, bus::Session{.SID = "s9", .AppName = "Kassa"});
  EXPECT_TRUE(store_->GetBytes({"sessions", "s9"}, false));
}

// Connects arriving while a session write syncs are not made to wait their turn one by one: they
// share the next commit, and each still gets its own answer, a refused one included. At the cap,
// a commit's worth of writes is one burst: warned once, and back within the cap at the next write.
TEST_F(StateKeeperTest, ConcurrentSessionWritesShareACommit) {
  constexpr int kWriters = 12;
  std::atomic<bool> holding = false;
  std::atomic<int> commits = 0;
  std::atomic<size_t> lastWrites = 0;
  const auto hold = [&](size_t writes) {
    lastWrites = writes;
    if (commits++ != 0) return;
    holding = true;
    // The first commit waits until every other writer is queued behind it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (store_->QueuedWrites() < kWriters && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  };
  for (bool atCap : {false, true}) {
    SCOPED_TRACE(atCap ? "at the cap" : "below the cap");
    if (atCap) {
      Start({.sessions = 4, .page = 2});
      for (auto sid : {"old1", "old2", "old3"}) ASSERT_TRUE(AddSession({sid, "", "", ""}));
      commits = 0;
      holding = false;
    }
    beforeCommit_ = hold;
    std::vector<int> answers(kWriters + 1, -1);
    {
      std::vector<std::jthread> writers;
      writers.emplace_back([&] { answers[0] = AddSession(bus::Session{.SID = "first"}); });
      ASSERT_TRUE(Eventually([&] { return holding.load(); }));
      for (int i = 1; i <= kWriters; ++i)
        writers.emplace_back([&, i] {
          // One of them is refused by the store: a session needs a key.
          const std::string sid = i == 5 ? "" : fmt::format("s{:02}", i);
          answers[i] = AddSession(bus::Session{.SID = sid, .AppName = "Kassa"});
        });
    }
    for (int i = 0; i <= kWriters; ++i) EXPECT_EQ(answers[i], i == 5 ? 0 : 1) << i;
    EXPECT_EQ(commits, 2);
    EXPECT_EQ(lastWrites, static_cast<size_t>(kWriters - 1));
    EXPECT_TRUE(logger_.lines->Has("Не удалось сохранить сессию key required"));
    if (!atCap) {
      EXPECT_EQ(Keys("sessions").size(), static_cast<size_t>(kWriters));
      continue;
    }
    beforeCommit_ = nullptr;
    ASSERT_TRUE(AddSession({"last", "", "", ""}));
    EXPECT_EQ(Keys("sessions").size(), 4u);
    EXPECT_TRUE(store_->GetBytes({"sessions", "last"}, false));
    EXPECT_EQ(logger_.lines->Count(
                  "Достигнут предел сессий (4): удалена самая старая сессия без приложения"),
              1u);
  }
}

// Past the cap the oldest session without an application goes first; when every session is bound,
// the application holding the most sessions loses its oldest. A burst of drops is logged once.
TEST_F(StateKeeperTest, LiveSessionsAreCapped) {
  Start({.sessions = 4, .page = 2});
  const auto add = [&](const std::string& sid, const std::string& app) {
    ASSERT_TRUE(AddSession({sid, app, "", ""}));
  };
  const auto stored = [&] {
    auto keys = Keys("sessions");
    return std::set<std::string>(keys.begin(), keys.end());
  };
  constexpr std::string_view kUnbound =
      "Достигнут предел сессий (4): удалена самая старая сессия без приложения";
  constexpr std::string_view kBound =
      "удалена самая старая сессия приложения, у которого их больше всего";
  add("u1", "");
  add("b1", "A");
  add("u2", "");
  add("b2", "B");
  add("u3", "");
  EXPECT_EQ(stored(), (std::set<std::string>{"b1", "u2", "b2", "u3"}));
  add("u4", "");
  EXPECT_EQ(stored(), (std::set<std::string>{"b1", "b2", "u3", "u4"}));
  EXPECT_EQ(logger_.lines->Count(kUnbound), 1u);

  add("u3", "");  // a rewrite, within the cap: the burst ends
  add("b3", "A");
  EXPECT_EQ(stored(), (std::set<std::string>{"b1", "b2", "u3", "b3"}));
  EXPECT_EQ(logger_.lines->Count(kUnbound), 2u);
  add("b4", "A");  // u3 goes: rewritten later than u4, but u4 went first
  EXPECT_EQ(stored(), (std::set<std::string>{"b1", "b2", "b3", "b4"}));

  add("b5", "C");  // all bound: A has three
  EXPECT_EQ(stored(), (std::set<std::string>{"b2", "b3", "b4", "b5"}));
  EXPECT_EQ(logger_.lines->Count(kBound), 1u);
  add("u5", "");  // a new session is kept: A, with two, loses its oldest
  EXPECT_EQ(stored(), (std::set<std::string>{"b2", "b4", "b5", "u5"}));
  EXPECT_EQ(logger_.lines->Count(kBound), 1u);

  // A deleted session frees its place.
  bus::Publish(eb_, bus::kAppAgentSessionDel, bus::IDRequest{"b2"});
  ASSERT_TRUE(Eventually([&] { return !stored().contains("b2"); }));
  add("u6", "");
  EXPECT_EQ(stored(), (std::set<std::string>{"b4", "b5", "u5", "u6"}));
}

// The cap knows the sessions stored before a start, oldest by their stored write time, and
// forgets sessions that expired under it, swept or not, without dropping a live one for them.
TEST_F(StateKeeperTest, SessionCapAfterAStartAndUnderExpiry) {
  for (auto sid : {"z", "a", "m"}) {
    ASSERT_TRUE(AddSession({sid, "", "", ""}));
    Advance(10s);
  }
  Start({.sessions = 3, .page = 2});
  ASSERT_TRUE(AddSession({"n", "", "", ""}));
  EXPECT_EQ(Keys("sessions"), (std::vector<std::string>{"a", "m", "n"}));
  constexpr std::string_view kDropped = "Достигнут предел сессий (3)";
  EXPECT_EQ(logger_.lines->Count(kDropped), 1u);

  Advance(1801s);  // a, m and n expire, and the sweep removes them
  ASSERT_TRUE(store_->CleanupExpired());
  for (auto sid : {"x", "y", "w"}) ASSERT_TRUE(AddSession({sid, "", "", ""}));
  EXPECT_EQ(Keys("sessions"), (std::vector<std::string>{"w", "x", "y"}));

  Advance(1801s);  // expired, not swept
  for (auto sid : {"p", "q", "r"}) ASSERT_TRUE(AddSession({sid, "", "", ""}));
  EXPECT_EQ(Keys("sessions"), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(logger_.lines->Count(kDropped), 1u) << "no live session was dropped";
  ASSERT_TRUE(AddSession({"s", "", "", ""}));
  EXPECT_EQ(Keys("sessions"), (std::vector<std::string>{"q", "r", "s"}));
  EXPECT_EQ(logger_.lines->Count(kDropped), 2u);
}

// A store grown past the cap before the cap existed is brought back within it at the first
// write, a page at a time.
TEST_F(StateKeeperTest, AnOvergrownSessionStoreIsTrimmed) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store_->Put({"sessions", fmt::format("s{:02}", i)},
                            bus::Session{.SID = fmt::format("s{:02}", i)}, 1800s, false));
    Advance(1s);
  }
  Start({.sessions = 5, .page = 4});
  ASSERT_TRUE(AddSession({"new", "", "", ""}));
  EXPECT_EQ(Keys("sessions"), (std::vector<std::string>{"new", "s36", "s37", "s38", "s39"}));
}

// Unverified applications past the cap go oldest first, with their uid entries; verified ones
// stay whatever their number.
TEST_F(StateKeeperTest, UnverifiedApplicationsAreCapped) {
  ASSERT_TRUE(AddApp({.ID = "a0", .AppUID = "u-a0"}));
  Start({.unverifiedApps = 2, .page = 2});
  const auto apps = [&] { return Keys("apps"); };
  for (auto id : {"v1", "v2", "v3"})
    ASSERT_TRUE(AddApp({.ID = id, .AppUID = std::string("u-") + id, .Verify = true}));
  ASSERT_TRUE(AddApp({.ID = "a1", .AppUID = "u-a1"}));
  ASSERT_TRUE(AddApp({.ID = "a2", .AppUID = "u-a2"}));
  EXPECT_EQ(apps(), (std::vector<std::string>{"a1", "a2", "v1", "v2", "v3"}));
  EXPECT_EQ(Keys("apps_index"), (std::vector<std::string>{"u-a1", "u-a2", "u-v1", "u-v2", "u-v3"}));

  ASSERT_TRUE(AddApp({.SID = "s", .ID = "a1", .AppUID = "u-a1"}));  // a1 written again
  ASSERT_TRUE(AddApp({.ID = "a3", .AppUID = "u-a3"}));
  EXPECT_EQ(apps(), (std::vector<std::string>{"a1", "a3", "v1", "v2", "v3"}));
  // Verified, a1 no longer counts.
  ASSERT_TRUE(AddApp({.ID = "a1", .Verify = true, .SetsVerify = true}));
  ASSERT_TRUE(AddApp({.ID = "a4", .AppUID = "u-a4"}));
  EXPECT_EQ(apps(), (std::vector<std::string>{"a1", "a3", "a4", "v1", "v2", "v3"}));
  // Two bursts: the rewrite of a1 dropped nothing.
  EXPECT_EQ(logger_.lines->Count("Достигнут предел неверифицированных приложений (2): удалено "
                                 "самое старое из них"),
            2u);
  EXPECT_EQ(
      Call(bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse, bus::IDRequest{"u-a2"}).ID, "");
  EXPECT_EQ(
      Call(bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse, bus::IDRequest{"u-a1"}).ID,
      "a1");
}

// However many answers park one task, and however they overlap, it is parked once.
TEST_F(StateKeeperTest, ATaskIsParkedOnce) {
  ASSERT_TRUE(keeper_->WritePendingTask("other", "app1"));
  for (int i = 0; i < 5000; ++i)
    bus::Publish(eb_, bus::kAppAppPendingTaskWrite, bus::PendingTask{"t1", "app1"});
  ASSERT_TRUE(eb_.Stop(60s));  // every queued answer handled
  EXPECT_EQ(Keys("pending_tasks"), (std::vector<std::string>{"1", "2"}));
  std::vector<std::string> taken;
  while (true) {
    auto got = keeper_->TakePendingTask("app1");
    ASSERT_TRUE(got) << got.error().Text();
    if (!*got) break;
    taken.push_back((*got)->ID);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"other", "t1"}));
  // Taken, it can be parked again.
  ASSERT_TRUE(keeper_->WritePendingTask("t1", "app1"));
  EXPECT_EQ(Keys("pending_tasks"), (std::vector<std::string>{"1"}));
}

TEST_F(StateKeeperTest, PendingTaskKeysAreTakenByTheirStoredText) {
  struct Case {
    std::string name;
    std::vector<std::string> stored;  // keys already in the queue, in this order
    std::vector<std::string> takes;   // task ids expected from successive takes
    std::string nextKey;              // key of the next write ("" when the write must fail)
  };
  const Case cases[] = {
      {"leading zeros", {"007", "3"}, {"3", "007"}, "8"},
      {"same number twice", {"07", "7"}, {"07", "7"}, "8"},
      {"negative", {"-2", "1"}, {"-2", "1"}, "2"},
      {"largest number", {"9223372036854775807"}, {"9223372036854775807"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& k : c.stored)
      ASSERT_TRUE(store_->Put({"pending_tasks", k}, bus::PendingTask{k}, Duration::zero(), false));
    const auto written = keeper_->WritePendingTask("new");
    EXPECT_EQ(bool(written), !c.nextKey.empty());
    if (!c.nextKey.empty()) {
      EXPECT_TRUE(store_->GetBytes({"pending_tasks", c.nextKey}, false));
    }
    for (const auto& want : c.takes) {
      auto got = keeper_->TakePendingTask();
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->ID, want);
    }
    if (!c.nextKey.empty()) {
      auto last = keeper_->TakePendingTask();
      ASSERT_TRUE(last && last->has_value());
      EXPECT_EQ((*last)->ID, "new");
    }
    auto empty = keeper_->TakePendingTask();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
  }
}

TEST_F(StateKeeperTest, PendingTaskNumbersSurviveConcurrencyAndDamage) {
  // A damaged key is skipped, never fatal.
  ASSERT_TRUE(store_->Put({"pending_tasks", "junk"}, bus::PendingTask{"x"}, Duration::zero(), false));
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(keeper_->WritePendingTask(fmt::format("{}-{}", w, i)));
    });
  writers.clear();
  std::set<std::string> seen;
  std::vector<std::jthread> takers;
  std::mutex mu;
  for (int t = 0; t < 4; ++t)
    takers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto got = keeper_->TakePendingTask();
        ASSERT_TRUE(got);
        ASSERT_TRUE(got->has_value());
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert((*got)->ID).second) << (*got)->ID;
      }
    });
  takers.clear();
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_TRUE(logger_.lines->Has("Пропущен некорректный ключ отложенного задания junk"));
}

struct StatusLog {
  std::mutex mu;
  std::vector<bus::TaskStatus> items;
  void Add(const bus::TaskStatus& s) {
    std::lock_guard lock(mu);
    items.push_back(s);
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& s : items) out.push_back(s.Status + (s.Error.empty() ? "" : ":" + s.Error));
    return out;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return items.size();
  }
};

TEST_F(StateKeeperTest, ConfigurationExportTemplateAndReport) {
  StatusLog statuses;
  auto sub2 = bus::SubscribeSync(eb_, bus::kAppCloudTaskResponse, [&](const bus::TaskStatus& s) { statuses.Add(s); });
  std::promise<bus::Config> exported;
  auto sub3 = bus::Subscribe(eb_, bus::kAgentCloudConfigResponse, [&](const bus::Config& c) { exported.set_value(c); });
  std::promise<bus::ConfigTemplate> templ;
  auto sub4 = bus::Subscribe(eb_, bus::kAgentCloudTemplateResponse,
                 [&](const bus::ConfigTemplate& c) { templ.set_value(c); });
  std::promise<bus::StartResponse> report;
  auto sub5 = bus::Subscribe(eb_, bus::kAgentCloudConfigReportResponse,
                 [&](const bus::StartResponse& r) { report.set_value(r); });

  bus::CommonRequest route{"app", "plt.config", "config_export"};
  bus::Publish(eb_, bus::kCloudAgentConfigRequest, bus::Config{.CommonRequest = route, .TaskID = "T1", .AUID = "A"});
  auto c = exported.get_future().get();
  EXPECT_EQ(c.TaskID, "T1");
  EXPECT_EQ(c.AUID, "");
  EXPECT_EQ(c.CommonRequest.Service, "plt.config");
  EXPECT_EQ(std::string(c.Config.begin(), c.Config.end()), *cnf_->AsByteArray());
  ASSERT_EQ(statuses.Statuses(), (std::vector<std::string>{"executing"}));
  EXPECT_EQ(ToJsonText(statuses.items[0]), R"({"type":"status_update","task":"T1","status":"executing"})");

  bus::Publish(eb_, bus::kCloudAgentTemplateRequest, bus::ConfigTemplate{.CommonRequest = route, .TaskID = "T2"});
  auto t = templ.get_future().get();
  EXPECT_EQ(std::string(t.Template.begin(), t.Template.end()), *cnf_->GetScheme());

  bus::StartResponse req;
  req.CommonRequest = route;
  req.Application = {"uid", "ZO Zavir", "РАВО", "0.2.2.0"};
  bus::Publish(eb_, bus::kCloudAgentConfigReportRequest, req);
  auto r = report.get_future().get();
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(r.Operation, "config_export");
  EXPECT_EQ(r.AgentVersion, "0.2.2.0");
  EXPECT_EQ(r.Application.AppUID, "uid");
  EXPECT_EQ(r.Result.text, *cnf_->AsByteArrayLite());
}

TEST_F(StateKeeperTest, ConfigurationImport) {
  StatusLog statuses;
  auto sub6 = bus::SubscribeSync(eb_, bus::kAppCloudTaskResponse, [&](const bus::TaskStatus& s) { statuses.Add(s); });
  auto write = [&](std::string doc) {
    size_t before = statuses.Size();
    bus::Publish(eb_, bus::kCloudAgentConfigWrite,
                 bus::Config{.TaskID = "T", .Config = Bytes(doc.begin(), doc.end())});
    EXPECT_TRUE(Eventually([&] { return statuses.Size() >= before + 2; }));
  };
  write(R"({"settings":{"zela_port":{"value":6000},"log_level":{"value":"error"}}})");
  EXPECT_EQ(statuses.Statuses(), (std::vector<std::string>{"executing", "done"}));
  EXPECT_EQ(cnf_->GetSettings().ZELAPort, 6000);
  EXPECT_EQ(applied_, (std::vector<std::string>{"error"}));
  EXPECT_TRUE(logger_.lines->Has("Получены новые порты zela_port и zelu_port"));

  write(R"({"settings":[]})");
  auto all = statuses.Statuses();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], "error:Не удалось обновить конфигурацию: ошибка в unwrapSettings: поле "
                    "'settings' должно быть объектом");
  EXPECT_EQ(cnf_->GetSettings().ZELAPort, 6000);
}

TEST_F(StateKeeperTest, UpdatesAreStoredEncrypted) {
  StatusLog statuses;
  auto sub7 = bus::SubscribeSync(eb_, bus::kAppCloudTaskResponse, [&](const bus::TaskStatus& s) { statuses.Add(s); });
  bus::Publish(eb_, bus::kAppAppUpdateWrite, bus::Update{.OperationID = "op1", .Data = {9, 9, 9}});
  ASSERT_TRUE(Eventually([&] { return statuses.Size() == 2; }));
  EXPECT_EQ(statuses.items[1].TaskID, "op1");
  EXPECT_EQ(statuses.items[1].Status, "done");
  auto plain = store_->GetBytes({"updates", "op1"}, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "\"CQkJ\"");
  Advance(std::chrono::hours(24 * 7) - 1s);
  EXPECT_TRUE(store_->GetBytes({"updates", "op1"}, true));
  Advance(2s);
  EXPECT_TRUE(store_->GetBytes({"updates", "op1"}, true).error().Is(storage::kValueExpired));

  // An update that cannot be stored stays at "executing".
  bus::Publish(eb_, bus::kAppAppUpdateWrite, bus::Update{.OperationID = "", .Data = {1}});
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Не удалось сохранить данные"); }));
  EXPECT_EQ(statuses.Size(), 3u);
}

TEST_F(StateKeeperTest, InnerConfigAnswersTheCurrentSettings) {
  auto inner = Call(bus::kAppAppCnfRequest, bus::kAppAppCngResponse, bus::InnerConfig{});
  EXPECT_EQ(inner.Config, cnf_->GetSettings());
}

}  // namespace
}  // namespace zel::core
