/*
 * Drives the authorization client against a local HTTPS server and pins down what a caller and the
 * log get for each kind of answer. The fixture makes one test certificate authority for the whole
 * suite and publishes it through SSL_CERT_FILE, which has to happen before a client connects. A
 * table of canned status and body pairs covers the error texts of three operations, each reduced
 * to a string by one helper. Separate tests then look at the exact request sent, a refused
 * connection, a cancelled call and a certificate from a foreign authority.
 */
#include "platform/auth/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "foundation/retry.h"
#include "support/capture_log.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace zel::platform::auth {
namespace {

using namespace std::chrono_literals;
using zel::testing::CapturedLogger;
using zel::testing::HttpsServer;
using zel::testing::TestCA;

// Both bounds of the retry wait shrink to 1 ms, so cases in which the client repeats a request do
// not slow the suite; the remaining timings keep their defaults.
rest::Timings Fast() {
  rest::Timings t;
  t.retryWaitMin = 1ms;
  t.retryWaitMax = 1ms;
  return t;
}

// The certificate authority is shared by the suite, while the logger is a plain member and
// therefore new for each test, because gtest builds a fixture object per test.
class AuthClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the authority is created inside it, and the variable is set
    // last because it needs the finished caFile path.
    dir_ = new zel::testing::TempDir("zel-auth");
    ca_ = new TestCA(TestCA::Create(dir_->Path()));
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    // Freed in the reverse order of creation, so the authority is gone before the folder it was
    // created in.
    delete ca_;
    delete dir_;
  }
  // Clients made here write to log_, so a test that must tell the output of several clients apart
  // builds its own logger and client instead.
  std::unique_ptr<Client> MakeClient(const std::string& base) {
    return std::make_unique<Client>(rest::NewRestClient(log_.log, Fast()), base, log_.log);
  }

  CapturedLogger log_;
  // Raw static pointers, since both objects live from SetUpTestSuite to TearDownTestSuite and not
  // for the life of one fixture object.
  static zel::testing::TempDir* dir_;
  static TestCA* ca_;
};
zel::testing::TempDir* AuthClientTest::dir_ = nullptr;
TestCA* AuthClientTest::ca_ = nullptr;

// Picks the client call in RunOp, which lets table rows name an operation as plain data.
enum class Op { kRegister, kRefresh, kTimeout };

// Runs one operation and reduces its outcome to an error text (empty on success).
std::string RunOp(Client& c, Op op) {
  // The empty first argument of each call is a default stop token, which can never be triggered,
  // so these calls end by an answer or an error and not by cancellation.
  switch (op) {
    case Op::kRegister: {
      auto r = c.GetNewCreds({}, CredsNewRequest{"temp_1", "s3cr3t", "0.2.2.0", "sess"});
      return r ? "" : r.error().Text();
    }
    case Op::kRefresh: {
      auto r = c.GetUpdateCreds({}, CredsUpdateRequest{"auid-1", "s3cr3t", "sess"});
      return r ? "" : r.error().Text();
    }
    case Op::kTimeout: {
      auto r = c.GetTimeout({}, "auid-1");
      return r ? "" : r.error().Text();
    }
  }
  // Reached only with a value outside the enumerators; "?" matches no expected text, so such a row
  // would fail visibly.
  return "?";
}

struct AnswerCase {
  std::string name;
  Op op;
  int status;
  std::string body;
  std::string error;                 // whole text, or its beginning when it ends in "…"
  // The default initializers let a row leave out the log checks, as Register500Retried does.
  std::vector<std::string> logged = {};  // texts that must appear in the log
  std::vector<std::string> absent = {};  // texts that must not
};

// Cut off inside the library's message, so the rows do not depend on the parse position or the
// wording that follows. It must stay above the table, which uses it during initialization in order
// of definition.
const std::string kNotJson = "ошибка при десериализации данных: [json.exception.parse_error";

