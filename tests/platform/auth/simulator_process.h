/*
 * Starts the simulator for a test, waits for its first output line and keeps that line as JSON,
 * from which the accessors answer. SSL_CERT_FILE belongs to the whole process, so only one
 * Simulator should live at a time: a second would replace the first one's root, and whichever ends
 * first unsets it.
 */
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/record.h"
#include "support/capture_log.h"
#include "support/process.h"

namespace zel::testing {

// The simulator binary as a child process and the addresses it printed on its first line. Its
// authority becomes the trusted root of this process (SSL_CERT_FILE) while it runs.
class Simulator {
 public:
  Simulator(const std::filesystem::path& stateDir, std::vector<std::string> extra)
      : stateDir_(stateDir), out_(stateDir.string() + "-out") {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(out_);
    std::vector<std::string> argv = {ZEL_PLATFORM_SIM, "--state-dir", stateDir.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.emplace(argv, std::map<std::string, std::string>{}, out_);
    // An early exit ends the wait as well, so a child that dies at once is reported without
    // sitting out the timeout.
    const bool printed = Eventually([&] {
      return proc_->Stdout().find('\n') != std::string::npos || proc_->Wait(0ms).has_value();
    });
    if (!printed || proc_->Stdout().find('\n') == std::string::npos)
      throw std::runtime_error("simulator did not start: " + proc_->Stderr());
    // Only the text before the first newline is parsed; later output does not matter.
    addresses_ = Json::parse(proc_->Stdout().substr(0, proc_->Stdout().find('\n')));
    ::setenv("SSL_CERT_FILE", addresses_["ca_file"].get<std::string>().c_str(), 1);
  }
  ~Simulator() {
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(std::chrono::seconds(20));
    ::unsetenv("SSL_CERT_FILE");
  }
  std::string AuthURL() const { return addresses_["auth_url"]; }
  std::string MqttURL() const { return addresses_["mqtt_url"]; }
  std::string CAFile() const { return addresses_["ca_file"]; }
  const Json& Addresses() const { return addresses_; }
  const std::filesystem::path& StateDir() const { return stateDir_; }
  Process& Proc() { return *proc_; }

 private:
  std::filesystem::path stateDir_;
  std::filesystem::path out_;
  // Optional because the process can start only after the constructor body has created out_.
  std::optional<Process> proc_;
  Json addresses_;
};

}  // namespace zel::testing
