// zel-platform-sim: a local stand-in for the platform. Serves the authorization service over
// HTTPS and runs a TLS MQTT broker, both with a certificate authority of its own, and prints
// where they are as one JSON line on standard output.

#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "foundation/record.h"
#include "platform_sim/auth_service.h"
#include "platform_sim/broker.h"
#include "platform_sim/cert_authority.h"

namespace {

namespace sim = zel::platform_sim;

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The CA of an earlier run is kept, so that agents configured to trust it keep working.
zel::Result<sim::CertificateFiles> Certificates(const std::filesystem::path& dir,
                                                const std::string& host) {
  sim::CertificateFiles files{dir / "ca.pem", dir / "ca.key", dir / "server.pem",
                              dir / "server.key"};
  if (std::filesystem::exists(files.caCert) && std::filesystem::exists(files.serverCert) &&
      std::filesystem::exists(files.serverKey))
    return files;
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  if (host != "127.0.0.1" && host != "localhost" && host != "0.0.0.0" && host != "::")
    hosts.insert(hosts.begin(), host);
  return sim::CreateCertificateAuthority(dir, hosts, "zel platform simulator CA");
}

int Run(int argc, char** argv) {
  CLI::App app{"Local stand-in for the platform: authorization service and MQTT broker"};
  std::string host = "127.0.0.1", stateDir, failure = "none", mosquitto = "mosquitto";
  int authPort = 0, mqttPort = 0, tokenLifetime = 3600;
  bool noBroker = false;
  sim::AuthSettings settings;
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--auth-port", authPort, "HTTPS port of the authorization service (0: any free)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--mqtt-port", mqttPort, "MQTT/TLS port of the broker (0: any free)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--state-dir", stateDir, "certificates, agents and broker files (default: new temp dir)");
  app.add_option("--token-lifetime", tokenLifetime, "seconds a token lives")
      ->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--connection-ttl", settings.connectionTTL, "seconds of a connection window")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--next-connection", settings.nextConnection, "seconds between windows")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--poll-period", settings.timeoutPeriod, "seconds between time-out queries")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--fail", failure,
                 "failure mode: none, unavailable, wrong-secret, reject-registration, bad-json")
      ->capture_default_str();
  app.add_option("--fail-count", settings.failCount,
                 "requests that fail before normal service (0: all)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--no-broker", noBroker, "serve only the authorization service");
  app.add_option("--mosquitto", mosquitto, "broker program")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  auto mode = sim::ParseFailureMode(failure);
  if (!mode) {
    std::cerr << mode.error().Text() << "\n";
    return 2;
  }
  settings.failure = *mode;
  settings.tokenLifetime = std::chrono::seconds(tokenLifetime);

  if (stateDir.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "zel-platform-sim-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
      std::cerr << "cannot create a state directory\n";
      return 1;
    }
    stateDir = templ;
  }
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  stateDir = std::filesystem::absolute(stateDir).string();
  auto certs = Certificates(std::filesystem::path(stateDir) / "ca", host);
  if (!certs) {
    std::cerr << "certificates: " << certs.error().Text() << "\n";
    return 1;
  }
  if (host != "127.0.0.1" && host != "::1" && host != "localhost")
    std::cerr << "warning: the broker accepts any login; it listens on " << host << "\n";

  // Signals are taken synchronously below; the serving threads must not see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::Broker broker;
  std::string mqttURL;
  if (!noBroker) {
    sim::Broker::Settings bs{host, mqttPort, stateDir, mosquitto};
    if (auto st = broker.Start(bs, *certs); !st) {
      std::cerr << "broker: " << st.error().Text() << "\n";
      return 1;
    }
    mqttURL = fmt::format("mqtts://{}:{}", UrlHost(host), broker.Port());
  }
  settings.mqttURL = mqttURL;

  sim::AuthService auth(settings, stateDir);
  if (auto st = auth.Start(host, authPort, *certs); !st) {
    std::cerr << "authorization service: " << st.error().Text() << "\n";
    return 1;
  }

  zel::Json line;
  line["auth_url"] = fmt::format("https://{}:{}", UrlHost(host), auth.Port());
  line["mqtt_url"] = mqttURL;
  line["mqtt_host"] = noBroker ? "" : "mqtts://" + UrlHost(host);
  line["mqtt_port"] = noBroker ? 0 : broker.Port();
  line["ca_file"] = certs->caCert.string();
  line["state_dir"] = stateDir;
  std::cout << line.dump() << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  auth.Stop();
  broker.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zel-platform-sim: " << e.what() << "\n";
    return 1;
  }
}
