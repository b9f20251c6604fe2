#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/mutex.h"

namespace zel::config {

// IConfig over one atomically replaced snapshot and the YAML file at filePath.
class AtomicConfig : public IConfig {
 public:
  AtomicConfig(std::shared_ptr<const Provider> provider, std::string filePath,
               bool deferStartSave = false);

  Result<std::string> AsByteArray() const override;
  Result<std::string> AsByteArrayLite() const override;
  Status FromByteArray(std::string_view data) override;
  Status FromByteArrayLite(std::string_view data) override;
  Result<std::string> GetScheme() const override;

  AgentConfig GetSettings() const override;
  bool Load() override;
  Status Save() override;
  void UpdateSettings(AgentConfig settings) override;
  std::vector<std::string> LoadProblems() const override;
  Status CompleteStart() override;

  void init();
  void applyEnvOverrides();

 private:
  Status storeImported(AgentConfig imported);
  // The write every start makes, now or at CompleteStart.
  void saveAtStart();
  // Writes `copy` to the file with "modified" set to now.
  Status writeRecord(AgentConfig copy) ZEL_EXCLUDES(saveMu_);
  Status writeRecordLocked(AgentConfig copy) ZEL_REQUIRES(saveMu_);
  // Keeps a correction made while loading and writes it to standard error.
  void report(std::vector<std::string> problems);

  // Lock order: saveMu_ and problemsMu_ are never held together.
  std::atomic<std::shared_ptr<const AgentConfig>> data_;  // not under a lock: an atomic snapshot
  std::string filePath_;
  std::shared_ptr<const Provider> provider_;
  // One file write at a time. It guards no member: what it orders is the file itself.
  zel::Mutex saveMu_;
  // Not under a lock: the start fields below are set and read only by the thread that loads
  // the file and completes the start, before the settings are shared.
  // An undecodable file whose copy could not be made: the defaults must not replace it.
  bool keepFile_ = false;
  // The start's write of the file waits for CompleteStart.
  bool deferStartSave_ = false;
  bool startSavePending_ = false;
  std::optional<AgentConfig> startRecord_;  // what the deferred write writes
  mutable zel::Mutex problemsMu_;
  std::vector<std::string> problems_ ZEL_GUARDED_BY(problemsMu_);
};

}  // namespace zel::config
