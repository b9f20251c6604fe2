#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "config/config.h"
#include "config/env.h"
#include "config/yaml_codec.h"
#include "config_fixture.h"
#include "support/capture_log.h"

namespace zel::config::testing {
namespace {

namespace fs = std::filesystem;

const char* kFullFile = R"(storage:
    file: /data/storage.db
zela_port: 6000
zelu_port: 6001
info:
    modified: 2024-01-02T03:04:05+03:00
zelconfig:
    zel_host: mqtts://broker.example.test
    zel_port: 1883
    zel_reg_host: https://auth.example.test
logconfig:
    file: /data/zela.log
    log_level: warn
    log_depth_in_days: 7
    log_depth_in_mb: 20
monitoringconfig:
    static_data_timeout_in_sec: 100
    dynamic_data_timeout_in_sec: 10
)";

TEST_F(ConfigTest, MissingDirectoryAndFileGetDefaults) {
  std::string file = Path("etc/zel/config.yml");
  auto holder = NewConfig(std::make_shared<DefaultProvider>(), file);
  AgentConfig c = holder->GetSettings();
  EXPECT_EQ(c.ZELAPort, 5050);
  EXPECT_EQ(c.ZELUPort, 5051);
  EXPECT_EQ(c.Zel.ZELMqqtPort, 8883);
  EXPECT_EQ(c.Log.LogLevel, "debug");
  EXPECT_EQ(c.Log.LogMaxSize, 50);
  EXPECT_EQ(c.Log.LogMaxAge, 30);
  EXPECT_EQ(c.Storage.FileName, "/etc/zel/agent/storage.db");
  EXPECT_EQ(c.Log.LogFileName, "/var/log/zel/agent/zela.log");
  EXPECT_EQ(c.Info.Product.Name, "ZELA");
  EXPECT_EQ(c.Info.Version, "1.1.0");
  EXPECT_EQ(fs::status(Path("etc/zel")).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  auto reread = DecodeYaml(Read(file));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->ZELAPort, 5050);
  EXPECT_EQ(reread->Monitoring.StaticTimeout, 86400);
  EXPECT_FALSE(fs::exists(file + ".invalid"));
}

TEST_F(ConfigTest, FileLayoutIsTheDocumentedOne) {
  std::string file = Path("config.yml");
  Write(file, kFullFile);
  auto holder = Make(file);
  std::string text = Read(file);
  // Same content, only "modified" changes to the time of the save.
  auto pos = text.find("modified: ");
  ASSERT_NE(pos, std::string::npos);
  std::string expected = kFullFile;
  auto epos = expected.find("modified: ");
  auto eend = expected.find('\n', epos);
  expected.replace(epos, eend - epos, text.substr(pos, text.find('\n', pos) - pos));
  EXPECT_EQ(text, expected);
  // The snapshot keeps the value read from the file.
  EXPECT_EQ(holder->GetSettings().Info.Modified.RFC3339(), "2024-01-02T03:04:05+03:00");
  EXPECT_NE(text.substr(pos), "modified: 2024-01-02T03:04:05+03:00");
}

TEST_F(ConfigTest, UndecodableFilesFallBackToDefaultsAndAreKept) {
  struct Case {
    std::string name, content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"word port", "zela_port: abc\n"},
      {"quoted port", "zela_port: \"6000\"\n"},
      {"section as scalar", "zelconfig: 5\n"},
      {"bad time", "info:\n    modified: yesterday\n"},
      {"not yaml", "a: [b\n"},
      {"list", "- 1\n- 2\n"},
      // The YAML library reports an endless row of empty documents at a stray comma.
      {"stray comma", ","},
      {"stray comma after a document", "zela_port: 6000\n...\n,\n"},
  };
  for (const auto& c : cases) {
    std::string file = Path("bad.yml");
    fs::remove(file + ".invalid");
    Write(file, c.content);
    auto holder = Make(file);
    EXPECT_EQ(holder->GetSettings().ZELAPort, 5050) << c.name;
    EXPECT_EQ(DecodeYaml(Read(file))->ZELAPort, 5050) << c.name;
    EXPECT_EQ(Read(file + ".invalid"), c.content) << c.name;
  }
  // An empty file holds nothing to keep: an older copy stays.
  std::string file = Path("bad.yml");
  Write(file + ".invalid", "older copy");
  Write(file, "");
  Make(file);
  EXPECT_EQ(Read(file + ".invalid"), "older copy");

