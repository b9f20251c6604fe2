#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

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
  // Writes `copy` to the file with "modified" set to now; the Locked form with save_mu_ held.
  Status writeRecord(AgentConfig copy);
  Status writeRecordLocked(AgentConfig copy);
  // Keeps a correction made while loading and writes it to standard error.
  void report(std::vector<std::string> problems);

  std::atomic<std::shared_ptr<const AgentConfig>> data_;
  std::string filePath_;
  std::shared_ptr<const Provider> provider_;
  std::mutex save_mu_;  // one file write at a time
  // An undecodable file whose copy could not be made: the defaults must not replace it.
  bool keepFile_ = false;
  // The start's write of the file waits for CompleteStart.
  bool deferStartSave_ = false;
  bool startSavePending_ = false;
  std::optional<AgentConfig> startRecord_;  // what the deferred write writes
  mutable std::mutex problems_mu_;
  std::vector<std::string> problems_;  // guarded by problems_mu_
};

}  // namespace zel::config
