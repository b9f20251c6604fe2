// zel-app-client: a reference business application for the agent's application server. Each
// command is one step of an application's life; the session travels from one command to the next
// in a small state file, so a shell script (or a person) can play a whole application:
//
//   zel-app-client connect --uid pos-demo --version 1.0.0
//   zel-app-client register
//   zel-app-client verify SECRET
//   zel-app-client tasks --answer PROCESSING,DONE
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app_client/client.h"
#include "foundation/duration.h"

namespace {

using namespace zel;
using namespace zel::app_client;

// The signal handler may do no more than set this flag: taking locks or requesting a stop is not
// allowed in signal context. The watcher thread of the tasks command polls it and does the rest.
volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void OnSignal(int) { gInterrupted = 1; }

// Writes to stderr, so stdout carries only results a script can read, and returns the exit code so
// that a command can end with `return Die(...)`.
int Die(const std::string& text) {
  std::cerr << "zel-app-client: " << text << '\n';
  return 1;
}

// A call that waits for the platform: a time-out gets its likely reason, the agent's closed
// connection window, on a line of its own.
int DieWaitingForThePlatform(const Error& error) {
  // Every failure of Register and Verify comes through here, not only time-outs; for the others
  // the hint is empty and just the error line is printed.
  const std::string hint =
      PlatformTimeoutHint(error, StatusFile(), std::chrono::system_clock::now());
  Die(error.Text());
  if (!hint.empty()) std::cerr << "zel-app-client: " << hint << '\n';
  return 1;
}

std::string DefaultAddress() {
  const char* port = std::getenv("ZELA_PORT");
  return fmt::format("127.0.0.1:{}", port && *port ? port : "5050");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Эталонное бизнес-приложение для сервера приложений агента ZEL"};
  // Exactly one command per run, which is why the chain of branches below needs no final else.
  cli.require_subcommand(1);
  // The address starts empty, not with a default, so that after parsing an omitted --addr can be
  // told from a given one.
  std::string address, statePath = ".zel-app-client.json";
  int timeoutSeconds = 30;
  cli.add_option("--addr", address,
                 "Адрес агента host:port (по умолчанию из файла состояния, иначе "
                 "127.0.0.1:$ZELA_PORT или 5050)");
  cli.add_option("--state", statePath, "Файл состояния между командами")->capture_default_str();
  cli.add_option("--timeout", timeoutSeconds, "Предел ожидания одного вызова, с")
      ->capture_default_str();

  std::string uid = "pos-demo", version = "1.0.0", vendor = "demo";
  auto* connect = cli.add_subcommand("connect", "Открыть сессию (Connect)");
  connect->add_option("--uid", uid, "software_uid")->capture_default_str();
  connect->add_option("--version", version, "software_version")->capture_default_str();
  connect->add_option("--vendor", vendor, "software_vendor")->capture_default_str();

  auto* reg = cli.add_subcommand("register", "Зарегистрировать приложение на платформе (Register)");

  std::string token;
  auto* verify = cli.add_subcommand("verify", "Верифицировать приложение (Verify)");
  verify->add_option("token", token, "Токен верификации")->required();

  std::string instanceId;
  auto* authenticate =
      cli.add_subcommand("authenticate", "Узнать известное приложение (Authenticate)");
  authenticate->add_option("id", instanceId,
                           "software_instance_id (по умолчанию из файла состояния)");

  std::string answer = "DONE", message = "ошибка применения конфигурации";
  int count = 0;
  auto* tasks = cli.add_subcommand("tasks", "Держать поток заданий открытым (TaskRequests)");
  tasks
      ->add_option("--answer", answer,
                   "Статусы ответа по порядку: DONE, PROCESSING, ERROR, PENDING")
      ->capture_default_str();
  tasks->add_option("--message", message, "Текст ошибки для ERROR")->capture_default_str();
  tasks->add_option("--count", count, "Выйти после N заданий (0: до Ctrl-C)")
      ->capture_default_str();

  auto* pending =
      cli.add_subcommand("pending", "Запросить отложенное задание (PendingTaskRequest)");

  int pings = 3;
  auto* ping = cli.add_subcommand("ping", "Ping по потоку");
  ping->add_option("n", pings, "Сколько раз")->capture_default_str();

  uint32_t errorCode = 1;
  std::string errorText, errorModule = "demo";
  auto* sendError = cli.add_subcommand("error", "Сообщить об ошибке (SendError)");
  sendError->add_option("code", errorCode)->required();
  sendError->add_option("message", errorText)->required();
  sendError->add_option("--module", errorModule)->capture_default_str();

  auto* disconnect = cli.add_subcommand("disconnect", "Закрыть сессию (Disconnect)");

  // The macro returns from main on a parse error and also after --help, so in those cases the
  // state file is neither read nor written.
  CLI11_PARSE(cli, argc, argv);

  auto state = LoadState(statePath);
  if (!state) return Die(state.error().Text());
  if (address.empty()) address = state->address.empty() ? DefaultAddress() : state->address;
  state->address = address;
  // Creating the channel does not connect yet; an agent that cannot be reached shows up as the
  // error of the first call. The saved session id goes in here, which lets a new process continue
  // the session an earlier command opened.
  Client client(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()), state->sessionId,
                std::chrono::seconds(timeoutSeconds));
  // The session id is taken back from the client because Connect and Disconnect work on the
  // client's copy, not on the state. A failed write is reported but leaves the exit code alone,
  // since the call to the agent has already succeeded by then.
  auto save = [&] {
    state->sessionId = client.SessionId();
    if (auto st = SaveState(statePath, *state); !st) std::cerr << st.error().Text() << '\n';
  };