  // Where no copy can be made, the file itself is all there is of it: the defaults are used but
  // not written over it.
  fs::remove(file + ".invalid");
  fs::create_directories(file + ".invalid/blocked");
  Write(file, "zela_port: abc\n");
  auto holder = Make(file);
  EXPECT_EQ(holder->GetSettings().ZELAPort, 5050);
  EXPECT_EQ(Read(file), "zela_port: abc\n");
}

TEST_F(ConfigTest, MissingSectionsStayZeroAndPathsAreFilledIn) {
  std::string file = Path("partial.yml");
  Write(file, "zela_port: 7000\nunknown: 1\nzelconfig:\n    zel_port: 99\n");
  auto c = Make(file)->GetSettings();
  EXPECT_EQ(c.ZELAPort, 7000);
  EXPECT_EQ(c.ZELUPort, 0);
  EXPECT_EQ(c.Zel.ZELMqqtPort, 99);
  EXPECT_EQ(c.Zel.ZELMqqtHost, "");
  EXPECT_EQ(c.Monitoring.StaticTimeout, 0);
  EXPECT_EQ(c.Monitoring.DynamicTimeout, 0);
  EXPECT_EQ(c.Storage.FileName, "/etc/zel/agent/storage.db");
  EXPECT_EQ(c.Log.LogFileName, "/var/log/zel/agent/zela.log");
  auto written = Read(file);
  EXPECT_NE(written.find("file: /etc/zel/agent/storage.db"), std::string::npos);
  EXPECT_NE(written.find("file: /var/log/zel/agent/zela.log"), std::string::npos);
  EXPECT_EQ(written.find("zelu_port"), std::string::npos);  // zero ports are left out
}

TEST_F(ConfigTest, EnvironmentOverlay) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> vars;
    int64_t zela, zelu;
    std::string host;
  };
  const Case cases[] = {
      {"both", {{"ZELA_PORT", "3000"}, {"ZELU_PORT", "3001"}}, 3000, 3001, ""},
      {"word voids all", {{"ZELA_PORT", "abc"}, {"ZELU_PORT", "3001"}}, 6000, 6001, ""},
      {"empty ignored", {{"ZELA_PORT", ""}, {"ZELU_PORT", "3001"}}, 6000, 3001, ""},
      {"beyond 32 bits voids all", {{"ZELA_PORT", "3000000000"}, {"ZEL_MQTT_HOST", "h"}}, 6000,
       6001, "mqtts://broker.example.test"},
      // A number, so the overlay stands, but no port: that one setting takes its default.
      {"negative port", {{"ZELA_PORT", "-5"}, {"ZELU_PORT", "3001"}}, 5050, 3001, ""},
      {"string", {{"ZEL_MQTT_HOST", "mqtts://other"}}, 6000, 6001, "mqtts://other"},
  };
  for (const auto& c : cases) {
    std::string file = Path("env.yml");
    Write(file, kFullFile);
    for (const char* name : kVars) ::unsetenv(name);
    for (auto [k, v] : c.vars) ::setenv(k, v, 1);
    auto s = Make(file)->GetSettings();
    EXPECT_EQ(s.ZELAPort, c.zela) << c.name;
    EXPECT_EQ(s.ZELUPort, c.zelu) << c.name;
    if (!c.host.empty()) {
      EXPECT_EQ(s.Zel.ZELMqqtHost, c.host) << c.name;
    }
    // The overlay never reaches the file by itself.
    EXPECT_EQ(DecodeYaml(Read(file))->ZELAPort, 6000) << c.name;
  }
}

template <class T>
void CollectNumericKeys(std::vector<std::string>& out) {
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (record::Described<M>)
      CollectNumericKeys<M>(out);
    else if constexpr (std::is_integral_v<M>)
      out.emplace_back(f.Key());
  });
}

