/*
 * Checks how settings leave the agent as JSON and come back in. The full form has a head and wraps
 * each setting as {"value": ...}, while the lite form holds bare values. A test changes the
 * settings in memory through the holder, exports or imports a document, then compares both the
 * holder and the YAML file on disk. An accepted import must reach both, and a refused one must
 * leave both as they were.
 */
#include "config/yaml_codec.h"
#include "config_fixture.h"

namespace zel::config::testing {
namespace {

class ExchangeTest : public ConfigTest {
 protected:
  void SetUp() override {
    // The base must run first: it creates the directory that Path builds on. The file does not
    // exist yet, so the holder starts from the defaults and writes them out.
    ConfigTest::SetUp();
    file_ = Path("config.yml");
    holder_ = Make(file_);
  }
  std::string file_;
  std::shared_ptr<IConfig> holder_;
};

// Uses EXPECT because ASSERT macros work only in functions that return void.
Json Parse(const Result<std::string>& r) {
  EXPECT_TRUE(r);
  return Json::parse(*r);
}

TEST_F(ExchangeTest, FullExportOfDefaults) {
  Json doc = Parse(holder_->AsByteArray());
  EXPECT_EQ(doc["head"]["source"].dump(),
            R"({"product":"ZELA","name":"some_name","version":"some_version"})");
  EXPECT_EQ(doc["head"]["meta_version"], "1.1.0");
  EXPECT_EQ(doc["head"]["modified"], holder_->GetSettings().Info.Modified.RFC3339());
  // Comparing the dumped text checks key order as well as values. The full form is sorted by byte,
  // which puts zel_reg_host before zela_port, since '_' comes before 'a'. The storage and log file
  // paths are not exported.
  EXPECT_EQ(doc["settings"].dump(),
            R"({"dynamic_data_timeout_in_sec":{"value":1200},"log_depth_in_days":{"value":50},)"
            R"("log_depth_in_mb":{"value":30},"log_level":{"value":"debug"},)"
            R"("static_data_timeout_in_sec":{"value":86400},)"
            R"("zel_mqtt_host":{"value":"mqtts://mqtt.platform.invalid"},)"
            R"("zel_mqtt_port":{"value":8883},)"
            R"("zel_reg_host":{"value":"https://auth.platform.invalid"},)"
            R"("zela_port":{"value":5050},"zelu_port":{"value":5051}})");
  // Collected by iteration so that an extra top-level key, or a different order, fails the test.
  auto keys = std::vector<std::string>{};
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"head", "settings"}));
}

TEST_F(ExchangeTest, LiteExportKeepsDeclaredOrder) {
  Json doc = Parse(holder_->AsByteArrayLite());
  // Unlike the full form, zela_port comes first and the monitoring periods last, so a sorting
  // container anywhere on the way would break this.
  EXPECT_EQ(doc["settings"].dump(),
            R"({"zela_port":5050,"zelu_port":5051,"zel_mqtt_host":"mqtts://mqtt.platform.invalid",)"
            R"("zel_mqtt_port":8883,"zel_reg_host":"https://auth.platform.invalid",)"
            R"("log_level":"debug","log_depth_in_days":50,"log_depth_in_mb":30,)"
            R"("static_data_timeout_in_sec":86400,"dynamic_data_timeout_in_sec":1200})");
}

TEST_F(ExchangeTest, ExportsReplaceBytesThatAreNotUtf8) {
  AgentConfig c = holder_->GetSettings();
  // The escape ends after ff because 's' is not a hex digit.
  c.Zel.ZELMqqtHost = "mqtts://h\xffst";  // a stray byte
  c.Log.LogLevel = "inf\xd0";             // a sequence cut short
  holder_->UpdateSettings(c);
  Json full = Parse(holder_->AsByteArray())["settings"];
  Json lite = Parse(holder_->AsByteArrayLite())["settings"];
  // One replacement character stands for each damaged spot, and the text around it is kept: the
  // "st" after the stray byte survives.
  EXPECT_EQ(full["zel_mqtt_host"]["value"], "mqtts://h\uFFFDst");
  EXPECT_EQ(full["log_level"]["value"], "inf\uFFFD");
  EXPECT_EQ(lite["zel_mqtt_host"], "mqtts://h\uFFFDst");
  EXPECT_EQ(lite["log_level"], "inf\uFFFD");
}

