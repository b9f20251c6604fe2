// Configuration delivery down the task stream, the application's answers, pending tasks, and the
// life of task streams, through a real gRPC channel with a state keeper on a temporary store.

#include <future>
#include <map>

#include "fixture.h"

namespace zel::app_server::testing {
namespace {

using Stream = grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>;

// An application's open task stream.
struct OpenStream {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<Stream> stream;

  sa::TaskRequest Next() {
    sa::TaskRequest request;
    EXPECT_TRUE(stream->Read(&request));
    return request;
  }
  void Answer(const std::string& taskId, sa::Status status, const std::string& error = "") {
    sa::TaskResponse response;
    response.set_task_id(taskId);
    response.mutable_task_status()->set_status(status);
    if (!error.empty()) response.mutable_task_status()->mutable_error()->set_message(error);
    EXPECT_TRUE(stream->Write(response));
  }
  grpc::Status Close() {
    ctx->TryCancel();
    return stream->Finish();
  }
};

class TaskTest : public AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    StartServer();
  }
  OpenStream Open(const std::string& sid, size_t streamsAfter) {
    OpenStream s{Ctx(sid), nullptr};
    s.stream = tasks_->TaskRequests(s.ctx.get());
    EXPECT_TRUE(RegistryHas(streamsAfter));
    return s;
  }
  grpc::Status Pending(const std::string& sid) {
    google::protobuf::Empty e;
    return tasks_->PendingTaskRequest(Ctx(sid).get(), e, &e);
  }
  bool StatusesAre(const std::string& platformTask, std::vector<std::string> want) {
    return Eventually([&] { return platform_.StatusesOf(platformTask) == want; });
  }
  // The stored task's status once the store shows it.
  bool StoredStatusIs(const std::string& taskId, const std::string& status) {
    return Eventually([&] {
      auto t = StoredTask(taskId);
      return t && t->Status == status;
    });
  }
};