// Rows without "…" compare the whole error text. Register422 puts "100%s {}" into the server's
// description to show that neither printf nor fmt placeholders in it are interpreted on the way to
// the error text.
const AnswerCase kAnswerCases[] = {
    {"RegisterOk", Op::kRegister, 200, R"({"auid":"A"})", "",
     {"POST запрос выполнен успешно. Статус: 200", "Регистрация успешна."}},
    {"Register422", Op::kRegister, 422, R"({"error_code":7,"error_description":"плохой секрет 100%s {}"})",
     "ошибка регистрации. Подробно: плохой секрет 100%s {}",
     {"POST запрос выполнен успешно. Статус: 422"}, {"Регистрация успешна."}},
    {"Register422NotJson", Op::kRegister, 422, "<html>", kNotJson + "…",
     {"Ошибка регистрации. Не удалось выполнить десериализацию данных: [json.exception"}},
    {"RegisterNotJson", Op::kRegister, 200, "not json", kNotJson + "…",
     {"Ошибка регистрации. Не удалось выполнить десериализацию данных: "}},
    {"RegisterWrongShape", Op::kRegister, 200, R"({"connection_ttl":"600"})",
     "ошибка при десериализации данных: cannot unmarshal string into field "
     "CredsNewResponse.connection_ttl of type int64"},
    {"RegisterArray", Op::kRegister, 200, "[1,2]", "ошибка при десериализации данных: …"},
    {"Register401", Op::kRegister, 401, "", "ошибка регистрации. Неожиданный ответ от сервера",
     {"POST запрос выполнен успешно. Статус: 401"}},
    {"Register500Retried", Op::kRegister, 500, "oops",
     "ошибка регистрации. Неожиданный ответ от сервера"},
    {"RefreshOk", Op::kRefresh, 200, R"({"token":"t"})", "", {"Обновление успешно."}},
    {"Refresh401", Op::kRefresh, 401, "", "неожиданная ошибка от сервера.",
     {R"("level":"warn")", "неожиданная ошибка от сервера."}},
    {"Refresh422", Op::kRefresh, 422, R"({"error_description":"нет такого агента"})",
     "ошибка обновлени токена. Подробно: нет такого агента",
     {"ошибка обновлени токена. Подробно: нет такого агента"}},
    {"RefreshNotJson", Op::kRefresh, 200, "{", "ошибка при сериализации данных: …",
     {"Ошибка обновлени токена. Не удалось выполнить сериализацию данных: "}},
    {"Refresh422NotJson", Op::kRefresh, 422, "{", kNotJson + "…",
     {"Ошибка обновлени токена. Не удалось выполнить десериализацию данных: "}},
    {"TimeoutOk", Op::kTimeout, 200, R"({"connection_ttl":1})", "",
     {"POST /getTimeout выполнен. Статус: 200"}},
    {"TimeoutNotJson", Op::kTimeout, 200, "connection_ttl=1", kNotJson + "…",
     {"Ошибка десериализации ответа таймаутов: "}},
    {"Timeout422", Op::kTimeout, 422, R"({"error_description":"x"})",
     "ошибка получения таймаутов. Подробно: x"},
    {"Timeout422NotJson", Op::kTimeout, 422, "", kNotJson + "…",
     {"Ошибка десериализации ответа об ошибке таймаутов: "}},
    {"Timeout404", Op::kTimeout, 404, "", "ошибка получения таймаутов. Неожиданный ответ от сервера",
     {"POST /getTimeout выполнен. Статус: 404"}},
    {"Timeout301NoLocation", Op::kTimeout, 301, "",
     "ошибка получения таймаутов. Неожиданный ответ от сервера"},
};

TEST_F(AuthClientTest, EveryAnswerEndsInItsText) {
  for (const auto& c : kAnswerCases) {
    // Logger, server and client are new for each row, so a log text left by one row cannot satisfy
    // or break the checks of another.
    CapturedLogger log;
    HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    Client client(rest::NewRestClient(log.log, Fast()), server.BaseUrl(), log.log);
    const std::string err = RunOp(client, c.op);
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is computed instead of cutting one
      // character; what remains is compared as a prefix.
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(err.starts_with(prefix)) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
    // EXPECT and not ASSERT, so one failing row does not hide the results of the rows after it;
    // the row's name is printed to find it.
    for (const auto& text : c.logged) EXPECT_TRUE(log.lines->Has(text)) << c.name << ": " << text;
    for (const auto& text : c.absent) EXPECT_FALSE(log.lines->Has(text)) << c.name << ": " << text;
  }
}

