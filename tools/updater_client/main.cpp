// zel-updater-client: the updater's side of the agent's updater link, for people integrating an
// updater and for tests. Each command makes one call and prints its answer as JSON on standard
// output; a failed call prints {"error":{"code":...,"message":...}} and exits with status 1.
//
//   zel-updater-client info
//   zel-updater-client --address 127.0.0.1:5051 ota
//   zel-updater-client ping 10

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "proto/updater_agent.grpc.pb.h"

namespace {

using Json = nlohmann::ordered_json;
namespace ua = updater_agent;

// Upper bound, itself allowed, for the count that the ping command accepts.
constexpr uint64_t kMaxPings = 1'000'000;

// The default branch covers a code outside the named ones, since a server may send any integer: 42
// comes out as "42".
std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return std::to_string(static_cast<int>(code));
  }
}

// Returns the process exit status, which the Client methods hand on to main unchanged.
int Print(const Json& doc) {
  std::cout << doc.dump() << '\n';
  return 0;
}

// The error goes to standard output like any answer, so a caller reads one stream and tells the
// cases apart by the "error" key or the exit status.
int PrintError(const grpc::Status& status) {
  std::cout << Json{{"error",
                     {{"code", CodeName(status.error_code())},
                      {"message", status.error_message()}}}}
                   .dump()
            << '\n';
  return 1;
}

// Proto field names and every field, zero values included, so the output always has one shape.
int PrintMessage(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string text;
  // A conversion failure goes to standard error and leaves standard output empty, unlike a failed
  // call.
  if (auto st = google::protobuf::util::MessageToJsonString(message, &text, options); !st.ok()) {
    std::cerr << "cannot print the answer: " << st.ToString() << '\n';
    return 1;
  }
  // Parsing the text again lets Print give it the same one-line form as the other answers;
  // ordered_json keeps the fields in the order protobuf wrote them.
  return Print(Json::parse(text));
}

class Client {
 public:
  // The channel connects lazily, so construction succeeds even when nothing listens at the
  // address; that shows up as the status of the first call.
  Client(const std::string& address, std::chrono::milliseconds timeout)
      : stub_(ua::UpdateService::NewStub(
            grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
        timeout_(timeout) {}

  int Info() {
    auto context = newContext();
    ua::SoftwareInfo reply;
    auto status = stub_->GetAgentInfo(context.get(), google::protobuf::Empty{}, &reply);
    return status.ok() ? PrintMessage(reply) : PrintError(status);
  }

  int Ota() {
    auto context = newContext();
    ua::OTAConnectionSettings reply;
    auto status = stub_->GetOTAConnectionSettings(context.get(), google::protobuf::Empty{}, &reply);
    return status.ok() ? PrintMessage(reply) : PrintError(status);
  }

  // Pings one at a time on one stream, each waiting for its echo, as an updater keeps the link.
  int Ping(uint64_t count) {
    auto context = newContext();
    auto stream = stub_->Ping(context.get());
    const auto started = std::chrono::steady_clock::now();
    uint64_t echoed = 0;
    bool inOrder = true;
    bool towardsUpdater = true;
    for (uint64_t id = 1; id <= count; ++id) {
      ua::PingMessage ping;
      ping.set_id(id);
      ping.set_ping_direction(ua::UPDATER_TO_AGENT);
      ua::PingMessage echo;
      // False from either call means the stream has ended; the reason is known only from Finish
      // below.
      if (!stream->Write(ping) || !stream->Read(&echo)) break;
      ++echoed;
      // Both flags latch: one mismatched echo makes them false for the rest of the run.
      inOrder = inOrder && echo.id() == id;
      towardsUpdater = towardsUpdater && echo.ping_direction() == ua::UPDATER_TO_AGENT;
    }
    // Half-closes the stream so the agent knows no more pings follow; Finish then waits for its
    // final status.
    stream->WritesDone();
    auto status = stream->Finish();
    // On a failed status the counts gathered so far are dropped and only the error is printed.
    if (!status.ok()) return PrintError(status);
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - started;
    // "sent" is the count asked for. If 10 are asked and the agent ends the stream with OK after 3
    // echoes, this prints sent 10, echoed 3, and the exit status is still 0.
    return Print(Json{{"sent", count},
                      {"echoed", echoed},
                      {"in_order", inOrder},
                      {"ping_direction", towardsUpdater ? "UPDATER_TO_AGENT" : "mixed"},
                      {"elapsed_ms", elapsed.count()}});
  }

 private:
  // A ClientContext serves a single call and cannot be copied or moved, hence a new one on the
  // heap each time. The deadline is an absolute moment, fixed here before the call starts.
  std::unique_ptr<grpc::ClientContext> newContext() const {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + timeout_);
    return context;
  }

  std::unique_ptr<ua::UpdateService::Stub> stub_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"zel-updater-client: asks the agent's updater link and prints the answers as JSON"};
  std::string address = "127.0.0.1:5051";
  double timeoutSeconds = 5;
  uint64_t pings = 1;
  // The command line wins over the environment variable, which wins over the default.
  cli.add_option("-a,--address", address, "The agent's updater address (host:port)")
      ->envname("ZEL_UPDATER_ADDRESS")
      ->capture_default_str();
  // The lower bound is one millisecond, so the conversion below never yields a zero timeout.
  cli.add_option("-t,--timeout", timeoutSeconds, "Seconds a command may take in all")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  auto* info = cli.add_subcommand("info", "Who and where the agent is (GetAgentInfo)");
  auto* ota = cli.add_subcommand(
      "ota", "The platform connection settings for updates (GetOTAConnectionSettings)");
  auto* ping =
      cli.add_subcommand("ping", "N pings on one stream, each waiting for its echo (Ping)");
  ping->add_option("count", pings, "How many pings")->check(CLI::Range(uint64_t{1}, kMaxPings));
  // Exactly one command must be given, which is why the last return in main can assume ping.
  cli.require_subcommand(1);
  // Returns from main on --help or a bad argument, before any client exists.
  CLI11_PARSE(cli, argc, argv);

  // Fractions of a millisecond are cut off: 2.5 becomes 2500 ms, 0.0015 becomes 1 ms.
  Client client(address, std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000)));
  if (*info) return client.Info();
  if (*ota) return client.Ota();
  return client.Ping(pings);
}
