/*
 * Holds the agent's settings as plain value records and, beside them, constexpr tables that tie
 * each field to its YAML or JSON key, environment variable, title and default text. AgentConfig
 * gathers the smaller records, and its table refers to theirs. AtomicConfig handles AgentConfig as
 * one value: it decodes it from YAML or takes it from the provider, publishes it as a snapshot,
 * then lays the environment over it. The tables are written by hand, so a field added to a struct
 * needs its own entry there.
 */
#pragma once

#include <cstdint>
#include <string>

#include "foundation/record.h"
#include "foundation/timestamp.h"

namespace zel::config {

// Placeholders: a device is pointed at its platform through the settings file or the
// environment (ZEL_MQTT_HOST, ZEL_REG_HOST).
inline constexpr std::string_view kDefaultBrokerAddress = "mqtts://mqtt.platform.invalid";
// Both defaults end in .invalid, a reserved domain that does not resolve, so an agent left on them
// fails to connect instead of reaching some other host.
inline constexpr std::string_view kDefaultAuthAddress = "https://auth.platform.invalid";

inline constexpr std::string_view kProductName = "ZELA";
inline constexpr std::string_view kMetaVersion = "1.1.0";

struct StorageConfig {
  // Left empty by the settings file, it becomes storage.db in the config directory during loading,
  // before the environment is applied.
  std::string FileName;
  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct Product {
  std::string Name;
  friend bool operator==(const Product&, const Product&) = default;
};

struct InfoConfig {
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // this struct.
  config::Product Product;
  std::string Version;
  // Each write of the file stamps the current time into the copy being written; the settings in
  // memory keep the earlier value.
  Timestamp Modified;

  // Overwrites whatever name and version were decoded, but leaves Modified alone, so the time read
  // from the file survives loading.
  void fillInfo() {
    Product.Name = std::string(kProductName);
    Version = std::string(kMetaVersion);
  }
  friend bool operator==(const InfoConfig&, const InfoConfig&) = default;
};

struct ZELConfig {
  // The default carries its scheme, and GetMqqtAddress() only appends the port: with 8883 the
  // result is this text followed by ":8883".
  std::string ZELMqqtHost;
  int64_t ZELMqqtPort = 0;
  std::string ZELRegHost;

  // "<host>:<port>", the broker address handed to the platform client.
  std::string GetMqqtAddress() const { return fmt::format("{}:{}", ZELMqqtHost, ZELMqqtPort); }
  friend bool operator==(const ZELConfig&, const ZELConfig&) = default;
};

struct LogConfig {
  std::string LogFileName;
  std::string LogLevel;
  int64_t LogMaxSize = 0;  // applied as the age limit of old files, in days
  int64_t LogMaxAge = 0;   // applied as the size limit of one file, in megabytes
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct MonitoringConfig {
  int64_t StaticTimeout = 0;
  int64_t DynamicTimeout = 0;
  friend bool operator==(const MonitoringConfig&, const MonitoringConfig&) = default;
};

// GetSettings() hands out a copy, so a change to it takes effect only through UpdateSettings(). A
// default-constructed value has zero ports and timeouts until loading or the defaults fill it.
struct AgentConfig {
  StorageConfig Storage;
  int64_t ZELAPort = 0;
  int64_t ZELUPort = 0;
  InfoConfig Info;
  ZELConfig Zel;
  LogConfig Log;
  MonitoringConfig Monitoring;

