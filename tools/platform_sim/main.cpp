// zel-platform-sim: a local stand-in for the platform. Serves the authorization service over
// HTTPS and runs a TLS MQTT broker, both with a certificate authority of its own, answers what
// agents send on the broker as the platform would, and prints where it all is as one JSON line on
// standard output. `zel-platform-sim send ...` hands a running agent a task through that broker.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "foundation/record.h"
#include "platform_sim/auth_service.h"
#include "platform_sim/broker.h"
#include "platform_sim/broker_link.h"
#include "platform_sim/broker_watch.h"
#include "platform_sim/cert_authority.h"
#include "platform_sim/conversation.h"
#include "platform_sim/message_log.h"
#include "platform_sim/tasks.h"
#include "platform_sim/windows.h"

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
  // All three files must be there for the earlier set to be reused; if one is missing, a new set
  // is created below.
  if (std::filesystem::exists(files.caCert) && std::filesystem::exists(files.serverCert) &&
      std::filesystem::exists(files.serverKey))
    return files;
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  if (host != "127.0.0.1" && host != "localhost" && host != "0.0.0.0" && host != "::")
    hosts.insert(hosts.begin(), host);
  return sim::CreateCertificateAuthority(dir, hosts, "zel platform simulator CA");
}

// Where a program on this host reaches a listener bound to `host`.
std::string LocalHost(const std::string& host) {
  // Wildcard addresses are for listening, not a target to connect to, so both become IPv4
  // loopback; any other host is returned as it is.
  return host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host;
}

// Everything under the platform's prefix: a wildcard can only stand for a whole level, and the
// levels here are "svc:..." and "agent:...".
const std::vector<std::string> kPlatformFilters = {"external/#"};

// kNone marks messages that are neither recorded nor answered.
enum class Direction { kFromAgent, kToAgent, kNone };

// Agents publish on external/svc:{service}/agent:{AUID}/...; tasks for agents go out on
// external/agent:{AUID}/svc:... and are recorded when they come back from the broker, whoever sent
// them. The platform's own answers are recorded as they are published, not again on their way
// back.
Direction Classify(std::string_view topic) {
  // The second topic level decides the sender: "external/svc:x/agent:A/..." comes from an agent.
  // Topics under "external/agent:" go to an agent, and of these only configuration tasks and those
  // ending in "/push_update" count as tasks.
  if (topic.starts_with("external/svc:")) return Direction::kFromAgent;
  if (!topic.starts_with("external/agent:")) return Direction::kNone;
  if (topic.find("/svc:plt.config/") != std::string_view::npos || topic.ends_with("/push_update"))
    return Direction::kToAgent;
  // The subscription covers the whole prefix, so the platform's own answers come back here too;
  // kNone keeps them from being logged twice.
  return Direction::kNone;
}

// The platform's side of the conversation on the broker: every message recorded, the
// registrations, verifications and notices answered.
class PlatformSide {
 public:
  // Both objects are held by reference and not owned, so they must outlive the link that calls
  // this handler.
  PlatformSide(sim::Conversation& conversation, sim::MessageLog& messages)
      : conversation_(conversation), messages_(messages) {}

  void operator()(sim::BrokerLink& link, const std::string& topic, const std::string& payload) {
    const Direction dir = Classify(topic);
    if (dir == Direction::kNone) return;
    // The incoming message is recorded before it is handled, so in the log a request stands ahead
    // of its answers.
    messages_.Record(
        dir == Direction::kToAgent ? sim::MessageLog::kToAgent : sim::MessageLog::kFromAgent, topic,
        payload);
    // A task is addressed to an agent, so it is only logged and never reaches the conversation.
    if (dir == Direction::kToAgent) return;
    for (const auto& out : conversation_.Handle(topic, payload)) {
      // An answer is logged only once Publish has succeeded. A failed one is reported and the loop
      // goes on with the remaining answers.
      if (auto st = link.Publish(out.topic, out.payload, out.qos); !st)
        std::cerr << "[platform] " << st.error().Text() << std::endl;
      else
        messages_.Record(sim::MessageLog::kToAgent, out.topic, out.payload);
    }
  }

 private:
  sim::Conversation& conversation_;
  sim::MessageLog& messages_;
};

