#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include "config/atomic_config.h"
#include "config/env.h"
#include "config/yaml_codec.h"
#include "log/logger.h"
#include "os/system.h"

namespace zel::config {
namespace {

namespace fs = std::filesystem;

void checkMandatoryParameters(AgentConfig& c) {
  if (c.Log.LogFileName.empty()) c.Log.LogFileName = (fs::path(GetLogDir()) / "zela.log").string();
  if (c.Storage.FileName.empty())
    c.Storage.FileName = (fs::path(GetConfigDir()) / "storage.db").string();
}

}  // namespace

AgentConfig DefaultProvider::Defaults() {
  AgentConfig c;
  c.Storage.FileName = (fs::path(GetConfigDir()) / "storage.db").string();
  c.ZELAPort = 5050;
  c.ZELUPort = 5051;
  c.Info.fillInfo();
  c.Info.Modified = Timestamp::Now();
  c.Zel.ZELMqqtHost = std::string(kDefaultBrokerAddress);
  c.Zel.ZELMqqtPort = 8883;
  c.Zel.ZELRegHost = std::string(kDefaultAuthAddress);
  c.Log.LogFileName = (fs::path(GetLogDir()) / "zela.log").string();
  c.Log.LogLevel = "debug";
  c.Log.LogMaxSize = 50;
  c.Log.LogMaxAge = 30;
  c.Monitoring.StaticTimeout = 86400;
  c.Monitoring.DynamicTimeout = 1200;
  return c;
}

Result<AgentConfig> DefaultProvider::GetConfig() const { return Defaults(); }

std::string ConfigFilePath() {
  const char* env = std::getenv("CONFIG_FILE");
  if (env && *env) return env;
  return (fs::path(GetConfigDir()) / "config.yml").string();
}

namespace {

std::shared_ptr<IConfig> Build(std::shared_ptr<const Provider> provider, std::string filePath,
                               bool deferStartSave) {
  auto c = std::make_shared<AtomicConfig>(std::move(provider), std::move(filePath), deferStartSave);
  if (!c->Load()) c->init();
  c->applyEnvOverrides();
  return c;
}

}  // namespace

std::shared_ptr<IConfig> NewConfig(std::shared_ptr<const Provider> provider, std::string filePath) {
  return Build(std::move(provider), std::move(filePath), false);
}

std::shared_ptr<IConfig> NewConfigDeferred(std::shared_ptr<const Provider> provider,
                                           std::string filePath) {
  return Build(std::move(provider), std::move(filePath), true);
}

AgentConfig PeekSettings(const std::string& filePath) {
  std::optional<AgentConfig> settings;
  if (std::ifstream in{filePath, std::ios::binary}) {
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<std::string> ignored;
    if (auto decoded = DecodeYaml(buf.str(), ignored)) settings = std::move(*decoded);
  }
  if (!settings) settings = DefaultProvider::Defaults();
  checkMandatoryParameters(*settings);
  if (auto overlaid = OverlayEnvironment(*settings, nullptr)) settings = std::move(*overlaid);
  return *settings;
}

AtomicConfig::AtomicConfig(std::shared_ptr<const Provider> provider, std::string filePath,
                           bool deferStartSave)
    : data_(std::make_shared<const AgentConfig>()),
      filePath_(std::move(filePath)),
      provider_(std::move(provider)),
      deferStartSave_(deferStartSave) {}

Status AtomicConfig::CompleteStart() {
  if (!std::exchange(startSavePending_, false)) return {};
  // Made only now, with what is written into it: a start that ends before (a service command, a
  // store held by another agent) leaves no empty file behind.
  auto existed = CheckOrCreateFile(filePath_);
  if (!existed) return std::unexpected(existed.error());
  auto written = writeRecord(*startRecord_);
  if (!written && !*existed) ::unlink(filePath_.c_str());  // the empty file made just now
  return written;
}

AgentConfig AtomicConfig::GetSettings() const { return *data_.load(); }

void AtomicConfig::UpdateSettings(AgentConfig settings) {
  data_.store(std::make_shared<const AgentConfig>(std::move(settings)));
}

bool AtomicConfig::Load() {
  if (deferStartSave_) {
    // The folder and the file are made when the start's write is made.
    std::error_code ec;
    if (!fs::exists(filePath_, ec)) return false;
  } else {
    auto existed = CheckOrCreateFile(filePath_);
    if (!existed || !*existed) return false;
  }
  std::ifstream in(filePath_, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  in.close();
  std::string text = buf.str();
  std::vector<std::string> problems;
  auto decoded = DecodeYaml(text, problems);
  if (!decoded) {
    // Keep what could not be read: the defaults are about to overwrite the file. The copy is
    // written whole or not at all, so an older copy is never replaced by a torn one; an empty
    // file holds nothing to keep and leaves an older copy alone.
    if (text.empty()) {
      report({fmt::format("Файл настроек {} пуст: используются настройки по умолчанию", filePath_)});
      return false;
    }
    struct stat st {};
    mode_t mode = ::stat(filePath_.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    const std::string copy = filePath_ + ".invalid";
    auto kept = WriteFileAtomic(copy, text, mode);
    // Without the copy, the file itself is all that is left of it: it is not overwritten.
    keepFile_ = !kept.has_value();
    report({kept ? fmt::format("Файл настроек {} не прочитан: {}; его содержимое сохранено в {}, "
                               "используются настройки по умолчанию",
                               filePath_, decoded.error().Text(), copy)
                 : fmt::format("Файл настроек {} не прочитан: {}; копию {} записать не удалось ({}), "
                               "файл оставлен как есть, используются настройки по умолчанию",
                               filePath_, decoded.error().Text(), copy, kept.error().Text())});
    return false;
  }
  for (auto& p : problems) p = fmt::format("Файл настроек {}, {}", filePath_, p);
  report(std::move(problems));
  decoded->Info.fillInfo();
  checkMandatoryParameters(*decoded);
  UpdateSettings(std::move(*decoded));
  saveAtStart();
  return true;
}

void AtomicConfig::saveAtStart() {
  if (deferStartSave_) {
    // What the file or the defaults gave, before the environment is laid over it: a variable
    // given for one run must not stay in the file.
    startRecord_ = GetSettings();
    startSavePending_ = true;
    return;
  }
  // The settings are in use either way; a file that could not be rewritten keeps what it had.
  (void)Save();
}

void AtomicConfig::init() {
  auto c = provider_ ? provider_->GetConfig() : DefaultProvider().GetConfig();
  if (!c) c = DefaultProvider().GetConfig();
  UpdateSettings(std::move(*c));
  if (keepFile_) return;
  // The defaults are in use either way; a file that could not be written is written at the next
  // save.
  saveAtStart();
}

void AtomicConfig::applyEnvOverrides() {
  LoadDotEnv(".env");
  std::vector<std::string> problems;
  auto overlaid = OverlayEnvironment(GetSettings(), &problems);
  report(std::move(problems));
  if (!overlaid) return;
  UpdateSettings(std::move(*overlaid));
}

void AtomicConfig::report(std::vector<std::string> problems) {
  zel::MutexLock lock(problemsMu_);
  for (auto& p : problems) {
    std::cerr << p << '\n';
    problems_.push_back(std::move(p));
  }
}

std::vector<std::string> AtomicConfig::LoadProblems() const {
  zel::MutexLock lock(problemsMu_);
  return problems_;
}

void LogLoadProblems(const IConfig& cnf, const Logger& log) {
  for (const auto& p : cnf.LoadProblems()) log.Warn().Msg(p);
}

Status AtomicConfig::Save() {
  // The snapshot is taken under the lock too, so the last save to finish wrote the newest one.
  zel::MutexLock lock(saveMu_);
  return writeRecordLocked(GetSettings());
}

Status AtomicConfig::writeRecord(AgentConfig copy) {
  zel::MutexLock lock(saveMu_);
  return writeRecordLocked(std::move(copy));
}

Status AtomicConfig::writeRecordLocked(AgentConfig copy) {
  copy.Info.Modified = Timestamp::Now();
  auto text = EncodeYaml(copy);
  if (!text) return std::unexpected(text.error());
  return WriteFileAtomic(filePath_, *text);
}

}  // namespace zel::config
