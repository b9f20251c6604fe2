#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace zel::testing {

// The ports of an agent's two local servers (applications, updater) on 127.0.0.1.
struct AgentPorts {
  int app = FreeLoopbackPort();
  int updater = FreeLoopbackPort();
};

// Starts the agent with `start` on `ports` and waits until both its local servers listen. The
// ports are reserved for the test program, but a program that binds with address reuse may still
// take one before the agent does; the agent then waits for it ("Порт ... занят"). Such an agent
// is killed and started again on new ports, which `ports` then holds. `log` reads the agent's log file, which may hold
// earlier agents' lines: only what comes after its size at the start counts. An agent that ends
// or never listens is handed back as it is, for the caller's own checks to report.
inline std::unique_ptr<Process> StartListening(
    AgentPorts& ports, const std::function<std::unique_ptr<Process>(const AgentPorts&)>& start,
    const std::function<std::string()>& log) {
  for (int attempt = 1;; ++attempt) {
    const size_t from = log().size();
    auto agent = start(ports);
    bool taken = false;
    auto since = [&] {
      std::string text = log();
      return from <= text.size() ? text.substr(from) : text;
    };
    (void)Eventually(
        [&] {
          const std::string text = since();
          taken = text.find("занят. Попытка") != std::string::npos;
          return taken ||
                 (text.find("Сервер приложений запущен") != std::string::npos &&
                  text.find("gRPC-сервер сервиса обновлений запущен") != std::string::npos) ||
                 agent->Wait(std::chrono::milliseconds(0)).has_value();
        },
        std::chrono::seconds(120));
    if (!taken || attempt == 5) return agent;
    agent->Signal(SIGKILL);
    (void)agent->Wait(std::chrono::seconds(30));
    ports = AgentPorts{};
  }
}

}  // namespace zel::testing