// A numeric setting added to the record must join the table below, or no source checks it.
TEST(SettingRanges, EveryNumericSettingIsInTheTable) {
  std::vector<std::string> keys;
  CollectNumericKeys<AgentConfig>(keys);
  std::vector<std::string> table;
  for (const auto& s : kNumericSettings) table.push_back(s.json);
  EXPECT_EQ(keys, table);
}

// What loading reported: nothing for a value in range, otherwise exactly `note`, both on standard
// error and in LoadProblems.
void ExpectReported(const IConfig& holder, const std::string& err, const std::string& note) {
  if (note.empty()) {
    EXPECT_TRUE(holder.LoadProblems().empty());
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(holder.LoadProblems(), std::vector<std::string>{note});
    EXPECT_EQ(err, note + "\n");
  }
}

TEST_F(ConfigTest, FileValuesOutOfRangeTakeTheDefaultOfThatKeyOnly) {
  const std::string file = Path("config.yml");
  Write(file, kFullFile);
  const AgentConfig asWritten = Make(file)->GetSettings();
  for (const auto& s : kNumericSettings) {
    const std::string leaf = s.yaml.substr(s.yaml.rfind('.') + 1) + ": ";
    const std::string text = kFullFile;
    const auto pos = text.find(leaf);
    ASSERT_NE(pos, std::string::npos) << leaf;
    const auto end = text.find('\n', pos);
    const auto line = 1 + std::count(text.begin(), text.begin() + pos, '\n');
    for (int64_t v : s.probes) {
      SCOPED_TRACE(fmt::format("{}: {}", s.yaml, v));
      std::string changed = text;
      changed.replace(pos, end - pos, fmt::format("{}{}", leaf, v));
      Write(file, changed);
      ::testing::internal::CaptureStderr();
      auto holder = Make(file);
      const std::string err = ::testing::internal::GetCapturedStderr();
      const bool inRange = v >= s.min && v <= s.max;
      AgentConfig expected = asWritten;
      s.field(expected) = inRange ? v : s.def;
      EXPECT_EQ(holder->GetSettings(), expected);
      ExpectReported(*holder, err,
                     inRange ? "" : fmt::format("Файл настроек {}, строка {}: {}; используется "
                                                "значение по умолчанию {}",
                                                file, line, OutOfRange(s, s.yaml, v), s.def));
      // The file is written again at start, with what is in use.
      auto saved = DecodeYaml(Read(file));
      ASSERT_TRUE(saved);
      EXPECT_EQ(s.field(*saved), s.field(expected));
    }
  }
}

TEST_F(ConfigTest, EnvironmentValuesOutOfRangeTakeTheDefaultOfThatKeyOnly) {
  const std::string file = Path("config.yml");
  Write(file, kFullFile);
  const AgentConfig asWritten = Make(file)->GetSettings();
  for (const auto& s : kNumericSettings) {
    for (int64_t v : s.probes) {
      if (v > INT32_MAX || v < INT32_MIN) continue;  // no number here: the whole overlay is void
      SCOPED_TRACE(fmt::format("{}={}", s.env, v));
      for (const char* name : kVars) ::unsetenv(name);
      ::setenv(s.env.c_str(), std::to_string(v).c_str(), 1);
      ::setenv("ZEL_MQTT_HOST", "mqtts://from-env", 1);  // the rest of the overlay still applies
      Write(file, kFullFile);  // as read before, "modified" included
      ::testing::internal::CaptureStderr();
      auto holder = Make(file);
      const std::string err = ::testing::internal::GetCapturedStderr();
      const bool inRange = v >= s.min && v <= s.max;
      AgentConfig expected = asWritten;
      expected.Zel.ZELMqqtHost = "mqtts://from-env";
      s.field(expected) = inRange ? v : s.def;
      EXPECT_EQ(holder->GetSettings(), expected);
      ExpectReported(*holder, err,
                     inRange ? "" : fmt::format("Переменная окружения {}; используется значение "
                                                "по умолчанию {}",
                                                OutOfRange(s, s.env, v), s.def));
    }
  }
}