TEST_F(TaskTest, ConfigurationDeliveredAndAnsweredProcessingThenDone) {
  auto [sid, id] = RegisteredApp();
  auto app = Open(sid, 1);
  SendConfig(AppUidOf(id), "plt-1", R"({"log_level":"debug"})");

  auto request = app.Next();
  ASSERT_TRUE(request.has_task_id());
  EXPECT_EQ(request.task_id().size(), 36u);
  EXPECT_EQ(request.task_type(), sa::CONFIGURATION_IMPORT);
  EXPECT_EQ(request.configuration().configuration(), R"({"log_level":"debug"})");
  ASSERT_TRUE(StatusesAre("plt-1", {"executing", "done"}));
  // Stored before it was pushed, with the platform's routing and task id.
  auto stored = StoredTask(request.task_id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "accepted");
  EXPECT_EQ(stored->TaskType, 1);
  EXPECT_EQ(stored->PlatformTaskID, "plt-1");
  EXPECT_EQ(stored->AppID, AppUidOf(id));
  EXPECT_EQ(MapTaskRequestFromTask(*stored).configuration().configuration(),
            R"({"log_level":"debug"})");

  app.Answer(request.task_id(), sa::PROCESSING);
  ASSERT_TRUE(StoredStatusIs(request.task_id(), "PROCESSING"));
  EXPECT_EQ(StoredTask(request.task_id())->SID, sid);
  ASSERT_TRUE(StatusesAre("plt-1", {"executing", "done", "executing"}));
  app.Answer(request.task_id(), sa::DONE);
  ASSERT_TRUE(StatusesAre("plt-1", {"executing", "done", "executing", "executing"}));
  ASSERT_TRUE(Eventually([&] { return StoredTask(request.task_id()) == nullptr; }));

  // Every progress report went to the platform task it belongs to.
  for (const auto& report : platform_.ReportsOf("plt-1")) {
    EXPECT_EQ(report.TaskType, "status_update");
    EXPECT_EQ(report.CommonRequest,
              (bus::CommonRequest{AppUidOf(id), "plt.config", "config_import"}));
  }
  EXPECT_TRUE(app.Close().error_code() == grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(RegistryHas(0));
}

TEST_F(TaskTest, AnApplicationErrorReachesThePlatformWithItsTextAndEndsTheTask) {
  auto [sid, id] = RegisteredApp();
  auto app = Open(sid, 1);
  SendConfig(AppUidOf(id), "plt-2", "{}");
  auto request = app.Next();
  // An answer without a status reads as RECEIVED.
  sa::TaskResponse bare;
  bare.set_task_id(request.task_id());
  ASSERT_TRUE(app.stream->Write(bare));
  ASSERT_TRUE(StoredStatusIs(request.task_id(), "RECEIVED"));

  app.Answer(request.task_id(), sa::ERROR, "неверный параметр kkt_port");
  ASSERT_TRUE(StatusesAre("plt-2", {"executing", "done", "executing", "error"}));
  EXPECT_EQ(platform_.ReportsOf("plt-2")[3].Error, "неверный параметр kkt_port");
  // A final answer: the task is not kept to be offered again.
  EXPECT_TRUE(Eventually([&] { return StoredTask(request.task_id()) == nullptr; }));
}

TEST_F(TaskTest, PendingTaskIsParkedThenTakenAgain) {
  auto [sid, id] = RegisteredApp();
  auto app = Open(sid, 1);
  SendConfig(AppUidOf(id), "plt-3", "config text");
  auto request = app.Next();
  ASSERT_TRUE(StatusesAre("plt-3", {"executing", "done"}));

  app.Answer(request.task_id(), sa::PENDING);
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Has(
        fmt::format("Отложенное задание {} успешно сохранено", request.task_id()));
  }));
  // Another session of the application, without a task stream, learns that something waits; it
  // stays parked for a session that can take it.
  const std::string other = Connect();
  sa::AuthenticationRequest auth;
  auth.set_software_instance_id(id);
  sa::AuthenticationResponse authed;
  ASSERT_TRUE(auth_->Authenticate(Ctx(other).get(), auth, &authed).ok());
  EXPECT_TRUE(Pending(other).ok());
  EXPECT_TRUE(Pending(other).ok());

  ASSERT_TRUE(Pending(sid).ok());
  auto again = app.Next();
  EXPECT_EQ(again.task_id(), request.task_id());
  EXPECT_EQ(again.task_type(), sa::CONFIGURATION_IMPORT);
  EXPECT_EQ(again.configuration().configuration(), "config text");
  // The platform heard nothing of the pause.
  EXPECT_EQ(platform_.StatusesOf("plt-3"), (std::vector<std::string>{"executing", "done"}));

  for (const auto& session : {sid, other}) {
    auto none = Pending(session);
    EXPECT_EQ(none.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(none.error_message(), "отложенные задания отсутствуют");
  }
  // A session never bound to an application has nothing pending, stream or not.
  EXPECT_EQ(Pending(Connect()).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(TaskTest, PendingTasksStayWithTheirApplication) {
  auto [sidA, idA] = RegisteredApp("pos-a");
  auto [sidB, idB] = RegisteredApp("pos-b");
  auto a = Open(sidA, 1);
  auto b = Open(sidB, 2);
  SendConfig(AppUidOf(idA), "plt-a", "for a");
  auto request = a.Next();
  a.Answer(request.task_id(), sa::PENDING);
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Has(
        fmt::format("Отложенное задание {} успешно сохранено", request.task_id()));
  }));

  EXPECT_EQ(Pending(sidB).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(Pending(sidA).ok());
  EXPECT_EQ(a.Next().configuration().configuration(), "for a");

  // Without an open stream nothing is taken: the parked task waits for the next stream.
  a.Answer(request.task_id(), sa::PENDING);
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Count(
               fmt::format("Отложенное задание {} успешно сохранено", request.task_id())) == 2;
  }));
  a.Close();
  ASSERT_TRUE(RegistryHas(1));
  EXPECT_TRUE(Pending(sidA).ok());
  auto reopened = Open(sidA, 2);
  ASSERT_TRUE(Pending(sidA).ok());
  EXPECT_EQ(reopened.Next().task_id(), request.task_id());
}

TEST_F(TaskTest, DeliveryToNobodyIsAnError) {
  auto [sid, id] = RegisteredApp();
  // An application the store does not know: the lookup's empty id matches no stream, not even
  // a stream of a session never bound to an application.
  const std::string unbound = Connect();
  auto stray = Open(unbound, 1);
  SendConfig("uid-unknown", "plt-4", "{}");
  ASSERT_TRUE(StatusesAre("plt-4", {"executing", "error"}));
  EXPECT_EQ(platform_.ReportsOf("plt-4")[1].Error, "клиент  не найден");

  // A known application without an open stream: nothing is stored.
  SendConfig(AppUidOf(id), "plt-5", "{}");
  ASSERT_TRUE(StatusesAre("plt-5", {"executing", "error"}));
  EXPECT_EQ(platform_.ReportsOf("plt-5")[1].Error, fmt::format("клиент {} не найден", id));
  storage::BucketEntries tasks;
  (void)store_->GetAllFromBucket("tasks", tasks);
  EXPECT_TRUE(tasks.empty());
}