TEST_F(AuthClientTest, RegistrationSendsItsRecordAndReadsEveryField) {
  // The handler runs on a server thread while the test waits in the call, hence the lock around
  // the captured strings.
  std::mutex mu;
  std::string path, body, contentType, authorization;
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    path = req.path;
    body = req.body;
    contentType = req.get_header_value("Content-Type");
    authorization = req.get_header_value("Authorization");
    // "extra" is no field of the record: its presence must not make decoding fail.
    res.set_content(R"({"auid":"perm-1","token":"tok","connection_ttl":600,"mqtt_url":"mqtts://b:8883",)"
                    R"("next_connection":3000,"next_timeout_update":3600,"extra":true})",
                    "application/json");
  });
  // The base URL has a path of its own, which shows that the endpoint is appended to it and does
  // not replace it: "/base" gives "/base/api/v1/registration".
  auto client = MakeClient(server.BaseUrl() + "/base");
  auto r = client->GetNewCreds({}, CredsNewRequest{"temp_1", "s3cr3t", "0.2.2.0", "sess-9"});
  // Has to be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AUID, "perm-1");
  EXPECT_EQ(r->Token, "tok");
  EXPECT_EQ(r->ConnectionTTL, 600);
  EXPECT_EQ(r->MqttURL, "mqtts://b:8883");
  EXPECT_EQ(r->NextConnection, 3000);
  EXPECT_EQ(r->NextTimeoutUpdate, 3600);

  EXPECT_EQ(path, "/base/api/v1/registration");
  // Compared as text, so the order of the fields and their names are fixed along with the values.
  EXPECT_EQ(body,
            R"({"auid":"temp_1","secret":"s3cr3t","version":"0.2.2.0","agent_session_id":"sess-9"})");
  EXPECT_EQ(contentType, "application/json; charset=utf-8");
  // httplib returns an empty string for a header that is absent, so this expects no credentials in
  // the headers.
  EXPECT_EQ(authorization, "");
  // The secret and the identifiers never reach the log.
  EXPECT_TRUE(log_.lines->Has("Регистрация агента: CredsNewRequest{AUID: *****, Secret: *****, "
                              "Version: 0.2.2.0, AgentSessionID: sess-9}"));
  EXPECT_FALSE(log_.lines->Has("s3cr3t"));
}

// A 200 answer with no fields at all counts as success: missing strings read as empty and missing
// numbers as 0.
TEST_F(AuthClientTest, EmptyAnswerSucceedsWithEmptyFields) {
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  auto client = MakeClient(server.BaseUrl());
  auto r = client->GetNewCreds({}, CredsNewRequest{});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AUID, "");
  EXPECT_EQ(r->ConnectionTTL, 0);
}

