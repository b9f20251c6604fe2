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
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zel-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    for (const char* name : kVars) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kVars) ::unsetenv(name);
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
    s << in.rdbuf();
    return s.str();
  }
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