TEST_F(TaskTest, EverySessionOfTheApplicationMayAnswerItsTaskAndNoOtherApplication) {
  auto [sid, id] = RegisteredApp();
  sa::AuthenticationRequest ar;
  ar.set_software_instance_id(id);
  sa::AuthenticationResponse reply;
  const std::string second = Connect();
  ASSERT_TRUE(auth_->Authenticate(Ctx(second).get(), ar, &reply).ok());
  auto [otherSid, otherId] = RegisteredApp("other-pos");
  auto one = Open(sid, 1);
  auto two = Open(second, 2);
  auto stranger = Open(otherSid, 3);
  SendConfig(AppUidOf(id), "plt-6", "shared");
  auto r1 = one.Next();
  auto r2 = two.Next();
  EXPECT_EQ(r1.task_id(), r2.task_id());

  // Another application's session knows the id, but the task is not its own: nothing changes.
  stranger.Answer(r1.task_id(), sa::DONE);
  stranger.Answer("barrier", sa::DONE);
  ASSERT_TRUE(Eventually([&] { return logger_.lines->Has("Задание barrier не найдено"); }));
  EXPECT_TRUE(logger_.lines->Has("другого приложения проигнорирован"));
  EXPECT_TRUE(StoredStatusIs(r1.task_id(), "accepted"));

  one.Answer(r1.task_id(), sa::PROCESSING);
  ASSERT_TRUE(StoredStatusIs(r1.task_id(), "PROCESSING"));
  // A new session of the same application (after a restart of it, say) answers for it too.
  two.Answer(r2.task_id(), sa::DONE);
  ASSERT_TRUE(Eventually([&] { return StoredTask(r1.task_id()) == nullptr; }));
  EXPECT_EQ(platform_.StatusesOf("plt-6"),
            (std::vector<std::string>{"executing", "done", "executing", "executing"}));
}

// A task handed to an application stays until that application answers it: the next stream the
// application opens (a new session after a crash of it) is offered it again, oldest first, with
// the same ids; one it put off waits for its own request, and one it finished is gone.
TEST_F(TaskTest, UnansweredTasksAreOfferedAgainWhenTheApplicationOpensItsNextStream) {
  auto [sid, id] = RegisteredApp();
  std::map<std::string, std::string> idOf;  // configuration → task id
  {
    auto app = Open(sid, 1);
    for (const char* task : {"plt-a", "plt-b", "plt-c", "plt-d"}) {
      SendConfig(AppUidOf(id), task, task);
      auto request = app.Next();
      idOf[request.configuration().configuration()] = request.task_id();
    }
    ASSERT_EQ(idOf.size(), 4u);
    app.Answer(idOf["plt-b"], sa::DONE);
    app.Answer(idOf["plt-c"], sa::PENDING);
    ASSERT_TRUE(Eventually([&] { return StoredTask(idOf["plt-b"]) == nullptr; }));
    ASSERT_TRUE(StoredStatusIs(idOf["plt-c"], "PENDING"));
    // The application ends without a word about the others.
    (void)app.Close();
    ASSERT_TRUE(RegistryHas(0));
  }
  sa::AuthenticationRequest ar;
  ar.set_software_instance_id(id);
  sa::AuthenticationResponse reply;
  const std::string restarted = Connect();
  ASSERT_TRUE(auth_->Authenticate(Ctx(restarted).get(), ar, &reply).ok());
  auto app = Open(restarted, 1);
  auto first = app.Next();
  auto second = app.Next();
  EXPECT_EQ(first.configuration().configuration(), "plt-a");
  EXPECT_EQ(first.task_id(), idOf["plt-a"]);
  EXPECT_EQ(second.configuration().configuration(), "plt-d");
  EXPECT_EQ(second.task_id(), idOf["plt-d"]);
  // Its answer from the new session reaches the platform task.
  app.Answer(first.task_id(), sa::DONE);
  ASSERT_TRUE(Eventually([&] { return StoredTask(idOf["plt-a"]) == nullptr; }));
  EXPECT_EQ(platform_.StatusesOf("plt-a").back(), "executing");
  // The task it put off comes when it asks for it.
  ASSERT_TRUE(Pending(restarted).ok());
  EXPECT_EQ(app.Next().task_id(), idOf["plt-c"]);
}

