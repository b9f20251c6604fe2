// Platform tasks against a real broker: acceptance first, answers and statuses in order, the
// window's subscriptions, and a session rebuilt under the listener.
#include <gtest/gtest.h>

#include "fixture.h"

namespace zel::platform::listener::testing {
namespace {

struct TaskCase {
  std::string name{};
  std::string inbound{};  // after external/agent:A1/
  std::string payload{};  // TASK stands for the task id
  std::string answers{};  // the topic every message about the task goes to
  std::vector<std::string> statuses{};
  std::string result{};    // JSON of the "done" answer's result; empty: none
  int64_t storedType = 0;  // 0: no task stored
  std::string takenBy{};   // who got the configuration: "agent", "app", or nobody
};

std::string WithTask(std::string text, const std::string& task) {
  for (auto pos = text.find("TASK"); pos != std::string::npos; pos = text.find("TASK"))
    text.replace(pos, 4, task);
  return text;
}

const TaskCase kTaskCases[] = {
    {.name = "export",
     .inbound = "svc:plt.config/config_export",
     .payload = R"({"type":"config_export","task":"TASK","appuid":"APP-9"})",
     .answers = "external/svc:plt.config/agent:A1/config_export",
     .statuses = {"accepted", "done"},
     .result = R"({"log_level":1})",
     .storedType = 1},
    {.name = "template",
     .inbound = "svc:plt.config/config_template_export",
     .payload = R"({"type":"config_template_export","task":"TASK","appuid":"APP-1"})",
     .answers = "external/svc:plt.config/agent:A1/config_template_export",
     .statuses = {"accepted", "done"},
     .result = R"({"title":"Агент"})",
     .storedType = 2},
    {.name = "import for the agent",
     .inbound = "svc:plt.config/config_import",
     .payload =
         R"({"type":"config_import","task":"TASK","appuid":"APP-1","params":{"log_level":0}})",
     .answers = "external/svc:plt.config/agent:A1/config_import",
     .statuses = {"accepted", "executing", "done"},
     .storedType = 1,
     .takenBy = "agent"},
    {.name = "import for an application",
     .inbound = "svc:plt.config/config_import",
     .payload = R"({"type":"config_import","task":"TASK","appuid":"APP-9","params":{"a":[1,2]}})",
     .answers = "external/svc:plt.config/agent:A1/config_import",
     .statuses = {"accepted", "executing", "done"},
     .storedType = 1,
     .takenBy = "app"},
    {.name = "update",
     .inbound = "svc:plt.update/v1/push_update",
     .payload =
         R"({"params":{"appuid":"APP-9","operation_id":"TASK",)"
         R"("update_package":{"version":"2.0","is_full":true,"meta":{"k":1}}},"external_id":"E"})",
     .answers = "external/svc:plt.update/agent:A1/push_update",
     .statuses = {"accepted"}},
};

TEST_F(ListenerTest, EveryTaskIsAcceptedFirstAndItsMessagesArriveInOrder) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  int n = 0;
  for (const auto& c : kTaskCases) {
    SCOPED_TRACE(c.name);
    const std::string task = "T" + std::to_string(++n);
    const std::string payload = WithTask(c.payload, task);
    platform_.SendToAgent(kAuid, c.inbound, payload);

    auto ofTask = [&] {
      std::vector<Json> out;
      for (auto& j : platform_.JsonOn(c.answers))
        if (j["task"] == task) out.push_back(j);
      return out;
    };
    ASSERT_TRUE(Eventually([&] { return ofTask().size() >= c.statuses.size(); }));
    auto got = ofTask();
    ASSERT_EQ(got.size(), c.statuses.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["status"], c.statuses[i]) << i;
      EXPECT_EQ(got[i]["type"], "status_update");
    }
    for (const auto& m : platform_.On(c.answers)) {
      EXPECT_EQ(m.qos, 1);
      EXPECT_FALSE(m.retained);
    }
    // The acceptance carries exactly the task's identity and status.
    EXPECT_EQ(got[0].dump(),
              Json({{"type", "status_update"}, {"task", task}, {"status", "accepted"}}).dump());
    if (!c.result.empty()) {
      EXPECT_EQ(got.back()["result"], Json::parse(c.result));
    }

    std::vector<bus::Task> stored;
    for (auto& t : peers_.Tasks())
      if (t.ID == task) stored.push_back(t);
    if (c.storedType == 0) {
      EXPECT_TRUE(stored.empty());
    } else {
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].Status, "accepted");
      EXPECT_EQ(stored[0].TaskType, c.storedType);
      EXPECT_EQ(std::string(stored[0].Data.begin(), stored[0].Data.end()), payload);
    }
    if (!c.takenBy.empty()) {
      auto imports = peers_.Imports();
      ASSERT_FALSE(imports.empty());
      EXPECT_EQ(imports.back().first, c.takenBy);
      const auto& cfg = imports.back().second;
      EXPECT_EQ(cfg.TaskID, task);
      EXPECT_EQ(cfg.AUID, kAuid);
      EXPECT_EQ(cfg.CommonRequest.Service, "plt.config");
      EXPECT_EQ(cfg.CommonRequest.TaskName, "config_import");
      EXPECT_EQ(Json::parse(std::string(cfg.Config.begin(), cfg.Config.end())),
                Json::parse(payload)["params"]);
    }
  }
  auto updates = peers_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(
      updates[0].CommonRequest,
      (bus::CommonRequest{.AppID = "APP-9", .Service = "plt.update", .TaskName = "push_update"}));
  EXPECT_EQ(std::string(updates[0].Data.begin(), updates[0].Data.end()),
            WithTask(kTaskCases[4].payload, "T5"));
}

