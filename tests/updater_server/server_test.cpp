/*
 * Calls a real updater server over gRPC and checks its statuses, replies and log lines. Small
 * helpers reduce a call to an Outcome, and a table of MethodCase rows compares it with the
 * expected one; the tests after the table cover logs, a silent store, long streams, stopping,
 * connection age and the listening port. The fixture supplies the bus, settings, store and stop
 * source. A stop source cannot be reset, so a test that has stopped its server does not start
 * another.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "updater_server/fixture.h"

namespace zel::updater_server::testing {
namespace {

using Stub = ua::UpdateService::Stub;
using google::protobuf::Empty;

// What a call came back with: its status and the reply in text form ("" on failure).
struct Outcome {
  // The defaults describe a successful call with an empty reply, so a row in the table names only
  // what differs.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message{};
  std::string reply{};
};

// Comparing the text form compares the whole message at once. Fields at their zero value are not
// printed, so a reply made of such fields also gives "".
Outcome Of(const grpc::Status& status, const google::protobuf::Message& reply) {
  return {status.error_code(), status.error_message(), status.ok() ? reply.ShortDebugString() : ""};
}
Outcome Of(const grpc::Status& status) { return {status.error_code(), status.error_message(), ""}; }

Outcome Info(Stub& stub) {
  // A gRPC client context serves one call, so each helper makes its own.
  auto c = Context();
  ua::SoftwareInfo reply;
  auto st = stub.GetAgentInfo(c.get(), Empty{}, &reply);
  return Of(st, reply);
}

Outcome Ota(Stub& stub) {
  auto c = Context();
  ua::OTAConnectionSettings reply;
  auto st = stub.GetOTAConnectionSettings(c.get(), Empty{}, &reply);
  return Of(st, reply);
}

// Sends the pings on one stream, then reads the echoes; the replies joined by " | ".
Outcome Pings(Stub& stub, const std::vector<ua::PingMessage>& pings) {
  auto c = Context();
  auto stream = stub.Ping(c.get());
  std::string replies;
  // Goes in step: one ping, then its echo, then the next ping. A failed Read means the server has
  // ended the stream, and Finish below tells why.
  for (const auto& p : pings) {
    EXPECT_TRUE(stream->Write(p));
    ua::PingMessage echo;
    if (!stream->Read(&echo)) break;
    // The separator depends on the text so far, not on the count: an empty echo in first place
    // leaves no trace.
    if (!replies.empty()) replies += " | ";
    replies += echo.ShortDebugString();
  }
  // Tells the server that no more pings come, so that its side can end; Finish would otherwise
  // wait for the deadline.
  stream->WritesDone();
  auto st = stream->Finish();
  // Unlike Of, this keeps the echoes already read even when the stream ended with an error.
  return {st.error_code(), st.error_message(), replies};
}

ua::PingMessage PingOf(uint64_t id, ua::PingDirection direction) {
  ua::PingMessage p;
  p.set_id(id);
  p.set_ping_direction(direction);
  return p;
}

// The shapes of call the contract has, each ended the way its kind ends.
template <class Reply, class Call>
Outcome ServerStream(Stub& stub, Call call) {
  // The method comes as a pointer to a member of Stub. Reply appears in no parameter, so the
  // caller must name it, while Call is deduced. The messages are read and dropped, since the final
  // status is what counts.
  auto c = Context();
  auto reader = (stub.*call)(c.get(), Empty{});
  Reply r;
  while (reader->Read(&r)) {
  }
  return Of(reader->Finish());
}

// Out is what the client sends and In what it receives, in the order of the stub's stream type;
// both must be named by the caller.
template <class Out, class In, class Call>
Outcome Bidi(Stub& stub, Call call) {
  auto c = Context();
  auto stream = (stub.*call)(c.get());
  // The result is not checked: a server that refuses the method may end the stream before the
  // message goes out, and Finish reports the status either way.
  stream->Write(Out{});
  stream->WritesDone();
  In r;
  while (stream->Read(&r)) {
  }
  return Of(stream->Finish());
}

template <class Out, class Call>
Outcome ClientStream(Stub& stub, Call call) {
  auto c = Context();
  // Must live until Finish, which is when gRPC fills it in.
  Empty reply;
  auto writer = (stub.*call)(c.get(), &reply);
  writer->Write(Out{});
  writer->WritesDone();
  return Of(writer->Finish());
}

struct MethodCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::vector<bus::Param> stored;  // parameters the state keeper holds before the call
  std::function<Outcome(Stub&)> call;
  Outcome want;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the bytes of the
// struct.
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

// The expected text is printed from the same message type as the reply, so field order and quoting
// agree without being spelled out here.
std::string OtaReply(std::string_view login, std::string_view password) {
  ua::OTAConnectionSettings s;
  s.set_address(std::string(kBroker));
  s.set_port(kBrokerPort);
  s.set_login(std::string(login));
  s.set_password(std::string(password));
  return s.ShortDebugString();
}

std::string InfoReply() {
  ua::SoftwareInfo i;
  i.set_name("zel-agent");
  // The server runs inside the test program, so the path it reports is the test's own executable
  // with links resolved.
  i.set_path(std::filesystem::canonical("/proc/self/exe").string());
  i.set_log_path("/var/log/zel/agent");
  i.set_version("0.2.2.0");
  return i.ShortDebugString();
}

Outcome Unimplemented(std::string_view method) {
  return {grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method), ""};
}

std::vector<MethodCase> MethodCases() {
  using P = bus::Param;
  // The refusal expected for a parameter that cannot be used as a login or password.
  const auto precondition = [](std::string_view key) {
    return Outcome{grpc::StatusCode::FAILED_PRECONDITION, fmt::format("параметр {} не найден", key),
                   ""};
  };
  // The OTA rows fix the order of the checks: with nothing stored the message names auid, and
  // token is named once auid is good. A number, an object or a boolean is refused with the same
  // message as a missing value, not converted to text.
  return {
      {"Info", {}, Info, {.reply = InfoReply()}},
      {"OtaBeforeRegistration", {}, Ota, precondition("auid")},
      {"OtaWithoutToken", {P{"auid", "A-1"}}, Ota, precondition("token")},
      {"OtaEmptyAuid", {P{"auid", ""}, P{"token", "T"}}, Ota, precondition("auid")},
      {"OtaNumericAuid", {P{"auid", 42}, P{"token", "T"}}, Ota, precondition("auid")},
      {"OtaObjectToken",
       {P{"auid", "A-1"}, P{"token", Json{{"t", 1}}}},
       Ota,
       precondition("token")},
      {"OtaBooleanToken", {P{"auid", "A-1"}, P{"token", true}}, Ota, precondition("token")},
      {"OtaAfterRegistration",
       {P{"auid", "A-1"}, P{"token", "eyJ.tok.en"}},
       Ota,
       {.reply = OtaReply("A-1", "eyJ.tok.en")}},
      {"PingEcho",
       {},
       [](Stub& s) {
         // The third ping has id 0, so its echo prints as nothing: the text grows from "id: 7" to
         // "id: 7 | id: 8" and ends with a bare separator.
         return Pings(s, {PingOf(7, ua::AGENT_TO_UPDATER), PingOf(8, ua::UPDATER_TO_AGENT),
                          PingOf(0, ua::AGENT_TO_UPDATER)});
       },
       // The direction is always UPDATER_TO_AGENT, the zero value, which the text form omits.
       {.reply = "id: 7 | id: 8 | "}},
      {"PingNothing", {}, [](Stub& s) { return Pings(s, {}); }, {}},
      {"SendUpdaterInfo",
       {},
       [](Stub& s) { return Bidi<ua::SoftwareInfo, Empty>(s, &Stub::SendUpdaterInfo); },
       Unimplemented("SendUpdaterInfo")},
      {"SubscribeToDownloadUpdateRequests",
       {},
       [](Stub& s) {
         return ServerStream<ua::DownloadUpdateRequest>(s,
                                                        &Stub::SubscribeToDownloadUpdateRequests);
       },
       Unimplemented("SubscribeToDownloadUpdateRequests")},
      {"SubscribeToStartUpdateRequests",
       {},
       [](Stub& s) {
         return ServerStream<ua::StartUpdateRequest>(s, &Stub::SubscribeToStartUpdateRequests);
       },
       Unimplemented("SubscribeToStartUpdateRequests")},
      {"SubscribeToUpdateStatusRequests",
       {},
       [](Stub& s) {
         // The client sends statuses and the server sends requests here, the reverse of what the
         // method's name suggests for a subscription.
         return Bidi<ua::UpdateStatus, ua::StatusUpdateRequest>(
             s, &Stub::SubscribeToUpdateStatusRequests);
       },
       Unimplemented("SubscribeToUpdateStatusRequests")},
      {"SubscribeToDeleteUpdateRequests",
       {},
       [](Stub& s) {
         return ServerStream<ua::DeleteUpdateRequest>(s, &Stub::SubscribeToDeleteUpdateRequests);
       },
       Unimplemented("SubscribeToDeleteUpdateRequests")},
      {"SubscribeToSettingsImportRequests",
       {},
       [](Stub& s) {
         return ServerStream<ua::UpdaterSettings>(s, &Stub::SubscribeToSettingsImportRequests);
       },
       Unimplemented("SubscribeToSettingsImportRequests")},
      {"SubscribeToSettingsExportRequests",
       {},
       [](Stub& s) {
         return Bidi<ua::UpdaterSettings, Empty>(s, &Stub::SubscribeToSettingsExportRequests);
       },
       Unimplemented("SubscribeToSettingsExportRequests")},
      {"SendUpdateProgress",
       {},
       [](Stub& s) { return ClientStream<ua::StdMessage>(s, &Stub::SendUpdateProgress); },
       Unimplemented("SendUpdateProgress")},
      {"SendUpdateErrors",
       {},
       [](Stub& s) { return ClientStream<ua::StdMessage>(s, &Stub::SendUpdateErrors); },
       Unimplemented("SendUpdateErrors")},
      {"SendError",
       {},
       [](Stub& s) {
         // A unary call has no stream to drain; its status comes back directly.
         auto c = Context();
         Empty reply;
         return Of(s.SendError(c.get(), ua::Error{}, &reply));
       },
       Unimplemented("SendError")},
      {"StopRequest",
       {},
       [](Stub& s) {
         auto c = Context();
         ua::Error reply;
         return Of(s.StopRequest(c.get(), Empty{}, &reply));
       },
       Unimplemented("StopRequest")},
  };
}

// Each row runs as a test of its own, with a new store, bus and server, so stored parameters do
// not leak between rows.
class MethodTest : public UpdaterServerTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MethodTest, AnswersAsTheContractSays) {
  const MethodCase& c = GetParam();
  for (const auto& p : c.stored) Store(p.Key, p.Value);
  StartServer();
  const Outcome got = c.call(*stub_);
  EXPECT_EQ(got.code, c.want.code) << got.message;
  EXPECT_EQ(got.message, c.want.message);
  EXPECT_EQ(got.reply, c.want.reply);
  // Every call leaves the server serving.
  EXPECT_EQ(Info(*stub_).code, grpc::StatusCode::OK);
}

// GoogleTest builds the rows while it registers the tests, before any fixture exists. That is why
// they hold plain values and receive the stub as an argument.
INSTANTIATE_TEST_SUITE_P(Methods, MethodTest, ::testing::ValuesIn(MethodCases()),
                         [](const auto& info) { return info.param.name; });

// ---- beyond the table: logs, failures of the store and of the machine, floods ----

TEST_F(UpdaterServerTest, InfoIsLoggedAndTheTokenIsNot) {
  Store("auid", "A-1");
  Store("token", "secret-token-value");
  StartServer();
  ASSERT_EQ(Info(*stub_).code, grpc::StatusCode::OK);
  // Must succeed: if the token had not been read and sent, its absence from the log would prove
  // nothing.
  ASSERT_EQ(Ota(*stub_).code, grpc::StatusCode::OK);
  EXPECT_TRUE(logger_.lines->Has("Запрос информации об Агенте ZEL..."));
  // Log lines are JSON, so quotes inside the message appear with a backslash before them.
  EXPECT_TRUE(logger_.lines->Has("Отправка информации об Агенте ZEL: name: \\\"zel-agent\\\""));
  EXPECT_TRUE(logger_.lines->Has("Получение настроек доступа к OTA..."));
  EXPECT_FALSE(logger_.lines->Has("secret-token-value"));
}

TEST_F(UpdaterServerTest, UnknownExecutablePathStillAnswersWithAnEmptyPath) {
  auto options = Options();
  // Stands in for the lookup of the program's path and makes it fail.
  options.executablePath = []() -> Result<std::string> { return Fail("readlink: no such file"); };
  StartServer(options);
  const Outcome got = Info(*stub_);
  ASSERT_EQ(got.code, grpc::StatusCode::OK);
  // The path is missing from the text because an empty string field is not printed.
  EXPECT_EQ(got.reply, R"(name: "zel-agent" log_path: "/var/log/zel/agent" version: "0.2.2.0")");
  EXPECT_TRUE(logger_.lines->Has("readlink: no such file"));
}

TEST_F(UpdaterServerTest, StoreThatDoesNotAnswerGivesUnknownWithTheErrorText) {
  auto options = Options();
  // Shortens the wait for a reply that will not come; the client's own deadline of 10 seconds
  // stays well beyond it.
  options.timings.call = 50ms;
  keeper_.reset();  // nobody answers the parameter requests now
  StartServer(options);
  const Outcome got = Ota(*stub_);
  // A silent store must be distinguishable from a missing parameter, which gives
  // FAILED_PRECONDITION.
  EXPECT_EQ(got.code, grpc::StatusCode::UNKNOWN);
  EXPECT_NE(got.message.find("app.app.param.response"), std::string::npos) << got.message;
  EXPECT_NE(got.message.find("context deadline exceeded"), std::string::npos) << got.message;
  // One line from the read, one from the call.
  EXPECT_EQ(logger_.lines->Count("Не удалось получить ответ от хранилища ключей"), 2u);
}

TEST_F(UpdaterServerTest, OtaReadsTheSettingsAnewOnEachCall) {
  Store("auid", "A-1");
  Store("token", "T1");
  StartServer();
  ASSERT_EQ(Ota(*stub_).reply, OtaReply("A-1", "T1"));
  // This is a copy, so the change takes effect only through UpdateSettings. The server is not
  // restarted: had it kept the first host or token, the second reply would still show them.
  auto settings = cnf_->GetSettings();
  settings.Zel.ZELMqqtHost = "tls://other.zel.test";
  cnf_->UpdateSettings(settings);
  Store("token", "T2");
  const Outcome got = Ota(*stub_);
  EXPECT_NE(got.reply.find(R"(address: "tls://other.zel.test")"), std::string::npos) << got.reply;
  EXPECT_NE(got.reply.find(R"(password: "T2")"), std::string::npos) << got.reply;
}

TEST_F(UpdaterServerTest, PingFloodOnOneStreamIsEchoedInOrder) {
  StartServer();
  constexpr uint64_t kPings = 5000;
  // The deadline covers the whole stream, all 5000 pings, hence more than the default 10 seconds.
  auto c = Context(60s);
  auto stream = stub_->Ping(c.get());
  // A reader of its own, so the flood is written without waiting for each echo.
  auto echoes = std::async(std::launch::async, [&] {
    // Counts up with each good echo, from 1 to 5001 after the last one, so a lost, repeated or
    // reordered echo makes the result false.
    uint64_t expected = 1;
    ua::PingMessage echo;
    while (stream->Read(&echo)) {
      if (echo.id() != expected || echo.ping_direction() != ua::UPDATER_TO_AGENT) return false;
      ++expected;
    }
    return expected == kPings + 1;
  });
  // gRPC allows one reader and one writer on a stream at the same time. If a write fails, the test
  // returns from here; echoes was declared after stream, so its destructor waits for the reader
  // before the stream goes away.
  for (uint64_t id = 1; id <= kPings; ++id)
    ASSERT_TRUE(stream->Write(PingOf(id, ua::AGENT_TO_UPDATER)));
  // Ends the reader's loop in turn: the server finishes its side, and Read returns false. The
  // reader must be done before Finish is called.
  stream->WritesDone();
  EXPECT_TRUE(echoes.get());
  EXPECT_TRUE(stream->Finish().ok());
  // One line for 5000 pings: the log grows with streams, not with messages.
  EXPECT_EQ(logger_.lines->Count("Ping stream started"), 1u);
}

// Ping streams hold no thread: many more of them than the unary calls' threads stay open and
// answered, and the unary calls are still served meanwhile.
TEST_F(UpdaterServerTest, OpenPingStreamsLeaveTheCallsTheirThreads) {
  auto options = Options();
  // Far below the 48 streams opened next, so a stream that occupied a call's thread would show up.
  options.maxCalls = 2;
  StartServer(options);
  struct Open {
    // Declared before the stream so that it is destroyed after it; the stream uses its context to
    // the end.
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReaderWriter<ua::PingMessage, ua::PingMessage>> stream;
  };
  std::vector<Open> open(48);
  // One connection holds at most 8 calls and streams at once: 7 streams each, and room for a call.
  std::vector<std::unique_ptr<ua::UpdateService::Stub>> stubs;
  int id = 0;
  for (auto& o : open) {
    // True at 0, 7, 14 and so on up to 42, which makes seven connections: six with 7 streams and
    // the last with 6.
    if (id % 7 == 0) {
      grpc::ChannelArguments args;
      // Without this, channels with the same address and arguments share one connection, and the
      // streams would run into its limit.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      stubs.push_back(ua::UpdateService::NewStub(grpc::CreateCustomChannel(
          fmt::format("127.0.0.1:{}", server_->Port()), grpc::InsecureChannelCredentials(), args)));
    }
    o.context = Context(30s);
    o.stream = stubs.back()->Ping(o.context.get());
    ua::PingMessage echo;
    // Reading the echo proves that the stream is being served, not merely queued at the client.
    ASSERT_TRUE(o.stream->Write(PingOf(++id, ua::UPDATER_TO_AGENT)) && o.stream->Read(&echo));
    EXPECT_EQ(echo.id(), id);
  }
  // Asked while all 48 streams are still open.
  EXPECT_EQ(Info(*stub_).code, grpc::StatusCode::OK);
  for (auto& o : open) {
    o.stream->WritesDone();
    EXPECT_TRUE(o.stream->Finish().ok());
  }
}

// A stop must cancel running streams itself, even though their clients have not finished.
TEST_F(UpdaterServerTest, StopEndsOpenPingStreamsAtOnce) {
  auto options = Options();
  // Far longer than the bounded wait of StopServer: the streams must be ended, not waited out.
  options.timings.stopGrace = 10min;
  StartServer(options);
  // Longer than the test should take, so the final status comes from the server's stop and not
  // from the client's deadline.
  auto c = Context(60s);
  auto stream = stub_->Ping(c.get());
  ua::PingMessage echo;
  // The round trip makes sure the stream is running in the server before the stop arrives.
  ASSERT_TRUE(stream->Write(PingOf(1, ua::UPDATER_TO_AGENT)) && stream->Read(&echo));
  StopServer();
  EXPECT_FALSE(stream->Read(&echo));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(logger_.lines->Has(
      "Получен сигнал завершения, останавливаем gRPC-сервер сервиса обновлений..."));
  EXPECT_TRUE(logger_.lines->Has("gRPC-сервер сервиса обновлений остановлен"));
}

// A connection that reaches its age limit makes the server turn new calls away to another
// connection; a stream already running on it must not be cut.
TEST_F(UpdaterServerTest, AgedConnectionKeepsItsRunningPingStream) {
  auto options = Options();
  options.keepAlive.maxConnectionAge = 1s;
  StartServer(options);
  // A connection of the stream's own, so that its age is the stream's.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(Address(), grpc::InsecureChannelCredentials(), args);
  auto stub = ua::UpdateService::NewStub(channel);
  // The stream must be running before the connection ages; on a loaded machine the first
  // connection may age before then, and a stream opened as the server asks the client to move is
  // refused. Then the next connection is tried.
  std::unique_ptr<grpc::ClientContext> c;
  std::unique_ptr<grpc::ClientReaderWriter<ua::PingMessage, ua::PingMessage>> stream;
  uint64_t id = 0;
  for (int attempt = 0; attempt < 10 && !stream; ++attempt) {
    // Replacing the context is allowed because a failed stream was reset in the round before, so
    // nothing refers to the old one.
    c = Context(60s);
    stream = stub->Ping(c.get());
    ua::PingMessage echo;
    if (!stream->Write(PingOf(++id, ua::UPDATER_TO_AGENT)) || !stream->Read(&echo)) {
      // Cancelling first lets Finish return at once instead of waiting for the server. The id is
      // not reset, so the stream that succeeds may start at 2 or later.
      c->TryCancel();
      stream->Finish();
      stream.reset();
    }
  }
  ASSERT_TRUE(stream) << "no stream ran on a young connection";
  // Pings until the server has asked the client to move (the channel leaves READY), and a few
  // more after that: the stream already running goes on (the grace is the library's unlimited
  // default).
  const auto until = std::chrono::steady_clock::now() + 60s;
  int after = 0;
  while (after < 5 && std::chrono::steady_clock::now() < until) {
    // Passing false only looks at the state; true would ask an idle channel to connect again. If
    // the state changes before ping 300, pings 300 to 304 are the five that count.
    if (channel->GetState(false) != GRPC_CHANNEL_READY) ++after;
    ++id;
    ua::PingMessage echo;
    ASSERT_TRUE(stream->Write(PingOf(id, ua::UPDATER_TO_AGENT))) << "ping " << id;
    ASSERT_TRUE(stream->Read(&echo)) << "ping " << id;
    ASSERT_EQ(echo.id(), id);
  }
  // Tells a real pass from a loop that merely ran out of its 60 seconds.
  EXPECT_EQ(after, 5) << "the connection never aged";
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  // New calls go over a new connection.
  EXPECT_TRUE(Eventually(
      [&] { return Info(*ua::UpdateService::NewStub(channel)).code == grpc::StatusCode::OK; }));
}

TEST_F(UpdaterServerTest, StartAndStopLines) {
  StartServer();
  // StartServer waits for the port alone, so the log line may still be on its way.
  EXPECT_TRUE(Eventually([&] {
    return logger_.lines->Has(
        fmt::format("gRPC-сервер сервиса обновлений запущен на порту {}", server_->Port()));
  }));
  // TearDown stops again; that does nothing more, as the stop is already requested and the thread
  // joined.
  StopServer();
  EXPECT_TRUE(
      logger_.lines->Has("gRPC-сервер сервиса обновлений перестал обслуживать новые соединения"));
  // The port reads 0 whenever the server is not listening, so an address has to be taken before
  // the stop.
  EXPECT_EQ(server_->Port(), 0);
}

TEST_F(UpdaterServerTest, ServesOnIpv6Loopback) {
  if (!PortTaken("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  auto options = Options();
  options.host = "::1";
  server_ = NewServer(stop_.get_token(), eb_, *cnf_, logger_.log, options);
  serving_ = std::jthread([this] {
    server_->Start();
    returned_ = true;
  });
  ASSERT_TRUE(Eventually([&] { return server_->Port() > 0; }));
  auto stub = ua::UpdateService::NewStub(grpc::CreateChannel(ListenAddress("::1", server_->Port()),
                                                             grpc::InsecureChannelCredentials()));
  EXPECT_EQ(Info(*stub).code, grpc::StatusCode::OK);
}

// ---- the listening port ----

// A listening socket on 127.0.0.1 that holds a free port, as another program would.
class PortHolder {
 public:
  PortHolder() {
    // Close-on-exec keeps a child program from inheriting the socket and holding the port after
    // Release. The address below leaves the port at 0, so the system picks a free one.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot hold a port");
    // Asks which port the system picked; it comes back in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  // May be called twice, by the test and then by the destructor: the -1 keeps the second call from
  // closing a descriptor that has since been given to something else.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Still answers after Release, so a test can check that the server took this very port.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(UpdaterServerTest, BusyPortIsRetriedUntilItIsFree) {
  PortHolder holder;
  auto options = Options();
  options.port = holder.Port();
  // StartServer would fail here, since it expects a port soon, while this server is meant to keep
  // trying.
  server_ = NewServer(stop_.get_token(), eb_, *cnf_, logger_.log, options);
  serving_ = std::jthread([this] {
    server_->Start();
    returned_ = true;
  });
  const std::string address = ListenAddress("127.0.0.1", holder.Port());
  // Waiting for the second attempt shows that the server tries again after a failure; by then the
  // line of the first attempt must be there too. The 20ms come from the fixture's retryDelay.
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Has(fmt::format("Порт {} занят. Попытка 2 через 20ms...", address));
  }));
  EXPECT_TRUE(logger_.lines->Has(fmt::format("Порт {} занят. Попытка 1 через 20ms...", address)));
  EXPECT_EQ(server_->Port(), 0);
  holder.Release();
  ASSERT_TRUE(Eventually([&] { return server_->Port() == holder.Port(); }));
  auto stub =
      ua::UpdateService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  EXPECT_EQ(Info(*stub).code, grpc::StatusCode::OK);
  // A busy port is a reason to wait and must not be reported as a failed setup.
  EXPECT_FALSE(logger_.lines->Has("Ошибка настройки grpc-сервера"));
}

TEST_F(UpdaterServerTest, BusyPortWithTheProductionDelaysEndsAtTheStop) {
  PortHolder holder;
  ::unsetenv("ZELA_LISTEN_HOST");
  auto settings = cnf_->GetSettings();
  // RunUpdaterServer takes no options, so the port reaches it through the settings, and the retry
  // delays are its own.
  settings.ZELUPort = holder.Port();
  cnf_->UpdateSettings(settings);
  WaitGroup group;
  // Lets the test wait for the return with a limit, which a plain join could not do.
  std::atomic<bool> done{false};
  std::jthread component([&] {
    RunUpdaterServer(stop_.get_token(), eb_, *cnf_, logger_.log, group);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] {
    return logger_.lines->Has(fmt::format("Порт {} занят. Попытка 1 через 18.639596365s...",
                                          ListenAddress("127.0.0.1", holder.Port())));
  }));
  // Given while the first delay of 18.6 seconds is running, so the wait itself has to react to the
  // stop.
  stop_.request_stop();
  EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the retry outlived the stop";
  // With a limit of zero this succeeds only if the component has already left the group.
  EXPECT_TRUE(group.WaitFor(0s));
  EXPECT_TRUE(logger_.lines->Has(
      "Группа ожидания: добавляем запущенный сервер взаимодействия с приложением обновления"));
  EXPECT_TRUE(logger_.lines->Has(
      "Группа ожидания: освобождаем от сервера взаимодействия с приложением обновления"));
  EXPECT_FALSE(logger_.lines->Has("gRPC-сервер сервиса обновлений запущен"));
}

TEST_F(UpdaterServerTest, OtherListenFailureLeavesTheServerDownWithoutEndingTheProcess) {
  auto settings = cnf_->GetSettings();
  // Above 65535, the highest port, so trying again could not help: the error is logged and the
  // call returns. It runs on the test's own thread, so a retry loop would hang the test.
  settings.ZELUPort = 70000;
  cnf_->UpdateSettings(settings);
  WaitGroup group;
  // Returns by itself, before any stop: the server stays down, the process goes on.
  RunUpdaterServer(stop_.get_token(), eb_, *cnf_, logger_.log, group);
  EXPECT_TRUE(group.WaitFor(0s));
  // The lines are fetched to check text and level on the same line; two separate searches could
  // match different lines.
  const auto lines = logger_.lines->Lines();
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Ошибка настройки grpc-сервера: недопустимый порт 70000") != std::string::npos;
  });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find(R"("level":"error")"), std::string::npos) << *line;
}

// The environment belongs to the whole process, so the variable is cleared at both ends and later
// tests see the default host.
TEST_F(UpdaterServerTest, ListeningHostComesFromTheEnvironment) {
  ::unsetenv("ZELA_LISTEN_HOST");
  EXPECT_EQ(ListenHost(), "127.0.0.1");
  ::setenv("ZELA_LISTEN_HOST", "", 1);
  EXPECT_EQ(ListenHost(), "127.0.0.1");
  ::setenv("ZELA_LISTEN_HOST", "::1", 1);
  EXPECT_EQ(ListenHost(), "::1");
  ::unsetenv("ZELA_LISTEN_HOST");
  // An IPv6 host needs brackets to set its colons apart from the one before the port. A host that
  // already has them is not wrapped twice, and an IPv4 address stays as it is.
  EXPECT_EQ(ListenAddress("::1", 5051), "[::1]:5051");
  EXPECT_EQ(ListenAddress("[::1]", 5051), "[::1]:5051");
  EXPECT_EQ(ListenAddress("127.0.0.1", 5051), "127.0.0.1:5051");
}

}  // namespace
}  // namespace zel::updater_server::testing