// Standard output carries the task id alone (scripts read it), then with --wait the final
// status; what the operator reads along the way goes to standard error.
int RunSend(const sim::SendOptions& options, bool wait, int timeoutSeconds) {
  auto sent = sim::SendTask(options);
  if (!sent) {
    std::cerr << "zel-platform-sim send: " << sent.error().Text() << "\n";
    return 1;
  }
  if (!sent->window.empty()) std::cerr << sent->window << std::endl;
  // The flush matters with --wait: a script reading the pipe gets the task id at once, not when
  // the wait is over.
  std::cout << sent->taskID << std::endl;
  if (!wait) return 0;
  std::cerr << fmt::format("waiting up to {} s for the agent's final status", timeoutSeconds)
            << std::endl;
  if (sent->forApplication)
    std::cerr << "a configuration for an application: after the agent hands it over (done), "
                 "the application's own answer decides"
              << std::endl;
  // Each status is shown as it arrives; an application's task says which are its answers.
  auto show = [](const sim::TaskStatusSeen& seen, sim::StatusNote note) {
    std::cerr << "status: " << seen.status;
    if (!note.empty()) std::cerr << " (" << note << ")";
    if (!seen.error.empty()) std::cerr << ": " << seen.error;
    std::cerr << std::endl;
  };
  // The wait takes up from messagesFrom, which SendTask returned along with the task id.
  auto final = sim::WaitForFinalStatus(
      options.stateDir, sent->taskID, sent->messagesFrom, std::chrono::seconds(timeoutSeconds),
      [&](const sim::TaskStatusSeen& seen) {
        // For the agent's own task, only intermediate statuses are shown here, since the final one
        // goes to standard output below. Statuses of an application's task are left to the second
        // callback, which has the note to show with them; printing them here as well would double
        // them.
        if (!sent->forApplication && !seen.Final()) show(seen, {});
      },
      sim::WaitRules{.forApplication = sent->forApplication},
      [&](const sim::TaskStatusSeen& seen, sim::StatusNote note) { show(seen, note); });
  if (!final) {
    std::cerr << "zel-platform-sim send: " << final.error().Text() << "\n";
    return 1;
  }
  // Only "done" gives exit status 0. Any other final status prints "error", with the text after a
  // colon if there is one, and gives 1, the same as a failed send or wait.
  if (final->status == "done") {
    std::cout << "done" << std::endl;
    return 0;
  }
  std::cout << "error" << (final->error.empty() ? "" : ": " + final->error) << std::endl;
  return 1;
}