TEST_F(TaskTest, ANewStreamOnASessionReplacesTheOld) {
  auto [sid, id] = RegisteredApp();
  auto first = Open(sid, 1);
  auto second = Open(sid, 1);
  sa::TaskRequest r;
  EXPECT_FALSE(first.stream->Read(&r));
  EXPECT_EQ(first.stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(RegistryHas(1));  // the old stream's clean-up left the new entry alone

  SendConfig(AppUidOf(id), "plt-7", "to the second");
  EXPECT_EQ(second.Next().configuration().configuration(), "to the second");
  ASSERT_TRUE(StatusesAre("plt-7", {"executing", "done"}));
  second.Close();
  EXPECT_TRUE(RegistryHas(0));
}

TEST_F(TaskTest, DisconnectEndsTheSessionsStream) {
  auto [sid, id] = RegisteredApp();
  auto app = Open(sid, 1);
  google::protobuf::Empty e;
  ASSERT_TRUE(session_->Disconnect(Ctx(sid).get(), e, &e).ok());
  sa::TaskRequest r;
  EXPECT_FALSE(app.stream->Read(&r));
  EXPECT_EQ(app.stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(RegistryHas(0));
}

TEST_F(TaskTest, BadAnswersAreSkippedAndTheStreamGoesOn) {
  auto [sid, id] = RegisteredApp();
  auto app = Open(sid, 1);
  SendConfig(AppUidOf(id), "plt-8", "{}");
  auto request = app.Next();

  sa::TaskResponse noId;
  noId.mutable_task_status()->set_status(sa::DONE);
  ASSERT_TRUE(app.stream->Write(noId));
  sa::TaskResponse badId;
  badId.set_task_id(std::string("a\0b", 3));
  ASSERT_TRUE(app.stream->Write(badId));
  sa::TaskResponse longId;
  longId.set_task_id(std::string(10000, 'x'));
  ASSERT_TRUE(app.stream->Write(longId));
  sa::TaskResponse unknownStatus;
  unknownStatus.set_task_id(request.task_id());
  unknownStatus.mutable_task_status()->set_status(static_cast<sa::Status>(42));
  ASSERT_TRUE(app.stream->Write(unknownStatus));
  app.Answer("no-such-task", sa::DONE);
  sa::TaskResponse huge;
  huge.set_task_id(request.task_id());
  huge.mutable_task_status()->set_status(sa::ERROR);
  huge.mutable_task_status()->mutable_error()->set_message(std::string(1 << 20, 'z'));
  ASSERT_TRUE(app.stream->Write(huge));

  ASSERT_TRUE(StatusesAre("plt-8", {"executing", "done", "error"}));
  EXPECT_LE(platform_.ReportsOf("plt-8")[2].Error.size(), kMaxLoggedText + 3);
  EXPECT_TRUE(logger_.lines->Has(fmt::format("Ответ в сессии {} не содержит TaskID", sid)));
  EXPECT_EQ(
      logger_.lines->Count(fmt::format("Ответ в сессии {} содержит некорректный TaskID", sid)), 2u);
  EXPECT_TRUE(
      logger_.lines->Has(fmt::format("Неизвестный статус 42 задания {}", request.task_id())));
  EXPECT_TRUE(logger_.lines->Has("Задание no-such-task не найдено"));
  // The task survived all of it.
  app.Answer(request.task_id(), sa::DONE);
  ASSERT_TRUE(Eventually([&] { return StoredTask(request.task_id()) == nullptr; }));
}

TEST_F(TaskTest, AClientThatNeverReadsFillsItsQueueAndNothingIsLost) {
  auto [sid, id] = RegisteredApp();
  auto app = Open(sid, 1);  // never read
  // Large configurations fill the transport's window at once; then the queue of ten fills.
  const std::string big(256 * 1024, 'x');
  int sent = 0;
  std::string timedOut;
  while (sent < 60) {
    const std::string task = fmt::format("plt-big-{}", sent++);
    SendConfig(AppUidOf(id), task, big);
    ASSERT_TRUE(Eventually([&] { return platform_.StatusesOf(task).size() == 2; }));
    if (platform_.StatusesOf(task)[1] == "error") {
      timedOut = task;
      break;
    }
  }
  ASSERT_FALSE(timedOut.empty()) << "the queue never filled";
  EXPECT_EQ(platform_.ReportsOf(timedOut)[1].Error,
            fmt::format("Не удалось отправить конфигурацию в сессию {}: таймаут", sid));
  // Every request the stream took was either written to it or, never sent, parked again for the
  // application.
  app.Close();
  ASSERT_TRUE(Eventually(
      [&] { return logger_.lines->Has(fmt::format("TaskRequests: клиент {} отключился", sid)); }));
  const size_t written = logger_.lines->Count(fmt::format("Отправлено задание клиенту {}", sid));
  const size_t parked =
      logger_.lines->Count(fmt::format("не доставлено в сессию {} и снова отложено", sid));
  EXPECT_GE(parked, 1u);
  EXPECT_EQ(written + parked, size_t(sent - 1));
}

}  // namespace
}  // namespace zel::app_server::testing
