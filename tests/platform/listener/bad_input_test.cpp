// Whatever arrives on an inbound topic: a log line, nothing stored or sent, and the next valid
// request is handled.
#include <gtest/gtest.h>

#include "fixture.h"

namespace zel::platform::listener::testing {
namespace {

// The text is well-formed JSON with a plain task name, so for an export the depth is the only
// thing wrong: Deep(70) nests 70 arrays inside the outer object, 71 levels in all.
std::string Deep(int levels) {
  return R"({"task":"deep","params":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The ids run from h0 to h19999 and belong to no request, so the case for this list expects the
// line about an answer nobody waits for. At about 35 bytes an entry the payload comes to some
// 700,000 bytes, under the mebibyte that the last case exceeds, so it still reaches the parser.
std::string HugeResultList() {
  Json list = Json::array();
  for (int i = 0; i < 20000; ++i)
    list.push_back({{"temporary_id", "h" + std::to_string(i)}, {"id", "P"}});
  return Json{{"result", list}}.dump();
}

// Rows in Cases() fill these fields by position, so a field inserted in the middle shifts the
// values of every row.
struct BadCase {
  std::string name;
  std::string topic;  // after external/agent:A1/
  std::string payload;
  std::string line;  // a line the listener logs for it; empty: none in particular
};

const std::string kImport = "svc:plt.config/config_import";
const std::string kTemplate = "svc:plt.config/config_template_export";
const std::string kUpdate = "svc:plt.update/v1/push_update";
// Export and import cases share this line. It stops at the colon, which leaves the parser's own
// detail out of the expectation.
const std::string kTaskError = "Ошибка десериализации: ";
const std::string kTemplateError = "Ошибка десериализации для ****/config_template_export: ";
const std::string kUpdateError = "Ошибка десериализации для ****/push_update: ";
// Logged when the payload parses but holds no operation: {"params":{"appuid":"a"}} ends here,
// while {"params":{"operation_id":7}} has a value of the wrong type and already fails with
// kUpdateError.
const std::string kUpdateInvalid = "Неверные данные обновления от сервера";
const std::string kRegParse =
    "Ошибка парсинга ответа в топкие app.cloudReg.registerRetry.request: ";
const std::string kVerParse = "Ошибка парсинга ответа в топкие app.cloud.verifyRetry.request: ";
// Also expected for a disconnection answer whose external_id has the wrong type. A disconnection
// answer that is not JSON at all is instead reported as one that nobody waits for.
const std::string kNoticeParse = "Ошибка при парсинге ответа на уведомление";

std::vector<BadCase> Cases() {
  const std::string longId(300, 'x');
  return {
      {"export not JSON", kInExport, "not json", kTaskError},
      {"export array", kInExport, "[1,2]", kTaskError},
      {"export null", kInExport, "null", kTaskError},
      {"export empty", kInExport, "", kTaskError},
      {"export wrong type", kInExport, R"({"task":5,"appuid":"x"})", kTaskError},
      {"export nulls", kInExport, R"({"type":null,"task":null,"appuid":null})", kTaskError},
      {"export unknown keys only", kInExport, R"({"x":{"y":1}})", kTaskError},
      {"export too deep", kInExport, Deep(70), kTaskError},
      {"export overlong id", kInExport, R"({"task":")" + longId + R"("})", kTaskError},
      {"export control character", kInExport, R"({"task":"a\u0001b"})", kTaskError},
      {"import not JSON", kImport, "{", kTaskError},
      {"import overlong appuid", kImport, R"({"task":"i","appuid":")" + longId + R"("})",
       kTaskError},
      {"template not JSON", kTemplate, "\xff\xfe", kTemplateError},
      {"template wrong type", kTemplate, R"({"task":["t"]})", kTemplateError},
      {"update not JSON", kUpdate, "not json", kUpdateError},
      {"update params null", kUpdate, R"({"params":null})", kUpdateInvalid},
      {"update params absent", kUpdate, R"({"external_id":"e"})", kUpdateInvalid},
      {"update without operation", kUpdate, R"({"params":{"appuid":"a"}})", kUpdateInvalid},
      {"update operation wrong type", kUpdate, R"({"params":{"operation_id":7}})", kUpdateError},
      {"update operation overlong", kUpdate, R"({"params":{"operation_id":")" + longId + R"("}})",
       kUpdateError},
      {"registration not JSON", kInRegister, "not json", kRegParse},
      {"registration result not a list", kInRegister, R"({"result":"x"})", kRegParse},
      {"registration overlong id", kInRegister,
       R"({"result":[{"temporary_id":")" + longId + R"("}]})", kRegParse},
      {"registration too deep", kInRegister, Deep(70), kRegParse},
      {"registration empty result", kInRegister, R"({"result":[]})",
       "Обработано сообщение для ****/register_app"},
      {"registration nobody asked for", kInRegister,
       R"({"result":[{"temporary_id":"nobody","id":"P"}]})",
       "Ответ в cloudReg.app.register.response для nobody никто не ожидает"},
      {"registration replay about the agent", kInRegister,
       R"({"result":[{"temporary_id":"APP-1","id":"P"}]})", "без ожидающего запроса"},
      {"registration huge result list", kInRegister, HugeResultList(),
       "Ответ в cloudReg.app.register.response для h0 никто не ожидает"},
      {"registration top-level error", kInRegister, R"({"error":"сбой"})",
       "Общая ошибка регистрации приложения: сбой"},
      {"verification not JSON", kInVerify, "[", kVerParse},
      {"verification wrong type", kInVerify, R"({"result":[{"application":1}]})", kVerParse},
      {"verification result null", kInVerify, R"({"result":null})",
       "Верификация приложения на сервере не вернула результат"},
      {"verification nobody asked for", kInVerify, R"({"result":[{"application":"nobody"}]})",
       "Ответ в cloud.app.verify.response для nobody никто не ожидает"},
      {"verification replay about the agent", kInVerify, R"({"result":[{"application":"APP-1"}]})",
       "без ожидающего запроса"},
      {"verification top-level error", kInVerify, R"({"error":"сбой"})",
       "Общая ошибка верификации приложения: сбой"},
      {"notice answer not JSON", kInConnInit, "not json", kNoticeParse},
      {"notice answer with errors", kInConnInit, R"({"result":[{"appuid":"x","error":"e"}]})",
       "Ошибка в уведомлении для приложения x: e"},
      {"notice answer top-level error", kInConnInit, R"({"error":"сбой"})",
       "Общая ошибка в ответе на уведомление: сбой"},
      {"disconnection answer not JSON", kInConnStop, "not json",
       "Ответ в cloud.app.connClose.response никто не ожидает"},
      {"disconnection answer unknown id", kInConnStop, R"({"external_id":"unknown"})",
       "Ответ в cloud.app.connClose.response для unknown никто не ожидает"},
      {"disconnection answer wrong type", kInConnStop, R"({"external_id":5})", kNoticeParse},
      // Over the client's size limit: dropped before anyone reads it.
      {"export over a mebibyte", kInExport,
       R"({"task":"huge","params":")" + std::string(size_t(1) << 20, 'x') + R"("})", ""},
  };
}

// All cases run against one listener, one after the other, so state damaged by an early case would
// show in a later one or in the totals at the end.
TEST_F(ListenerTest, BadInputOnEveryTopicIsLoggedAndDroppedAndTheNextRequestIsHandled) {
  Identity("APP-1", true);
  MakeListener();
  // Nothing that arrives unasked may reach a bus caller.
  std::atomic<int> answers{0};
  // Subscribed before the window starts, so that no early answer is missed. Being declared after
  // the counter, the vector is destroyed first, and the subscriptions go before the variable their
  // handlers write to.
  std::vector<bus::Subscription> watch;
  watch.push_back(bus::Subscribe(eb_, bus::kCloudRegAppRegisterResponse,
                                 [&](const bus::BusinessApp&) { ++answers; }));
  watch.push_back(bus::Subscribe(eb_, bus::kCloudAppVerifyResponse,
                                 [&](const bus::BusinessApp&) { ++answers; }));
  watch.push_back(bus::Subscribe(eb_, bus::kCloudAppConnCloseResponse, [&](bool) { ++answers; }));
  // Errors count as answers too: the top-level verification error in the table must stay a log
  // line and not reach the bus as a failed verification.
  watch.push_back(
      bus::Subscribe(eb_, bus::kCloudAppVerifyError, [&](const bus::BusinessApp&) { ++answers; }));
  StartWindow();
  // The window's own report and connection notice must be out before the count is taken; one
  // arriving later would be added to the total compared at the end.
  ASSERT_TRUE(platform_.WaitFor(kOutReport, 1));
  ASSERT_TRUE(platform_.WaitFor(kOutConnInit, 1));
  const size_t sent = platform_.Count();

  int n = 0;
  std::vector<std::string> valid;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same text, so its presence proves nothing after the first of them.
    // The count taken before sending ties a new line to this case.
    const size_t before = c.line.empty() ? 0 : log_.lines->Count(c.line);
    platform_.SendToAgent(kAuid, c.topic, c.payload);
    // A fresh id each time, ok-1, ok-2 and so on, keeps an earlier request from being mistaken for
    // this one.
    valid.push_back("ok-" + std::to_string(++n));
    // The request after a bad one waits in line behind it: after the 20,000 entries of the
    // huge result list, each with its line, that takes a while under ThreadSanitizer on a
    // loaded machine.
    ASSERT_TRUE(ExportRoundTrip(valid.back(), 180s));
    // No polling is needed here: the valid request was queued behind the bad one, so its
    // completion means the bad one has been dealt with. Where no line is expected, that completed
    // round trip is the whole check.
    if (!c.line.empty()) {
      EXPECT_GT(log_.lines->Count(c.line), before) << c.line;
    }
  }

  // Only the valid requests were stored and answered.
  std::vector<std::string> stored;
  for (const auto& t : peers_.Tasks()) stored.push_back(t.ID);
  // Comparing whole lists also catches a duplicate, a changed order or a bad task that slipped in,
  // such as "deep" or "huge".
  EXPECT_EQ(stored, valid);
  // Each valid export accounts for two messages to the platform, so the 42 cases add 84; a reply
  // to any bad input would raise that.
  EXPECT_EQ(platform_.Count() - sent, 2 * valid.size());
  EXPECT_TRUE(peers_.Updates().empty());
  EXPECT_TRUE(peers_.Imports().empty());
  EXPECT_EQ(answers.load(), 0);
  EXPECT_EQ(peers_.reportRequests.load(), 1);
  EXPECT_EQ(platform_.On(kOutVerify).size(), 0u);
  EXPECT_EQ(params_.Get("verified"), Json(true));
  // APP-1 is the id named by both replay cases. Had the registration replay been accepted, the
  // agent could now carry its id "P".
  EXPECT_EQ(tm_->AppUID(), "APP-1");
}

}  // namespace
}  // namespace zel::platform::listener::testing