TEST_F(ConfigTest, LoadProblemsGoToTheLogAtWarnLevel) {
  const std::string file = Path("config.yml");
  std::string text = kFullFile;
  text.replace(text.find("zela_port: 6000"), 15, "zela_port: 70000");
  Write(file, text);
  ::setenv("ZELU_PORT", "-1", 1);
  ::setenv("ZEL_MQTT_PORT", "0", 1);
  ::testing::internal::CaptureStderr();
  auto holder = Make(file);
  (void)::testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected = {
      "Файл настроек " + file +
          ", строка 3: zela_port: значение 70000 вне допустимого диапазона 1–65535; "
          "используется значение по умолчанию 5050",
      "Переменная окружения ZELU_PORT: значение -1 вне допустимого диапазона 1–65535; "
      "используется значение по умолчанию 5051",
      "Переменная окружения ZEL_MQTT_PORT: значение 0 вне допустимого диапазона 1–65535; "
      "используется значение по умолчанию 8883",
  };
  ASSERT_EQ(holder->LoadProblems(), expected);
  zel::testing::CapturedLogger logger;
  LogLoadProblems(*holder, logger.log);
  const auto lines = logger.lines->Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    Json line = Json::parse(lines[i]);
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["msg"], expected[i]);
  }

  // An overlay voided by a value that is no number takes nothing, and so reports no defaults:
  // only the variable that voided it, and why.
  ::setenv("ZEL_MQTT_PORT", "abc", 1);
  ::testing::internal::CaptureStderr();
  holder = Make(file);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(holder->GetSettings().ZELUPort, 6001);
  const std::string voided =
      "Переменная окружения ZEL_MQTT_PORT: значение \"abc\" не является целым числом от "
      "-2147483648 до 2147483647; ни одна из переменных окружения с настройками не применена";
  EXPECT_EQ(holder->LoadProblems(), std::vector<std::string>{voided});
  EXPECT_EQ(err, voided + "\n");
}

// A file that cannot be read is named with the reason and where its text went; an agent started
// a second time on the same files writes nothing until it is told its start went through.
TEST_F(ConfigTest, AnUnreadableFileIsNamedAndADeferredStartWritesOnlyWhenCompleted) {
  const std::string file = Path("config.yml");
  Write(file, "zela_port: 6000\nzelconfig:\n  zel_port: 1\n    zel_mqtt_host: x\n");
  ::testing::internal::CaptureStderr();
  auto holder = Make(file);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(holder->LoadProblems().size(), 1u);
  const std::string note = holder->LoadProblems()[0];
  EXPECT_TRUE(note.starts_with("Файл настроек " + file + " не прочитан: ")) << note;
  EXPECT_NE(note.find("line 4"), std::string::npos) << note;
  EXPECT_NE(note.find("сохранено в " + file + ".invalid"), std::string::npos) << note;
  EXPECT_EQ(err, note + "\n");

  Write(file, kFullFile);
  const auto before = fs::last_write_time(file);
  auto deferred = NewConfigDeferred(std::make_shared<DefaultProvider>(), file);
  EXPECT_EQ(Read(file), kFullFile);
  EXPECT_EQ(fs::last_write_time(file), before);
  ASSERT_TRUE(deferred->CompleteStart());
  EXPECT_NE(Read(file), kFullFile);  // "modified" is the start's time
  Write(file, "changed by someone else");
  ASSERT_TRUE(deferred->CompleteStart());  // once only
  EXPECT_EQ(Read(file), "changed by someone else");

  // A look at the settings creates nothing, not even the folder.
  const std::string missing = Path("none/config.yml");
  ::setenv("ZELA_PORT", "7001", 1);
  EXPECT_EQ(PeekSettings(missing).ZELAPort, 7001);
  EXPECT_EQ(PeekSettings(file).ZELAPort, 7001);
  EXPECT_EQ(PeekSettings(file).ZELUPort, Make(file)->GetSettings().ZELUPort);
  EXPECT_FALSE(fs::exists(Path("none")));
  ::unsetenv("ZELA_PORT");
}