TEST_F(AuthClientTest, RefreshAndTimeoutUseTheirPathsAndRecords) {
  std::mutex mu;
  std::vector<std::string> seen;
  HttpsServer server(*ca_, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Path and body are joined into one entry per request, so a single comparison later covers
    // both, and the order of entries is the order of the calls.
    seen.push_back(req.path + " " + req.body);
    res.set_content(R"({"token":"t2","connection_ttl":5,"mqtt_url":"u","next_connection":6,)"
                    R"("next_timeout_update":7})",
                    "application/json");
  });
  auto client = MakeClient(server.BaseUrl());
  auto upd = client->GetUpdateCreds({}, CredsUpdateRequest{"a1", "sec", "s1"});
  ASSERT_TRUE(upd) << upd.error().Text();
  EXPECT_EQ(upd->Token, "t2");
  EXPECT_EQ(upd->NextTimeoutUpdate, 7);
  auto tmo = client->GetTimeout({}, "a1");
  ASSERT_TRUE(tmo) << tmo.error().Text();
  EXPECT_EQ(tmo->ConnectionTTL, 5);
  EXPECT_EQ(tmo->MqttURL, "u");
  EXPECT_EQ(tmo->NextConnection, 6);
  // Exactly two entries for two calls also shows that neither request was repeated; the ASSERT
  // protects the indexing below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(/api/v1/refreshToken {"auid":"a1","secret":"sec","agent_session_id":"s1"})");
  EXPECT_EQ(seen[1], R"(/api/v1/getTimeout {"auid":"a1"})");
  EXPECT_TRUE(log_.lines->Has("Обновление токена агента: CredsUpdateRequest{AUID: *****, Secret: *****"));
  EXPECT_TRUE(log_.lines->Has("Запрос таймаутов: TimeoutRequest{AUID: *****}"));
}

// Nothing listens on the chosen port, so each operation must return an error text and log at error
// level, with a log line of its own for the timeout request.
TEST_F(AuthClientTest, UnreachableServerIsARequestError) {
  const std::string base = "https://127.0.0.1:" + std::to_string(zel::testing::RefusingPort());
  struct Case {
    Op op;
    std::string logged;
  };
  const Case cases[] = {{Op::kRegister, "Ошибка POST запроса: "},
                        {Op::kRefresh, "Ошибка POST запроса: "},
                        {Op::kTimeout, "Ошибка POST запроса таймаутов: "}};
  for (const auto& c : cases) {
    CapturedLogger log;
    Client client(rest::NewRestClient(log.log, Fast()), base, log.log);
    const std::string err = RunOp(client, c.op);
    // The error quotes the full URL; the comparison stops after the base, since the path differs
    // between operations.
    EXPECT_TRUE(err.starts_with("ошибка выполнения запроса: POST \"" + base)) << err;
    EXPECT_NE(err.find("connection refused"), std::string::npos) << err;
    EXPECT_TRUE(log.lines->Has(c.logged)) << c.logged;
    EXPECT_TRUE(log.lines->Has(R"("level":"error")"));
  }
}

TEST_F(AuthClientTest, SlowServerEndsWithTheStopSignal) {
  std::atomic<bool> arrived{false};
  HttpsServer server(*ca_, [&](const httplib::Request&, httplib::Response&) {
    arrived = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so only the server's stop token ends this wait; without
    // it the handler would keep the server from shutting down.
    cv.wait(lock, server.Stopping(), [] { return false; });
  });
  auto client = MakeClient(server.BaseUrl());
  std::stop_source stop;
  // The stop is requested once the request has reached the handler, so the test cancels a call in
  // flight and not one that has yet to start.
  std::jthread canceller([&] {
    if (zel::testing::Eventually([&] { return arrived.load(); })) stop.request_stop();
  });
  auto r = client->GetTimeout(stop.get_token(), "a1");
  ASSERT_FALSE(r);
  // Callers can recognise a cancellation by the error's identity as well as by its text, so both
  // are checked.
  EXPECT_TRUE(r.error().Is(ErrStopped()));
  EXPECT_EQ(r.error().Text(), "ошибка выполнения запроса: context canceled");
}

TEST_F(AuthClientTest, UntrustedServerIsARequestError) {
  zel::testing::TempDir other("zel-auth-other");
  // The server's certificate comes from a second authority in its own folder, while SSL_CERT_FILE
  // still names the suite's one.
  auto otherCa = TestCA::Create(other.Path());
  HttpsServer server(otherCa, [&](const httplib::Request&, httplib::Response&) {});
  auto client = MakeClient(server.BaseUrl());
  auto r = client->GetNewCreds({}, CredsNewRequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ошибка выполнения запроса: ")) << r.error().Text();
  // Verification fails during the TLS handshake, before a request with the credentials could be
  // sent.
  EXPECT_EQ(server.Requests(), 0);
}

}  // namespace
}  // namespace zel::platform::auth
