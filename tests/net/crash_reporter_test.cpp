/*
 * Runs error reporting end to end: a DSN switches the reporter on, a fault goes in through
 * SendToSentry or CaptureFault, and a local HTTPS server records what arrives. The reporter's
 * setting outlives a single test, so the tests that call Init finish with an empty DSN to leave
 * reporting off for the next one. SSL_CERT_FILE has to name the test authority before a report
 * goes to that server.
 */
#include "net/crash_reporter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace zel {
namespace {

// Filled by the server's handler and read by the test, both under mu. It is declared before the
// server, so it outlives the handler that refers to it.
struct Received {
  std::mutex mu;
  std::string path, auth, body, type;
};

TEST(CrashReporter, SendsAnEnvelopeToTheConfiguredEndpoint) {
  testing::TempDir dir;
  auto ca = testing::TestCA::Create(dir.Path());
  Received got;
  testing::HttpsServer server(ca, [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(got.mu);
    got.path = req.path;
    got.auth = req.get_header_value("X-Sentry-Auth");
    got.type = req.get_header_value("Content-Type");
    got.body = req.body;
    res.status = 200;
  });
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);

  ASSERT_TRUE(CrashReporter::Init(fmt::format("https://pubkey@127.0.0.1:{}/42", server.Port())));
  EXPECT_TRUE(CrashReporter::Enabled());
  testing::CapturedLogger logger;
  SendToSentry("boom in a task", /*fatal=*/false, logger.log);

  // Nothing waits here, so the report must have been delivered by the time SendToSentry returns.
  // The DSN's parts show up in it: project 42 in the path, the user part as sentry_key.
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.path, "/api/42/envelope/");
  EXPECT_NE(got.auth.find("sentry_key=pubkey"), std::string::npos);
  EXPECT_EQ(got.type, "application/x-sentry-envelope");
  EXPECT_NE(got.body.find("boom in a task"), std::string::npos);
  // The error line carries the fault and the stack; the key is never logged.
  EXPECT_TRUE(logger.lines->Has("boom in a task:"));
  EXPECT_FALSE(logger.lines->Has("pubkey"));
  EXPECT_FALSE(logger.lines->Has("Принудительное завершение сервиса"));
  ASSERT_TRUE(CrashReporter::Init(""));
  EXPECT_FALSE(CrashReporter::Enabled());
}

TEST(CrashReporter, BadEndpointsAreRefusedAndUnreachableOnesIgnored) {
  // In order: no scheme, a scheme that is not HTTP, no key, no project.
  for (auto dsn : {"not a dsn", "ftp://k@h/1", "https://host/1", "https://k@host/"})
    EXPECT_FALSE(CrashReporter::Init(dsn)) << dsn;
  // Nothing listens there: the capture gives up quietly.
  ASSERT_TRUE(CrashReporter::Init("http://k@127.0.0.1:1/7"));
  CrashReporter::CaptureFault("lost", "");
  ASSERT_TRUE(CrashReporter::Init(""));
}

TEST(CrashReporter, AKeyThatWouldAddHeadersIsRefused) {
  testing::TempDir dir;
  auto ca = testing::TestCA::Create(dir.Path());
  std::atomic<int> requests{0};
  testing::HttpsServer server(ca, [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 200;
  });
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  // The key would end the header line early and start one of its own.
  for (auto key : {"pub\r\nX-Injected", "pub\nX-Injected", "pub\x01"}) {
    auto st = CrashReporter::Init(fmt::format("https://{}@127.0.0.1:{}/42", key, server.Port()));
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().Text(), "invalid DSN: the public key holds control characters");
    EXPECT_FALSE(CrashReporter::Enabled());
    // With the reporter off this must send nothing; the counter below would show a request.
    CrashReporter::CaptureFault("boom", "");
  }
  EXPECT_EQ(requests.load(), 0);
  ASSERT_TRUE(CrashReporter::Init(""));
}

TEST(CrashReporter, FatalFaultEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, which must exit with code 1 by itself. The empty pattern
  // accepts whatever it prints.
  EXPECT_EXIT(
      {
        testing::CapturedLogger logger;
        RunGuarded(logger.log, /*fatal=*/true, [] { throw std::runtime_error("fatal fault"); });
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zel
