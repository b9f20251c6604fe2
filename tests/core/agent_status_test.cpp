// The operator's status file: merged from the components' updates, replaced whole, gone when the
// agent goes; and what `zel-agent status` makes of a file, whoever left it.
#include "core/agent_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bus/topics.h"
#include "support/capture_log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel::core {
namespace {

using namespace std::chrono_literals;
using zel::testing::Eventually;
using zel::testing::Process;
namespace fs = std::filesystem;

// With exceptions turned off in the parse, a missing, empty or half-written file comes back as a
// discarded value, not a throw. Its is_object() is false, so callers can poll with this until a
// whole document appears.
Json ReadJson(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in, nullptr, false);
}

TEST(AgentStatus, UpdatesFromTheBusAreMergedAndTheFileGoesWithTheAgent) {
  zel::testing::TempDir tmp;
  // Nothing in the test creates the run folder, so the file can appear only if the status object
  // makes its parent folder itself.
  const fs::path file = tmp.Path() / "run" / "status.json";
  zel::testing::CapturedLogger log;
  bus::EventBus eb(log.log);
  {
    AgentStatus status(file.string(), log.log, 1ms);
    // Declared after the status and so destroyed before it: the subscription must not outlive the
    // object whose updates it delivers.
    auto sub = status.Subscribe(eb);
    // The window goes from open with closes_at 50 to closed with next_open_at 90. The later patch
    // names closes_at as null, so that key must vanish, not stay from the first update.
    bus::Publish(eb, bus::kAgentStatusUpdate,
                 Json{{"window", {{"open", true}, {"closes_at", 50}}}});
    bus::Publish(eb, bus::kAgentStatusUpdate, Json{{"outbox", {{"depth", 2}, {"oldest_at", 7}}}});
    // A later update changes only what it names; a null takes a key away.
    bus::Publish(eb, bus::kAgentStatusUpdate,
                 Json{{"window", {{"open", false}, {"closes_at", nullptr}, {"next_open_at", 90}}},
                      {"outbox", {{"depth", 0}, {"oldest_at", nullptr}}}});
    // The byte 0xff can't occur in UTF-8, and the JSON library's dump throws on such text by
    // default. The writer has to replace it with U+FFFD, the bytes ef bf bd checked below.
    status.SetLastError("Ошибка: \xff");
    // The error arrives by a direct call and the depth through the bus, so the wait asks for a
    // sign of both. The fallback of -1 keeps an outbox without a depth from passing as 0.
    ASSERT_TRUE(Eventually([&] {
      Json doc = ReadJson(file);
      return doc.is_object() && doc.contains("last_error") && doc["outbox"].value("depth", -1) == 0;
    })) << ReadJson(file).dump();
    Json doc = ReadJson(file);
    EXPECT_EQ(doc["pid"], ::getpid());
    EXPECT_EQ(doc["window"], (Json{{"open", false}, {"next_open_at", 90}}));
    EXPECT_EQ(doc["outbox"], (Json{{"depth", 0}}));
    EXPECT_EQ(doc["last_error"]["message"], "Ошибка: \xef\xbf\xbd");  // replaced, not refused
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
    // Nothing half-written is ever left beside it.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      EXPECT_EQ(e.path().filename(), "status.json");
  }
  EXPECT_FALSE(fs::exists(file));
}