// The start writes what the file (or the defaults) gave; a variable given for one run is in use
// for that run only, and reaches the file only through a later save of the settings in use.
TEST_F(ConfigTest, TheStartWritesTheFilesOwnValuesNotTheEnvironments) {
  struct Case {
    std::string name;
    const char* before;  // the file's text; nullptr: no file
    std::string storage;  // what the start's write holds
  };
  const Case cases[] = {
      {"from the file", kFullFile, "/data/storage.db"},
      {"from the defaults", nullptr, "/etc/zel/agent/storage.db"},
  };
  for (const auto& c : cases) {
    for (bool deferred : {true, false}) {
      SCOPED_TRACE(c.name + (deferred ? ", deferred" : ""));
      const std::string file = Path(deferred ? "d/config.yml" : "n/config.yml");
      fs::remove_all(fs::path(file).parent_path());
      if (c.before) {
        fs::create_directories(fs::path(file).parent_path());
        Write(file, c.before);
      }
      ::setenv("ZELA_STORAGE_FILE", Path("one-run.db").c_str(), 1);
      ::setenv("ZELA_LOG_DEPTH_IN_DAYS", "-3", 1);
      auto holder = deferred ? NewConfigDeferred(std::make_shared<DefaultProvider>(), file)
                             : Make(file);
      EXPECT_EQ(holder->GetSettings().Storage.FileName, Path("one-run.db"));
      // Below 0 is the logger's own limit: kept, not replaced by the settings' default.
      EXPECT_EQ(holder->GetSettings().Log.LogMaxSize, -3);
      ASSERT_TRUE(holder->CompleteStart());
      auto written = DecodeYaml(Read(file));
      ASSERT_TRUE(written) << Read(file);
      EXPECT_EQ(written->Storage.FileName, c.storage);
      EXPECT_EQ(written->Log.LogMaxSize, c.before ? 7 : 50);
      ::unsetenv("ZELA_STORAGE_FILE");
      ::unsetenv("ZELA_LOG_DEPTH_IN_DAYS");
      // The next start without the variable finds the file as it was.
      EXPECT_EQ(Make(file)->GetSettings().Storage.FileName, c.storage);
      // A save of the settings in use (as an import makes) writes what they hold.
      holder->UpdateSettings(holder->GetSettings());
      ASSERT_TRUE(holder->Save());
      EXPECT_EQ(DecodeYaml(Read(file))->Storage.FileName, Path("one-run.db"));
    }
  }
}

// A start that never gets to its write (a service command, a store held by another agent)
// leaves no folder and no empty file behind, and the next start gets no "empty file" warning.
TEST_F(ConfigTest, ADeferredStartThatNeverCompletesCreatesNothing) {
  const std::string file = Path("etc/zel/config.yml");
  ::testing::internal::CaptureStderr();
  {
    auto holder = NewConfigDeferred(std::make_shared<DefaultProvider>(), file);
    EXPECT_EQ(holder->GetSettings().ZELAPort, 5050);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(Path("etc")));
  ::testing::internal::CaptureStderr();
  auto holder = NewConfigDeferred(std::make_shared<DefaultProvider>(), file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(holder->CompleteStart());
  EXPECT_EQ(fs::status(Path("etc/zel")).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(DecodeYaml(Read(file))->ZELAPort, 5050);
}

TEST_F(ConfigTest, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
  Write(Path(".env"),
        "# settings\nexport ZELA_PORT=4000\nZELU_PORT=\"4001\"\nZEL_REG_HOST='https://a' \n"
        "ZELA_LOG_LEVEL=info # inline\n");
  ::setenv("ZELA_PORT", "4500", 1);
  std::string file = Path("c.yml");
  Write(file, kFullFile);
  auto s = Make(file)->GetSettings();
  EXPECT_EQ(s.ZELAPort, 4500);
  EXPECT_EQ(s.ZELUPort, 4001);
  EXPECT_EQ(s.Zel.ZELRegHost, "https://a");
  EXPECT_EQ(s.Log.LogLevel, "info");
}

TEST(DotEnv, Parsing) {
  auto pairs = ParseDotEnv("A=1\n\n#c\n  B = two words \nexport C=\"x\\ny\"\nbad line\nD=\n");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"A", "1"}));
  EXPECT_EQ(pairs[1].second, "two words");
  EXPECT_EQ(pairs[2].second, "x\ny");
  EXPECT_EQ(pairs[3].second, "");
}