  // A subcommand converts to true when it was present on the command line.
  if (*connect) {
    auto id = client.Connect(uid, version, vendor);
    if (!id) return Die(id.error().Text());
    save();
    std::cout << "session " << *id << '\n';
  } else if (*reg) {
    auto id = client.Register();
    if (!id) return DieWaitingForThePlatform(id.error());
    // Kept so that a later authenticate can be run without an argument.
    state->instanceId = *id;
    save();
    std::cout << "registered, software_instance_id " << *id << '\n';
  } else if (*verify) {
    auto verified = client.Verify(token);
    if (!verified) return DieWaitingForThePlatform(verified.error());
    // A verdict of false is still a successful call: it is printed and the exit code stays 0, so a
    // script has to read the output.
    std::cout << "verified " << (*verified ? "true" : "false") << '\n';
  } else if (*authenticate) {
    // An id given on the command line wins over the saved one. If both are empty, the empty id is
    // passed on and the reply decides.
    if (instanceId.empty()) instanceId = state->instanceId;
    auto reply = client.Authenticate(instanceId);
    if (!reply) return Die(reply.error().Text());
    // A reply without an id must not wipe the one saved by register, so the state is changed and
    // written only when the agent names one.
    if (!reply->software_instance_id().empty()) {
      state->instanceId = reply->software_instance_id();
      save();
    }
    std::cout << "verified " << (reply->verified() ? "true" : "false")
              << ", software_instance_id \"" << reply->software_instance_id() << "\"\n";
  } else if (*tasks) {
    // Parsed before the handlers are set and the stream is opened, so a misspelt status ends the
    // command before any task is taken.
    auto answers = ParseAnswers(answer, message);
    if (!answers) return Die(answers.error().Text());
    // Only this command replaces the default action of the signals; the others are simply ended by
    // Ctrl-C.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::stop_source stop;
    // Turns the flag into a stop request within about 100 ms. When Tasks returns by itself, the
    // jthread destructor requests `own` to stop and joins, so the loop has to test both
    // conditions. `stop` is declared before the thread and therefore outlives it.
    std::jthread watch([&](std::stop_token own) {
      while (!own.stop_requested() && !gInterrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (gInterrupted) stop.request_stop();
    });
    std::cerr << "waiting for tasks on session " << client.SessionId() << " (Ctrl-C ends)\n";
    auto st = client.Tasks(
        *answers, count,
        [&](const sa::TaskRequest& request) {
          // Tasks go to stdout, one JSON line each, and remarks go to stderr. The flush of
          // std::endl matters when stdout is a pipe: without it the reader would get a task only
          // once the buffer fills.
          std::cout << TaskJson(request) << std::endl;
          std::cerr << "answered " << request.task_id() << ": " << answer << '\n';
        },
        stop.get_token());
    if (!st) return Die(st.error().Text());
  } else if (*pending) {
    if (auto st = client.Pending(); !st) return Die(st.error().Text());
    std::cout << "pending request accepted: a task put off earlier, if any, goes down this "
                 "session's open task stream\n";
  } else if (*ping) {
    auto times = client.Ping(pings);
    if (!times) return Die(times.error().Text());
    for (size_t i = 0; i < times->size(); ++i)
      std::cout << "ping " << i + 1 << ": " << FormatDuration((*times)[i]) << '\n';
  } else if (*sendError) {
    if (auto st = client.SendError(errorCode, errorText, errorModule); !st)
      return Die(st.error().Text());
    std::cout << "error reported\n";
  } else if (*disconnect) {
    // A failed call returns before save(), so the session id in the file survives and the command
    // can be repeated.
    if (auto st = client.Disconnect(); !st) return Die(st.error().Text());
    save();
    std::cout << "disconnected\n";
  }
  return 0;
}