TEST_F(ListenerTest, StatusesOfOneTaskReachThePlatformInTheOrderTheyWereMade) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  constexpr int kStatuses = 300;
  for (int i = 0; i < kStatuses; ++i)
    bus::Publish(eb_, bus::kAppCloudTaskResponse,
                 bus::TaskStatus{.CommonRequest = {.AppID = "APP-9",
                                                   .Service = "plt.config",
                                                   .TaskName = "config_import"},
                                 .TaskType = "status_update",
                                 .TaskID = "T",
                                 .Status = "s" + std::to_string(i)});
  const std::string topic = "external/svc:plt.config/agent:A1/config_import";
  ASSERT_TRUE(platform_.WaitFor(topic, kStatuses));
  auto got = platform_.JsonOn(topic);
  ASSERT_EQ(got.size(), size_t(kStatuses));
  for (int i = 0; i < kStatuses; ++i) EXPECT_EQ(got[i]["status"], "s" + std::to_string(i));
}

// The subscriptions outlive the window, so a request the platform sends between windows is kept
// for the agent; its answer waits for the next window, and goes before what that window makes.
// An export the agent took before it was killed and never answered runs again when the listener
// of the next start is made; its answer goes out in the first window.
TEST_F(ListenerTest, ATaskAKillCutShortRunsAgainAtTheNextStart) {
  Identity("APP-1", true);
  const std::string request = R"({"type":"config_export","task":"cut-short","appuid":"x"})";
  peers_.SetUnfinished({bus::Task{.ID = "cut-short",
                                  .Status = "accepted",
                                  .TaskType = 1,
                                  .Data = Bytes(request.begin(), request.end()),
                                  .AppID = "x",
                                  .Service = "plt.config",
                                  .TaskName = "config_export"}});
  MakeListener();
  StartWindow();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& j : platform_.JsonOn(kOutExport))
      if (j["task"] == "cut-short" && j["status"] == "done") return true;
    return false;
  }));
  EXPECT_TRUE(log_.lines->Has("Задание cut-short не было завершено до перезапуска: выполняется снова"));
}

TEST_F(ListenerTest, ARequestSentBetweenWindowsIsAnsweredInTheNextWindow) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  ASSERT_TRUE(ExportRoundTrip("before"));
  EXPECT_EQ(log_.lines->Count("Успешно подписались на топик"), 8u);

  StopWindow();
  EXPECT_TRUE(log_.lines->Has("Остановка слушателя сообщений от облака"));
  const size_t answered = platform_.JsonOn(kOutExport).size();
  platform_.SendToAgent(kAuid, kInExport,
                        R"({"type":"config_export","task":"between","appuid":"x"})");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& t : peers_.Tasks())
      if (t.ID == "between") return true;
    return false;
  }));
  // Handled, but nothing goes out while the window is closed.
  EXPECT_EQ(platform_.JsonOn(kOutExport).size(), answered);

  StartWindow();
  ASSERT_TRUE(ExportRoundTrip("after"));
  std::vector<std::string> order;
  for (const auto& j : platform_.JsonOn(kOutExport))
    if (j["status"] == "done") order.push_back(j["task"]);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "between", "after"}));
}

TEST_F(ListenerTest, WindowWithoutASessionEndsAtOnceAndStopSendsNothing) {
  Identity("APP-1", true);
  MakeListener();
  agent_->Disconnect();
  window_ = std::stop_source();
  listener_->Start(window_.get_token());  // returns without waiting for the window
  EXPECT_TRUE(log_.lines->Has("Ошибка обновления токена/переподключения: MQTT отключен"));
  EXPECT_FALSE(log_.lines->Has("Слушатель сообщений от облака запущен"));
  listener_->Stop();
  EXPECT_EQ(platform_.Count(), 0u);
}

TEST_F(ListenerTest, AnswersArriveAfterASessionRebuiltByAnotherComponent) {
  Identity("APP-1", true);
  MakeListener();
  StartWindow();
  // What the window start sends has gone out on the session as it was.
  ASSERT_TRUE(platform_.WaitFor(kOutReport, 1));
  ASSERT_TRUE(platform_.WaitFor(kOutConnInit, 1));
  // Another component rebuilding the session (the statistics sender with a token of its own)
  // leaves the listener's topics in place.
  ASSERT_TRUE(agent_->UpdateCredentials(TokenExpiringIn(2h)).has_value());
  EXPECT_TRUE(log_.lines->Has("Восстановление подписок после переподключения"));
  EXPECT_EQ(log_.lines->Count("Восстановлена подписка на топик"), 8u);
  // The next answer finds the session on a token other than the current one and rebuilds it
  // again; the topics stay.
  ASSERT_TRUE(ExportRoundTrip("after-rebuild"));
  EXPECT_EQ(agent_->Password(), token_);
  EXPECT_EQ(log_.lines->Count("Восстановлена подписка на топик"), 16u);
  ASSERT_TRUE(ExportRoundTrip("still-subscribed"));
}

TEST_F(ListenerTest, ATokenAboutToExpireIsRenewedAtTheStartOfTheWindow) {
  auth_.refresh = {TokenExpiringIn(1h), 60, "u", 300, 50};
  Identity("APP-1", true, kAuid, 5s);
  MakeListener();
  StartWindow();
  EXPECT_EQ(agent_->Password(), auth_.refresh.Token);
  ASSERT_TRUE(ExportRoundTrip("renewed"));
}

}  // namespace
}  // namespace zel::platform::listener::testing