TEST_F(ExchangeTest, Template) {
  auto text = holder_->GetScheme();
  ASSERT_TRUE(text);
  std::string modified = holder_->GetSettings().Info.Modified.RFC3339();
  // The whole text is compared, so key order counts too; only the time is spliced in, as it
  // differs from run to run. log_level is the one item with an enum type and no default. The last
  // piece needs the x delimiter because its title ends in a parenthesis followed by a quote, which
  // would close a plain raw string.
  EXPECT_EQ(*text,
            R"({"info":{"modified":")" + modified +
                R"(","product":{"name":"ZELA"},"version":"1.1.0"},"items":{)"
                R"("dynamic_data_timeout_in_sec":{"title":"Периодичность отправки данных мониторинга dynamic","type":"int","default":1200},)"
                R"("log_depth_in_days":{"title":"Глубина хранения логов в днях","type":"int","default":30},)"
                R"("log_depth_in_mb":{"title":"Глубина хранения логов в мегабайтах","type":"int","default":100},)"
                R"("log_level":{"title":"Уровень логирования","type":{"base":"enum","values":["debug","warn","info"]}},)"
                R"("static_data_timeout_in_sec":{"title":"Периодичность отправки данных мониторинга static","type":"int","default":86400},)"
                R"("zel_mqtt_host":{"title":"Адрес сервера","type":"string","default":"mqtts://mqtt.platform.invalid"},)"
                R"("zel_mqtt_port":{"title":"Порт сервера","type":"int","default":8883},)"
                R"("zel_reg_host":{"title":"Адрес сервера авторизации","type":"string","default":"https://auth.platform.invalid"},)"
                R"("zela_port":{"title":"Порт агента для бизнес-приложений","type":"int","default":5050},)"
                R"x("zelu_port":{"title":"Порт агента для обновителя(апдейтера)","type":"int","default":5051}}})x");
}

TEST_F(ExchangeTest, ImportRoundTripKeepsFilePaths) {
  AgentConfig before = holder_->GetSettings();
  before.ZELAPort = 7777;
  before.Zel.ZELMqqtHost = "mqtts://x";
  before.Log.LogLevel = "error";
  holder_->UpdateSettings(before);
  auto exported = holder_->AsByteArray();
  ASSERT_TRUE(exported);

  // Everything checked below must differ from the export or be absent from it: port 1 has to
  // return to 7777, while the two paths, which the document does not carry, have to stay.
  AgentConfig changed = before;
  changed.ZELAPort = 1;
  changed.Storage.FileName = "/keep/storage.db";
  changed.Log.LogFileName = "/keep/zela.log";
  holder_->UpdateSettings(changed);
  ASSERT_TRUE(holder_->FromByteArray(*exported));
  AgentConfig after = holder_->GetSettings();
  EXPECT_EQ(after.ZELAPort, 7777);
  EXPECT_EQ(after.Zel.ZELMqqtHost, "mqtts://x");
  EXPECT_EQ(after.Log.LogLevel, "error");
  EXPECT_EQ(after.Storage.FileName, "/keep/storage.db");
  EXPECT_EQ(after.Log.LogFileName, "/keep/zela.log");
  EXPECT_EQ(DecodeYaml(Read(file_))->ZELAPort, 7777);  // saved

  // The lite form must accept its own output; here it is applied over equal settings, so the host
  // stays the same.
  ASSERT_TRUE(holder_->FromByteArrayLite(*holder_->AsByteArrayLite()));
  EXPECT_EQ(holder_->GetSettings().Zel.ZELMqqtHost, "mqtts://x");
}

TEST_F(ExchangeTest, PartialImportZeroesTheRest) {
  // Four ways to give no value: null, a bare value where a wrapper is expected, a wrapper without
  // "value", and a key left out. Each yields zero or an empty string. The range check does not
  // apply to these: zelu_port ends as 0 and the import succeeds, though an explicit 0 is refused.
  // Paths and version are not part of the document and keep their values.
  ASSERT_TRUE(holder_->FromByteArray(
      R"({"head":{"x":1},"settings":{"zela_port":{"value":6000},"zelu_port":{"value":null},)"
      R"("log_level":"not wrapped","zel_mqtt_port":{"other":1}}})"));
  AgentConfig c = holder_->GetSettings();
  EXPECT_EQ(c.ZELAPort, 6000);
  EXPECT_EQ(c.ZELUPort, 0);
  EXPECT_EQ(c.Log.LogLevel, "");
  EXPECT_EQ(c.Zel.ZELMqqtPort, 0);
  EXPECT_EQ(c.Zel.ZELMqqtHost, "");
  EXPECT_EQ(c.Monitoring.StaticTimeout, 0);
  EXPECT_EQ(c.Storage.FileName, "/etc/zel/agent/storage.db");
  EXPECT_EQ(c.Info.Version, "1.1.0");
}