  std::string GetMqqtAddress() const { return Zel.GetMqqtAddress(); }
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The type_identity argument only selects the overload, so no record has to be built.
// Argument-dependent lookup finds it through the record's namespace, so it must stay in
// zel::config.
constexpr auto Describe(std::type_identity<StorageConfig>) {
  return record::Record<StorageConfig>(
      "StorageConfig", record::F("FileName", &StorageConfig::FileName,
                                 {.nojson = true, .yaml = "file", .env = "ZELA_STORAGE_FILE"}));
}

constexpr auto Describe(std::type_identity<Product>) {
  return record::Record<Product>("Product",
                                 record::F("Name", &Product::Name, {.nojson = true, .yaml = "-"}));
}

constexpr auto Describe(std::type_identity<InfoConfig>) {
  using record::F;
  return record::Record<InfoConfig>(
      "InfoConfig", F("Product", &InfoConfig::Product, {.nojson = true, .yaml = "-"}),
      F("Version", &InfoConfig::Version, {.nojson = true, .yaml = "-"}),
      F("Modified", &InfoConfig::Modified, {.nojson = true, .yaml = "modified"}));
}

constexpr auto Describe(std::type_identity<ZELConfig>) {
  using record::F;
  // The host defaults share their constants with DefaultProvider::Defaults(), but the port is a
  // separate literal in each place: change both together.
  return record::Record<ZELConfig>(
      "ZELConfig",
      F("ZELMqqtHost", &ZELConfig::ZELMqqtHost,
        {.json = "zel_mqtt_host", .yaml = "zel_host", .title = "Адрес сервера",
         .def = kDefaultBrokerAddress, .env = "ZEL_MQTT_HOST"}),
      F("ZELMqqtPort", &ZELConfig::ZELMqqtPort,
        {.json = "zel_mqtt_port", .yaml = "zel_port", .title = "Порт сервера", .def = "8883",
         .env = "ZEL_MQTT_PORT"}),
      F("ZELRegHost", &ZELConfig::ZELRegHost,
        {.json = "zel_reg_host", .yaml = "zel_reg_host", .title = "Адрес сервера авторизации",
         .def = kDefaultAuthAddress, .env = "ZEL_REG_HOST"}));
}

constexpr auto Describe(std::type_identity<LogConfig>) {
  using record::F;
  // Keys and member names cross here: log_depth_in_days: 30 lands in LogMaxSize and means 30 days,
  // while log_depth_in_mb lands in LogMaxAge. The pairing has to stay, as settings files rely on
  // the keys.
  return record::Record<LogConfig>(
      "LogConfig",
      F("LogFileName", &LogConfig::LogFileName,
        {.nojson = true, .yaml = "file", .env = "ZELA_LOG_FILE"}),
      F("LogLevel", &LogConfig::LogLevel,
        {.json = "log_level", .yaml = "log_level", .title = "Уровень логирования",
         .allowed = "debug,warn,info", .env = "ZELA_LOG_LEVEL"}),
      F("LogMaxSize", &LogConfig::LogMaxSize,
        {.json = "log_depth_in_days", .yaml = "log_depth_in_days",
         .title = "Глубина хранения логов в днях", .def = "30", .env = "ZELA_LOG_DEPTH_IN_DAYS"}),
      F("LogMaxAge", &LogConfig::LogMaxAge,
        {.json = "log_depth_in_mb", .yaml = "log_depth_in_mb",
         .title = "Глубина хранения логов в мегабайтах", .def = "100",
         .env = "ZELA_LOG_DEPTH_IN_MB"}));
}

constexpr auto Describe(std::type_identity<MonitoringConfig>) {
  using record::F;
  // Both values are in seconds: 86400 is 24 hours, 1200 is 20 minutes. DefaultProvider::Defaults()
  // repeats them as numbers.
  return record::Record<MonitoringConfig>(
      "MonitoringConfig",
      F("StaticTimeout", &MonitoringConfig::StaticTimeout,
        {.json = "static_data_timeout_in_sec", .yaml = "static_data_timeout_in_sec",
         .title = "Периодичность отправки данных мониторинга static", .def = "86400",
         .env = "ZELA_STATIC_DATA_TIMEOUT_IN_SEC"}),
      F("DynamicTimeout", &MonitoringConfig::DynamicTimeout,
        {.json = "dynamic_data_timeout_in_sec", .yaml = "dynamic_data_timeout_in_sec",
         .title = "Периодичность отправки данных мониторинга dynamic", .def = "1200",
         .env = "ZELA_DYNAMIC_DATA_TIMEOUT_IN_SEC"}));
}

constexpr auto Describe(std::type_identity<AgentConfig>) {
  using record::F;
  // Storage has its own "storage" key, which keeps its "file" apart from the "file" of the
  // embedded LogConfig. The embedded records get no key here, so their field keys should stay
  // distinct from each other and from the ports.
  return record::Record<AgentConfig>(
      "AgentConfig",
      F("Storage", &AgentConfig::Storage, {.nojson = true, .yaml = "storage", .yamlOmitEmpty = true}),
      F("ZELAPort", &AgentConfig::ZELAPort,
        {.json = "zela_port", .yaml = "zela_port", .yamlOmitEmpty = true,
         .title = "Порт агента для бизнес-приложений", .def = "5050", .env = "ZELA_PORT"}),
      F("ZELUPort", &AgentConfig::ZELUPort,
        {.json = "zelu_port", .yaml = "zelu_port", .yamlOmitEmpty = true,
         .title = "Порт агента для обновителя(апдейтера)", .def = "5051", .env = "ZELU_PORT"}),
      F("Info", &AgentConfig::Info, {.nojson = true, .yaml = "info"}),
      F("ZELConfig", &AgentConfig::Zel, {.embedded = true}),
      F("LogConfig", &AgentConfig::Log, {.embedded = true}),
      F("MonitoringConfig", &AgentConfig::Monitoring, {.embedded = true}));
}

}  // namespace zel::config
