#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "foundation/error.h"
#include "platform_sim/cert_authority.h"

namespace zel::platform_sim {

// A mosquitto broker run as a child process: one TLS listener with the simulator's own
// certificate authority, its configuration, log and persistent sessions in the state directory.
class Broker {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    std::filesystem::path stateDir;
    std::string program = "mosquitto";  // looked up in PATH, then /usr/sbin
  };

  Broker() = default;
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Writes the configuration, starts the broker and waits until it accepts connections.
  Status Start(const Settings& settings, const CertificateFiles& certs);
  void Stop();
  int Port() const { return port_; }

 private:
  Status StartOnce(const std::string& program, const Settings& settings,
                   const CertificateFiles& certs);

  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace zel::platform_sim
