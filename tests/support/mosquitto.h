#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/test_ca.h"

namespace zel::testing {

// A mosquitto broker of its own for one test: TLS only, on 127.0.0.1 and a free port, with the
// given authority's server certificate. Waits in its constructor until the broker accepts
// connections; stops the broker in its destructor. Throws std::runtime_error when it cannot
// start one.
class Mosquitto {
 public:
  struct Options {
    // When set, only this user with this password may connect (mosquitto's password file
    // cannot hold a user name with ':').
    std::string user;
    std::string password;
    // Lines appended to the configuration (an ACL file line, limits, ...).
    std::string extraConfig;
  };

  Mosquitto(const TestCA& ca, const std::filesystem::path& dir);
  Mosquitto(const TestCA& ca, const std::filesystem::path& dir, Options options);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int Port() const { return port_; }
  // "mqtts://127.0.0.1:<port>"
  std::string Address() const;
  // The broker's log so far (connections, will messages, subscriptions; everything it logs).
  std::string Log() const;
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

 private:
  bool start(int port);

  TestCA ca_;
  std::filesystem::path dir_;
  Options options_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and closed).
int FreeLoopbackPort();

}  // namespace zel::testing