// What the status command answers for each kind of file.
TEST(AgentStatus, TheCommandTellsRunningFrozenAndGone) {
  zel::testing::TempDir tmp;
  const std::string file = tmp.File("status.json");
  const int64_t now = 1'000'000;
  // A pid that surely belongs to no process: a child that has been reaped.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Until it is reaped, a dead child still occupies its pid as a zombie, and a probe of that pid
  // would find it.
  waitpid(gone, nullptr, 0);
  zel::testing::CapturedLogger log;
  std::string mine;
  {
    // A real writer supplies the base document, so it holds this process's own pid and pid_start.
    // The text has to be copied inside the block, because the file goes when the object does.
    AgentStatus status(tmp.File("mine.json"), log.log, 1ms);
    ASSERT_TRUE(Eventually([&] { return ReadJson(tmp.File("mine.json")).is_object(); }));
    mine = ReadJson(tmp.File("mine.json")).dump();
  }
  Json self = Json::parse(mine);
  // base is taken by value, so each case patches a fresh copy of self. Nested objects merge, and
  // the other keys keep what the writer put there.
  auto with = [&](Json base, Json patch) {
    base.merge_patch(patch);
    return base.dump();
  };
  struct Case {
    std::string name, text;
    // Across the table 0 stands for running and healthy, 1 for running without a good recent
    // check, and 3 for not running, which covers a file that is absent or unreadable as a status.
    int exit;
    bool running, healthy;
    std::string says;
  };
  // pid_start plus 1 describes a live pid with another start time, so the pid alone must not count
  // as proof of life. For the health cases, a good check 1 s old with a 15 s period passes, while
  // one 40 s old, more than two periods, is as bad as a failed one.
  const Case cases[] = {
      {"no file", "", 3, false, false, "не запущен"},
      {"not JSON", "{\"pid\": 12", 3, false, false, "не запущен"},
      {"a list", "[1,2]", 3, false, false, "не запущен"},
      {"pid of another type", R"({"pid":"x"})", 3, false, false, "не запущен"},
      {"writer gone", with(self, {{"pid", gone}}), 3, false, false, "остался от прошлого запуска"},
      {"pid taken by another process",
       with(self, {{"pid_start", self["pid_start"].get<int64_t>() + 1}}), 3, false, false,
       "не запущен"},
      {"running, checked just now",
       with(self, {{"health", {{"ok", true}, {"at", now - 1}, {"period_s", 15}}}}), 0, true, true,
       "исправность:     в порядке"},
      {"running, last check failed",
       with(self, {{"health", {{"ok", false}, {"at", now - 1}, {"period_s", 15}}}}), 1, true, false,
       "НЕ ОТВЕЧАЕТ"},
      {"running, checks stopped coming",
       with(self, {{"health", {{"ok", true}, {"at", now - 40}, {"period_s", 15}}}}), 1, true, false,
       "НЕ ОТВЕЧАЕТ"},
      {"running, not checked yet", self.dump(), 1, true, false, "НЕ ОТВЕЧАЕТ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    // The temporary stream closes at the end of the statement, so the text is flushed before
    // ReadStatus opens the file. An empty text means that no file is made.
    if (!c.text.empty()) std::ofstream(file) << c.text;
    StatusView view = ReadStatus(file, now);
    EXPECT_EQ(view.running, c.running);
    EXPECT_EQ(view.healthy, c.healthy);
    std::ostringstream text, json;
    EXPECT_EQ(PrintStatus(view, false, text, now), c.exit);
    EXPECT_NE(text.str().find(c.says), std::string::npos) << text.str();
    EXPECT_EQ(PrintStatus(view, true, json, now), c.exit);
    Json shown = Json::parse(json.str());
    EXPECT_EQ(shown["running"], c.running);
    EXPECT_EQ(shown["healthy"], c.healthy);
  }
}

// The text form names each part of the status in a person's terms.
TEST(AgentStatus, TheTextFormReadsAsSentences) {
  const int64_t now = 1'000'000;
  StatusView view{.running = true, .healthy = true, .doc = {}};
  // The offsets from now are what the text must show: 90 s ago reads 1m30s, 20 s ahead reads 20s
  // and 60 s ago reads 1m0s, with the zero seconds kept.
  view.doc = Json{{"pid", 42},
                  {"version", "0.2.2.0"},
                  {"started_at", now - 90},
                  {"identity", {{"auid", "A1"}, {"registered", true}, {"verified", false}}},
                  {"window", {{"open", false}, {"next_open_at", now + 20}}},
                  {"broker", {{"address", "mqtts://b:8883"}, {"connected", false}}},
                  {"auth", {{"address", "https://a"}, {"last_contact_at", now - 5}}},
                  {"outbox", {{"depth", 3}, {"oldest_at", now - 60}}},
                  {"local", {{"apps_connected", 1}, {"streams_open", 2}}},
                  {"health", {{"ok", true}, {"at", now}, {"period_s", 15}}}};
  std::ostringstream out;
  EXPECT_EQ(PrintStatus(view, false, out, now), 0);
  const std::string text = out.str();
  for (const char* part :
       {"работает, pid 42, версия 0.2.2.0", "1m30s назад",
        "AUID A1, зарегистрировано, не верифицировано", "закрыто, следующее откроется в",
        "через 20s", "mqtts://b:8883, не подключён", "https://a, последний контакт", "5s назад",
        "3 сообщ., самое старое", "1m0s назад", "подключено 1, открытых потоков 2",
        "последняя ошибка: нет"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(text.find("прежние сессии"), std::string::npos) << "nothing known yet\n" << text;

  // Sessions earlier starts left, and the latest collection; the broker's text is shown escaped.
  view.doc["previous_sessions"] = Json{
      {"waiting", 2},
      {"last", {{"client_id", "agent:A1:k3x9q0ab"}, {"messages", 7}, {"result", "refused"},
                {"at", now - 30}, {"error", "not authorised\x1b[2J"}}}};
  std::ostringstream again;
  PrintStatus(view, false, again, now);
  const std::string shown = again.str();
  for (const char* part : {"прежние сессии:  ждут сбора 2", "30s назад", "agent:A1:k3x9q0ab",
                           "сообщений 7", "итог refused", "(not authorised\\x1b[2J)"})
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}

// Text from outside (an application's error, a version or an address the file holds) is shown,
// never acted on: no escape sequence, no control character and no forged line reaches the screen.
TEST(AgentStatus, TextFromOutsideIsShownEscaped) {
  const int64_t now = 1'000'000;
  // The first text holds the terminal sequence that sets the clipboard; the second clears the
  // screen, moves the cursor home and then imitates lines of a status report.
  const std::string osc52 = "\x1b]52;c;cm0gLXJmIH4=\x07";
  const std::string forged = "\x1b[2J\x1b[Hzel-agent: работает\r\n  последняя ошибка: нет";
  StatusView view{.running = true, .healthy = true, .doc = {}};
  // The auid hides U+009B, a one-character CSI, and U+202E, which reverses text direction. Its
  // literal is split because a hex escape swallows each hex digit after it, and the 1 would
  // otherwise join \x9b.
  view.doc = Json{{"pid", 42},
                  {"version", "0.2\x1b[31m"},
                  {"identity", {{"auid", "A\xc2\x9b" "1m\u202e"}}},
                  {"broker", {{"address", "mqtts://b\x1b[8m"}}},
                  {"auth", {{"address", "https://a\n  forged: yes"}}},
                  {"last_error", {{"at", now}, {"message", "module " + osc52 + forged}}},
                  {"health", {{"ok", true}, {"at", now}, {"period_s", 15}}}};
  std::ostringstream out;
  EXPECT_EQ(PrintStatus(view, false, out, now), 0);
  const std::string text = out.str();
  size_t lines = 0;
  for (char c : text) {
    // The cast matters where char is signed: the bytes of Cyrillic letters would be negative there
    // and fail the comparison with 0x20.
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    lines += c == '\n';
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);  // C1 CSI
  EXPECT_EQ(text.find("\u202e"), std::string::npos);     // direction override
  EXPECT_EQ(lines, 9u) << text;                          // one line per part, as always
  for (const char* part :
       {"версия 0.2\\x1b[31m", "AUID A\\u009b1m\\u202e", "mqtts://b\\x1b[8m",
        "https://a\\n  forged: yes", "module \\x1b]52;c;cm0gLXJmIH4=\\x07\\x1b[2J",
        "\\r\\n  последняя ошибка: нет"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The program's form stays JSON, with the texts as they were.
  std::ostringstream json;
  PrintStatus(view, true, json, now);
  Json shown = Json::parse(json.str());
  EXPECT_EQ(shown["last_error"]["message"], "module " + osc52 + forged);
}

// The status is never written through a link, and never into a folder another user could plant
// one in.
TEST(AgentStatus, NoLinkIsFollowedAndAnUnsafeFolderIsRefused) {
  zel::testing::TempDir tmp;
  const fs::path run = tmp.Path() / "run";
  fs::create_directories(run);
  // A file only its owner may read, which a planted link points at.
  const fs::path secret = tmp.Path() / "secret";
  std::ofstream(secret) << "root only";
  // Mode and content both serve as evidence: writing through the link would change the text, and
  // setting 0644 through it would open the file to others.
  fs::permissions(secret, fs::perms(0600));
  for (const char* name : {"status.json", "status.json.tmp"}) {
    SCOPED_TRACE(name);
    fs::remove(run / "status.json");
    fs::remove(run / "status.json.tmp");
    fs::create_symlink(secret, run / name);
    zel::testing::CapturedLogger log;
    {
      AgentStatus status((run / "status.json").string(), log.log, 1ms);
      ASSERT_TRUE(Eventually([&] {
        // is_symlink looks at the link itself while ReadJson follows it, so the wait ends only
        // when a real JSON file stands at the final name.
        return !fs::is_symlink(run / "status.json") && ReadJson(run / "status.json").is_object();
      }));
      EXPECT_EQ(fs::status(run / "status.json").permissions() & fs::perms::all, fs::perms(0644));
    }
    EXPECT_EQ(Process::ReadFile(secret), "root only");
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms(0600));
  }

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string says;
  };
  const Case cases[] = {
      {"writable by others", [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); },
       "доступна на запись всем (режим 0777)"},
      {"writable by others, sticky",
       [](const fs::path& d) { fs::permissions(d, fs::perms(01777)); },
       "доступна на запись всем (режим 1777)"},
      {"another user's",
       [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), ::geteuid() + 1, ::getegid()), 0); },
       "принадлежит другому пользователю"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // only root gives a folder away
    const fs::path dir = tmp.Path() / "unsafe";
    // The path is reused, so the folder is made anew to shed the mode or owner of the previous
    // case.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.arrange(dir);
    fs::create_symlink(secret, dir / "status.json");
    zel::testing::CapturedLogger log;
    {
      AgentStatus status((dir / "status.json").string(), log.log, 1ms);
      status.Merge(Json{{"outbox", {{"depth", 1}}}});
    }
    // The checks come after the block, so they cover the destructor too: the removal that normally
    // ends the file's life must leave a planted link alone.
    std::string said;
    for (const auto& line : log.lines->Lines()) said += line;
    EXPECT_NE(said.find("\"level\":\"error\""), std::string::npos) << said;
    EXPECT_NE(said.find("Папка состояния " + dir.string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_TRUE(fs::is_symlink(dir / "status.json"));  // neither followed nor removed
    EXPECT_FALSE(fs::exists(dir / "status.json.tmp"));
    EXPECT_EQ(Process::ReadFile(secret), "root only");
  }
}

}  // namespace
}  // namespace zel::core
