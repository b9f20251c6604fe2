/*
 * Gives the settings tests a private place to run in and one table of numeric settings to loop
 * over. The fixture moves into an empty temporary directory and clears the agent's variables; a
 * test then writes a file, builds a holder on it and reads back what was saved. The table lets the
 * same values go through the file, the environment and JSON imports, with one helper for the range
 * message they share.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace zel::config::testing {

// A temp directory as the working directory, and environment variables restored afterwards.
// The numeric settings as each source names them, the values they may take, and values to try.
struct NumericSetting {
  std::string json, yaml, env;  // yaml: the section path in the file
  int64_t min, max, def;
  // Returns a reference, so one entry can both set the expected value and read the loaded one.
  int64_t& (*field)(AgentConfig&);
  std::vector<int64_t> probes;
};

inline const std::vector<int64_t> kPortProbes = {0, 1, 65535, 65536, -1, 70000};
// One year is 31536000 s.
inline const std::vector<int64_t> kPeriodProbes = {0, 1, 31536000, 31536001, -1};
// 0 or below leaves the logger's own limit; the logger takes an int.
inline const std::vector<int64_t> kLogProbes = {0,          -1,         2147483647,
                                                2147483648, -2147483648, -2147483649};

// Rows keep the order in which the record declares its numeric fields, because a test compares the
// keys as a sequence. The probe lists are copied in during initialization, so they must stay
// defined above.
inline const NumericSetting kNumericSettings[] = {
    {"zela_port", "zela_port", "ZELA_PORT", 1, 65535, 5050,
     [](AgentConfig& c) -> int64_t& { return c.ZELAPort; }, kPortProbes},
    {"zelu_port", "zelu_port", "ZELU_PORT", 1, 65535, 5051,
     [](AgentConfig& c) -> int64_t& { return c.ZELUPort; }, kPortProbes},
    {"zel_mqtt_port", "zelconfig.zel_port", "ZEL_MQTT_PORT", 1, 65535, 8883,
     [](AgentConfig& c) -> int64_t& { return c.Zel.ZELMqqtPort; }, kPortProbes},
    {"log_depth_in_days", "logconfig.log_depth_in_days", "ZELA_LOG_DEPTH_IN_DAYS", -2147483648,
     2147483647, 50, [](AgentConfig& c) -> int64_t& { return c.Log.LogMaxSize; }, kLogProbes},
    {"log_depth_in_mb", "logconfig.log_depth_in_mb", "ZELA_LOG_DEPTH_IN_MB", -2147483648,
     2147483647, 30,
     [](AgentConfig& c) -> int64_t& { return c.Log.LogMaxAge; }, kLogProbes},
    {"static_data_timeout_in_sec", "monitoringconfig.static_data_timeout_in_sec",
     "ZELA_STATIC_DATA_TIMEOUT_IN_SEC", 1, 31536000, 86400,
     [](AgentConfig& c) -> int64_t& { return c.Monitoring.StaticTimeout; }, kPeriodProbes},
    {"dynamic_data_timeout_in_sec", "monitoringconfig.dynamic_data_timeout_in_sec",
     "ZELA_DYNAMIC_DATA_TIMEOUT_IN_SEC", 1, 31536000, 1200,
     [](AgentConfig& c) -> int64_t& { return c.Monitoring.DynamicTimeout; }, kPeriodProbes},
};

// "<name>: значение <v> вне допустимого диапазона <min>–<max>"
inline std::string OutOfRange(const NumericSetting& s, std::string_view name, int64_t v) {
  // The name is a parameter because sources differ: the broker port is zelconfig.zel_port in the
  // file but ZEL_MQTT_PORT in the environment.
  return fmt::format("{}: значение {} вне допустимого диапазона {}–{}", name, v, s.min, s.max);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zel-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    // A .env file in the working directory is read as well, so starting in an empty one keeps a
    // stray file out of the test.
    std::filesystem::current_path(dir_);
    for (const char* name : kVars) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kVars) ::unsetenv(name);
    // Leave before deleting: otherwise the process would sit in a removed directory and the next
    // SetUp could not read its current path.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened reads as an empty string, so check existence separately where
    // that matters.
    s << in.rdbuf();
    return s.str();
  }
  // Loading writes the file back, so a test that needs the text as it was must read it before this
  // call.
  std::shared_ptr<IConfig> Make(const std::string& file) {
    return NewConfig(std::make_shared<DefaultProvider>(), file);
  }

  static constexpr const char* kVars[] = {
      "ZELA_STORAGE_FILE", "ZELA_PORT", "ZELU_PORT", "ZEL_MQTT_HOST", "ZEL_MQTT_PORT",
      "ZEL_REG_HOST", "ZELA_LOG_FILE", "ZELA_LOG_LEVEL", "ZELA_LOG_DEPTH_IN_DAYS",
      "ZELA_LOG_DEPTH_IN_MB", "ZELA_STATIC_DATA_TIMEOUT_IN_SEC",
      "ZELA_DYNAMIC_DATA_TIMEOUT_IN_SEC"};
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

}  // namespace zel::config::testing
