#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.h"
#include "foundation/error.h"

namespace zel {
class Logger;
}

namespace zel::config {

// Where settings come from when no usable file exists.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<AgentConfig> GetConfig() const = 0;
};

// The built-in defaults; never fails.
class DefaultProvider : public Provider {
 public:
  Result<AgentConfig> GetConfig() const override;
  static AgentConfig Defaults();
};

// The agent's settings: one atomic snapshot, its YAML file, and its exchange documents.
class IConfig {
 public:
  virtual ~IConfig() = default;
  // Full export: head and settings wrapped as {"key":{"value":v}}, keys sorted.
  virtual Result<std::string> AsByteArray() const = 0;
  // Lite export: head and the plain settings in declared order.
  virtual Result<std::string> AsByteArrayLite() const = 0;
  virtual Status FromByteArray(std::string_view data) = 0;
  virtual Status FromByteArrayLite(std::string_view data) = 0;
  // The machine-readable template of the settings.
  virtual Result<std::string> GetScheme() const = 0;

  virtual AgentConfig GetSettings() const = 0;
  virtual bool Load() = 0;
  virtual Status Save() = 0;
  virtual void UpdateSettings(AgentConfig settings) = 0;

  // What loading the settings had to correct (a value out of range in the file or the
  // environment, and the default taken instead), one line each, in the order found.
  virtual std::vector<std::string> LoadProblems() const { return {}; }
  // Writes the file as loading left it, when the holder was made with its start write deferred;
  // nothing otherwise, and nothing a second time.
  virtual Status CompleteStart() { return {}; }
};

// Loads the file (or falls back to the provider and writes the file), then overlays the
// environment (and ".env" in the working directory). Never fails. What it had to correct goes to
// standard error at once (no logger exists yet) and stays in LoadProblems for LogLoadProblems.
std::shared_ptr<IConfig> NewConfig(std::shared_ptr<const Provider> provider, std::string filePath);

// The same, but the file is written only by CompleteStart: the service calls it once it holds its
// store, so an agent started a second time by mistake rewrites nothing of the running one's.
std::shared_ptr<IConfig> NewConfigDeferred(std::shared_ptr<const Provider> provider,
                                           std::string filePath);

// The settings as a start would take them (file, defaults, environment), read without creating,
// writing or reporting anything: for commands that only look at a running agent.
AgentConfig PeekSettings(const std::string& filePath);

// Writes each of cnf.LoadProblems() to the log at warn level; the program calls it once its
// logger is built from the settings.
void LogLoadProblems(const IConfig& cnf, const Logger& log);

// The settings file path: "CONFIG_FILE" when set and non-empty, else /etc/zel/agent/config.yml.
std::string ConfigFilePath();

}  // namespace zel::config
