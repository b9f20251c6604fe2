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
    // Sessions saved in the broker's folder when it stops (SIGTERM) and read back when it
    // starts again, the way a broker keeps sessions across a restart.
    bool persistence = false;
  };

  Mosquitto(const TestCA& ca, const std::filesystem::path& dir);
  Mosquitto(const TestCA& ca, const std::filesystem::path& dir, Options options);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int Port() const { return port_; }
  // "mqtts://127.0.0.1:<port>"
  std::string Address() const;
  // The broker's log so far, over every run (connections, will messages, subscriptions;
  // everything it logs).
  std::string Log() const;
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  // Ends the broker with `signal` and waits until it has gone: SIGTERM is an orderly stop (a
  // persistent broker saves its sessions), SIGKILL a crash. Its clients see their links drop.
  void Stop(int signal = SIGTERM);
  // Starts the stopped broker again on the same port, with the same settings; throws
  // std::runtime_error when it cannot.
  void Restart();

 private:
  bool start(int port);

  TestCA ca_;
  std::filesystem::path dir_;
  Options options_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::string earlierLog_;  // of the runs before the current one
};

// A free port on 127.0.0.1, reserved for this test program until it ends: nothing listens on it
// (a connection is refused) and no other program takes it, but a child of the test that binds it
// with address reuse, as mosquitto and gRPC do, can listen on it.
int FreeLoopbackPort();

}  // namespace zel::testing