// Parses the command line, then either sends one task and returns or starts the services and
// blocks until a stop signal. Returns 2 for an unknown failure mode or answer name, 1 when a
// start-up step fails and 0 after an orderly stop; command-line errors return CLI11's own code.
// Locals are destroyed in reverse order, so the order of the declarations below matters on early
// returns too.
int Run(int argc, char** argv) {
  CLI::App app{
      "Local stand-in for the platform: authorization service, MQTT broker and the "
      "platform's side of the MQTT conversation"};
  std::string host = "127.0.0.1", stateDir, failure = "none", mosquitto = "mosquitto";
  int authPort = 0, mqttPort = 0, tokenLifetime = 3600;
  bool noBroker = false;
  sim::AuthSettings settings;
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--auth-port", authPort, "HTTPS port of the authorization service (0: any free)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--mqtt-port", mqttPort, "MQTT/TLS port of the broker (0: any free)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--state-dir", stateDir,
                 "certificates, agents and broker files (default: new temp dir)");
  app.add_option("--token-lifetime", tokenLifetime, "seconds a token lives")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--connection-ttl", settings.connectionTTL, "seconds of a connection window")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--next-connection", settings.nextConnection, "seconds between windows")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--poll-period", settings.timeoutPeriod, "seconds between time-out queries")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--fail", failure,
                 "failure mode: none, unavailable, wrong-secret, reject-registration, bad-json")
      ->capture_default_str();
  app.add_option("--fail-count", settings.failCount,
                 "requests that fail before normal service (0: all)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--no-broker", noBroker, "serve only the authorization service");
  app.add_option("--mosquitto", mosquitto, "broker program")->capture_default_str();

  std::string mqttFailure = "none";
  std::vector<std::string> mqttFailOn;
  sim::ConversationSettings conversationSettings;
  std::vector<std::string> refusedApps, refusedSecrets;
  bool quiet = false;
  app.add_option("--mqtt-fail", mqttFailure,
                 "MQTT answers: none, silence, app-error, top-error, bad-json, duplicate")
      ->capture_default_str();
  app.add_option("--mqtt-fail-count", conversationSettings.failCount,
                 "answers that fail before normal service (0: all)")
      ->check(CLI::NonNegativeNumber);
  // Takes one comma-separated word per use, so "register_app,verify_app" gives two entries. Extra
  // arguments are off so that the words after it are not taken as further values.
  app.add_option("--mqtt-fail-on", mqttFailOn,
                 "answers the failure applies to: register_app, verify_app, connection_init, "
                 "connection_stop (default: all)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--refuse-app", refusedApps,
                 "application name or temporary id whose registration is refused (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--refuse-secret", refusedSecrets,
                 "secret whose verification is refused (repeatable)")
      ->allow_extra_args(false);
  app.add_flag("--quiet", quiet, "no [platform] lines on standard error");

  sim::SendOptions sendOptions;
  // The subcommand has a required --state-dir of its own, kept apart from the server's: one given
  // before "send" belongs to the server and does not satisfy it.
  std::string sendStateDir, sendFile;
  CLI::App* send = app.add_subcommand(
      "send",
      "send a task to a running agent through the running simulator's broker; prints "
      "the task id");
  send->add_option("task", sendOptions.kind, "export, template, import or update")->required();
  send->add_option("file", sendFile, "import: the configuration (JSON); update: the update");
  send->add_option("--state-dir", sendStateDir, "the running simulator's state folder")->required();
  send->add_option("--agent", sendOptions.auid,
                   "AUID of the agent (default: the one that talked to the platform last)");
  send->add_option("--app", sendOptions.appUID,
                   "application id the task is for (default: the agent's own)");
  send->add_option("--task-id", sendOptions.taskID, "task id (default: a fresh UUID)");
  bool sendWait = false;
  int sendTimeout = 300;
  auto* waitFlag = send->add_flag(
      "--wait", sendWait,
      "wait for the agent's final status of the task (done or error) and print it; exit status 0 "
      "only for done");
  // Depends on --wait; giving a timeout without it is a parse error.
  send->add_option("--timeout", sendTimeout, "seconds --wait waits at most")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->needs(waitFlag);
  // No subcommand at all means running the simulator itself.
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);

  if (*send) {
    sendOptions.stateDir = sendStateDir;
    sendOptions.file = sendFile;
    return RunSend(sendOptions, sendWait, sendTimeout);
  }

  // Mode and answer names are checked before anything is created on disk or started, so a typing
  // error leaves no state directory behind.
  auto mqttMode = sim::ParseMqttFailureMode(mqttFailure);
  if (!mqttMode) {
    std::cerr << mqttMode.error().Text() << "\n";
    return 2;
  }
  conversationSettings.failure = *mqttMode;
  for (const auto& name : mqttFailOn) {
    auto kind = sim::ParseAnswerKind(name);
    if (!kind) {
      std::cerr << kind.error().Text() << "\n";
      return 2;
    }
    // The set stays empty when the option is not given, which ConversationSettings reads as all
    // answers.
    conversationSettings.failOn.insert(*kind);
  }
  conversationSettings.refusedApps.insert(refusedApps.begin(), refusedApps.end());
  conversationSettings.refusedSecrets.insert(refusedSecrets.begin(), refusedSecrets.end());

  auto mode = sim::ParseFailureMode(failure);
  if (!mode) {
    std::cerr << mode.error().Text() << "\n";
    return 2;
  }
  settings.failure = *mode;
  settings.tokenLifetime = std::chrono::seconds(tokenLifetime);

  if (stateDir.empty()) {
    std::string templ =
        (std::filesystem::temp_directory_path() / "zel-platform-sim-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so templ holds the real
    // directory name afterwards.
    if (!::mkdtemp(templ.data())) {
      std::cerr << "cannot create a state directory\n";
      return 1;
    }
    stateDir = templ;
  }
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  // The path is printed in the JSON line, where a reader with another working directory must be
  // able to use it.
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
  // Threads inherit the mask of the thread that creates them, so this has to come before any
  // service starts. The signals must also be blocked for sigwait to collect them; otherwise their
  // default action would end the process without the shutdown steps.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Only what this run's broker writes to its log tells of this run's connections.
  const auto brokerLog = std::filesystem::path(stateDir) / "mosquitto.log";
  std::error_code noLogYet;
  // Measured before the broker starts: with 5000 bytes left from earlier runs, the watch begins at
  // offset 5000. If the size cannot be read, as when there is no log yet, the offset is 0.
  uintmax_t brokerLogFrom = std::filesystem::file_size(brokerLog, noLogYet);
  if (noLogYet) brokerLogFrom = 0;

  sim::Broker broker;
  std::string mqttURL;
  if (!noBroker) {
    sim::Broker::Settings bs{host, mqttPort, stateDir, mosquitto};
    if (auto st = broker.Start(bs, *certs); !st) {
      std::cerr << "broker: " << st.error().Text() << "\n";
      return 1;
    }
    // The port is asked of the started broker because mqttPort may be 0, meaning any free one.
    mqttURL = fmt::format("mqtts://{}:{}", UrlHost(host), broker.Port());
  }
  // Has to be set before the settings are handed to AuthService below; it stays empty with
  // --no-broker.
  settings.mqttURL = mqttURL;

  // The windows this simulator grants and sees, for `send`; without a broker there are none.
  std::unique_ptr<sim::WindowBook> windows;
  std::unique_ptr<sim::BrokerWatch> brokerWatch;
  if (!noBroker) {
    windows =
        std::make_unique<sim::WindowBook>(std::filesystem::path(stateDir) / sim::kWindowsFile);
    // A failure here only affects what send can tell about windows, so the simulator carries on
    // with a warning.
    if (auto st = windows->Reset(); !st)
      std::cerr << "warning: " << st.error().Text() << "; send cannot tell the agents' windows\n";
    brokerWatch = std::make_unique<sim::BrokerWatch>(brokerLog, brokerLogFrom, *windows);
  } else {
    std::error_code ec;
    // Removes the file of an earlier run with a broker, so that send does not read windows that no
    // longer apply. A missing file is normal, hence the ignored error code.
    std::filesystem::remove(std::filesystem::path(stateDir) / sim::kWindowsFile, ec);
  }

  // The window book is null without a broker, and the log stream is null with --quiet. Declared
  // after windows, so auth is destroyed before the book it points to.
  sim::AuthService auth(settings, stateDir, {windows.get(), quiet ? nullptr : stderr});
  if (auto st = auth.Start(host, authPort, *certs); !st) {
    std::cerr << "authorization service: " << st.error().Text() << "\n";
    return 1;
  }

  // The platform's MQTT side is listening before anyone learns where the broker is.
  sim::Conversation conversation(conversationSettings, stateDir);
  std::unique_ptr<sim::MessageLog> messages;
  // Declared after conversation and messages because the link's handler refers to both; on an
  // early return the link is destroyed first.
  std::unique_ptr<sim::BrokerLink> link;
  std::string localMqttURL;
  if (!noBroker) {
    // The registry is read before the link connects, so the first registration already sees the
    // ids given in earlier runs.
    if (auto st = conversation.Load(); !st) {
      std::cerr << "applications: " << st.error().Text() << "\n";
      return 1;
    }
    auto opened = sim::MessageLog::Open(std::filesystem::path(stateDir) / "messages.jsonl",
                                        quiet ? nullptr : stderr);
    if (!opened) {
      std::cerr << opened.error().Text() << "\n";
      return 1;
    }
    messages = std::move(*opened);
    localMqttURL = fmt::format("mqtts://{}:{}", UrlHost(LocalHost(host)), broker.Port());
    auto connected =
        sim::BrokerLink::Connect(localMqttURL, certs->caCert.string(), "zel-platform-sim",
                                 kPlatformFilters, PlatformSide(conversation, *messages));
    if (!connected) {
      std::cerr << "platform's MQTT side: " << connected.error().Text() << "\n";
      return 1;
    }
    link = std::move(*connected);
  }

  zel::Json line;
  line["auth_url"] = fmt::format("https://{}:{}", UrlHost(host), auth.Port());
  line["mqtt_url"] = mqttURL;
  line["mqtt_host"] = noBroker ? "" : "mqtts://" + UrlHost(host);
  line["mqtt_port"] = noBroker ? 0 : broker.Port();
  line["ca_file"] = certs->caCert.string();
  line["state_dir"] = stateDir;
  // A copy, so the local URL and the process id go into the simulator file but not into the line
  // on standard output.
  zel::Json file = line;
  file["local_mqtt_url"] = localMqttURL;
  file["pid"] = static_cast<int64_t>(::getpid());
  if (auto st = sim::WriteSimulatorFile(stateDir, file); !st)
    std::cerr << "warning: " << st.error().Text() << "; send cannot find this simulator\n";
  // Printed last and flushed: whoever reads this line can connect, or run send, at once, since the
  // services are up and the simulator file has been attempted.
  std::cout << line.dump() << std::endl;

  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM arrives.
  sigwait(&stopSignals, &sig);
  // The file goes first, so a later send does not find a simulator that is shutting down. The link
  // is then closed while its broker still runs, and the watch on the broker's log is dropped only
  // after the broker has stopped, but before the window book it was given.
  sim::RemoveSimulatorFile(stateDir);
  link.reset();
  auth.Stop();
  broker.Stop();
  brokerWatch.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Some calls in Run report failure by throwing, such as the filesystem functions used without an
  // error code. They end here as a message and exit status 1 instead of an abort. Exceptions on
  // other threads do not reach this handler.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zel-platform-sim: " << e.what() << "\n";
    return 1;
  }
}