// Runs `body` in a child process whose file writes fail beyond `limit` bytes, as on a full disk
// (the write returns an error instead of raising SIGXFSZ); true when the body returned true.
bool InChildWithFileLimit(rlim_t limit, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConfigTest, FailingWritesLeaveTheFileAsItWas) {
  const std::string kUndecodable = "zela_port: abc\n# " + std::string(200, 'x') + "\n";
  const std::string kImport = R"({"settings":{"zela_port":{"value":6100}}})";
  struct Case {
    std::string name, content;
    std::function<bool(const std::string& file)> body;  // false: a save did not report failure
  };
  const Case cases[] = {
      {"start from a good file", kFullFile,
       [&](const std::string& file) {
         auto holder = Make(file);
         return holder->GetSettings().ZELAPort == 6000 && !holder->Save();
       }},
      {"import", kFullFile,
       [&](const std::string& file) {
         auto holder = Make(file);
         return !holder->FromByteArray(kImport) && holder->GetSettings().ZELAPort == 6100;
       }},
      {"start from an undecodable file", kUndecodable,
       [&](const std::string& file) { return Make(file)->GetSettings().ZELAPort == 5050; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path("config.yml");
    Write(file, c.content);
    fs::permissions(file, fs::perms(0640));
    Write(file + ".invalid", "older copy");
    EXPECT_TRUE(InChildWithFileLimit(16, [&] { return c.body(file); }));
    EXPECT_EQ(Read(file), c.content);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(Read(file + ".invalid"), "older copy");
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    EXPECT_FALSE(fs::exists(file + ".invalid.tmp"));
  }
}

TEST_F(ConfigTest, SaveKeepsTheFileModeAndLink) {
  std::string file = Path("config.yml");
  Write(file, kFullFile);
  fs::permissions(file, fs::perms(0640));
  fs::create_symlink(file, Path("link.yml"));
  auto holder = Make(Path("link.yml"));
  AgentConfig c = holder->GetSettings();
  c.ZELAPort = 7000;
  holder->UpdateSettings(c);
  ASSERT_TRUE(holder->Save());
  EXPECT_TRUE(fs::is_symlink(Path("link.yml")));
  EXPECT_EQ(DecodeYaml(Read(file))->ZELAPort, 7000);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(ConfigTest, ConcurrentSavesAlwaysLeaveAWholeFile) {
  std::string file = Path("config.yml");
  auto holder = Make(file);
  constexpr int kWriters = 4;
  constexpr int kSaves = 10;
  std::atomic<int> writing{kWriters};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    do {
      if (!DecodeYaml(Read(file))) ++torn;
    } while (writing.load() > 0);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        AgentConfig c = holder->GetSettings();
        c.ZELAPort = w * 1000 + i;
        c.Zel.ZELMqqtHost = "mqtts://" + std::string(static_cast<size_t>(100 * (w + 1)), 'h');
        holder->UpdateSettings(c);
        EXPECT_TRUE(holder->Save());
      }
      --writing;
    });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The save that finished last wrote the newest settings.
  auto saved = DecodeYaml(Read(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ZELAPort, holder->GetSettings().ZELAPort);
  EXPECT_EQ(saved->Zel.ZELMqqtHost, holder->GetSettings().Zel.ZELMqqtHost);
}

TEST_F(ConfigTest, SaveErrorIsReturnedUnchanged) {
  std::string file = Path("dir-as-file");
  auto holder = Make(Path("ok.yml"));
  fs::create_directories(file);
  auto a = std::make_shared<DefaultProvider>();
  auto other = NewConfig(a, file);  // cannot read or write a directory: defaults in memory only
  EXPECT_EQ(other->GetSettings().ZELAPort, 5050);
  auto st = other->Save();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Is a directory"), std::string::npos);
}

}  // namespace
}  // namespace zel::config::testing