TEST_F(ExchangeTest, FailedImportsChangeNothing) {
  struct Case {
    std::string name, doc, error;
  };
  // The expected errors are prefixes, as some go on with the parser's own detail. A top-level
  // array is valid JSON but is reported like malformed text, because an object is required. 1.5 is
  // refused rather than cut to 1.
  const Case cases[] = {
      {"string port", R"({"settings":{"zela_port":{"value":"6000"}}})",
       "ошибка в unwrapSettings: unmarshal в поле zela_port: "},
      {"no settings", R"({"head":{}})",
       "ошибка в unwrapSettings: поле 'settings' отсутствует в структуре"},
      {"settings list", R"({"settings":[1]})",
       "ошибка в unwrapSettings: поле 'settings' должно быть объектом"},
      {"not json", "{", "не удалось распарсить json: "},
      {"array", "[1]", "не удалось распарсить json: "},
      {"float port", R"({"settings":{"zela_port":{"value":1.5}}})",
       "ошибка в unwrapSettings: unmarshal в поле zela_port: "},
  };
  // Taken once for all cases, so a change made by an earlier case would also show up in the later
  // ones.
  std::string fileBefore = Read(file_);
  AgentConfig before = holder_->GetSettings();
  for (const auto& c : cases) {
    auto st = holder_->FromByteArray(c.doc);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text().substr(0, c.error.size()), c.error) << st.error().Text();
    EXPECT_EQ(holder_->GetSettings(), before) << c.name;
    EXPECT_EQ(Read(file_), fileBefore) << c.name;
  }
  // The lite form has no wrappers to take off, so a wrong type is reported as a parse failure and
  // not under unwrapSettings.
  auto lite = holder_->FromByteArrayLite(R"({"settings":{"zela_port":"x"}})");
  ASSERT_FALSE(lite);
  EXPECT_TRUE(lite.error().Text().starts_with("не удалось распарсить json: ")) << lite.error().Text();
  EXPECT_EQ(holder_->GetSettings(), before);
}

TEST_F(ExchangeTest, ImportsWithAValueOutOfRangeAreRefusedWhole) {
  const AgentConfig before = holder_->GetSettings();
  // Each document also moves the broker, so a refused one shows that nothing of it was taken.
  Json full = Parse(holder_->AsByteArray());
  Json lite = Parse(holder_->AsByteArrayLite());
  full["settings"]["zel_mqtt_host"]["value"] = "mqtts://imported";
  lite["settings"]["zel_mqtt_host"] = "mqtts://imported";
  for (const auto& s : kNumericSettings) {
    for (int64_t v : s.probes) {
      for (bool wrapped : {true, false}) {
        SCOPED_TRACE(fmt::format("{} {} = {}", wrapped ? "full" : "lite", s.json, v));
        // A fresh copy for each probe keeps all other keys in range, so the error must consist of
        // exactly one entry.
        Json doc = wrapped ? full : lite;
        (wrapped ? doc["settings"][s.json]["value"] : doc["settings"][s.json]) = v;
        // Read again on each pass: an accepted probe rewrites the file, and the reset at the end
        // of the loop restores only the settings in memory.
        const std::string fileBefore = Read(file_);
        auto st = wrapped ? holder_->FromByteArray(doc.dump())
                          : holder_->FromByteArrayLite(doc.dump());
        AgentConfig after = holder_->GetSettings();
        // For zela_port, 0 and 65536 end here while 1 and 65535 go on; for the log depths even -1
        // goes on, as their range is that of a 32-bit int.
        if (v < s.min || v > s.max) {
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().Text(), OutOfRange(s, s.json, v));
          EXPECT_EQ(after, before);
          EXPECT_EQ(Read(file_), fileBefore);
          continue;
        }
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(s.field(after), v);
        EXPECT_EQ(after.Zel.ZELMqqtHost, "mqtts://imported");
        auto saved = DecodeYaml(Read(file_));
        ASSERT_TRUE(saved);
        EXPECT_EQ(s.field(*saved), v);
        // Back to the starting settings, so that the next refused probe can be compared with the
        // same snapshot.
        holder_->UpdateSettings(before);
      }
    }
  }
}

TEST_F(ExchangeTest, RefusedImportNamesEveryKeyOutOfRange) {
  std::string fileBefore = Read(file_);
  AgentConfig before = holder_->GetSettings();
  // Three of the four values are out of range, the last by one second. The message lists just
  // those three, joined by "; ". The static period is missing from the document and is not
  // reported, although its minimum is 1.
  auto st = holder_->FromByteArray(
      R"({"settings":{"zela_port":{"value":70000},"zelu_port":{"value":5051},)"
      R"("zel_mqtt_port":{"value":0},"dynamic_data_timeout_in_sec":{"value":31536001}}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "zela_port: значение 70000 вне допустимого диапазона 1–65535; "
            "zel_mqtt_port: значение 0 вне допустимого диапазона 1–65535; "
            "dynamic_data_timeout_in_sec: значение 31536001 вне допустимого диапазона 1–31536000");
  EXPECT_EQ(holder_->GetSettings(), before);
  EXPECT_EQ(Read(file_), fileBefore);
}

TEST_F(ExchangeTest, FileWithoutInfoExportsZeroTime) {
  std::string file = Path("noinfo.yml");
  // With no info section the time stays at its zero value, year 1. The write at start stamps the
  // file, but the holder keeps what it read, and the export uses the holder's value.
  Write(file, "zela_port: 1\n");
  auto holder = Make(file);
  Json doc = Parse(holder->AsByteArray());
  EXPECT_EQ(doc["head"]["modified"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace zel::config::testing
