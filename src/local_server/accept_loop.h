#pragma once

// The listening socket of a local gRPC server and the loop that accepts its connections, so that
// no local program can stop the server accepting or grow it below the call level.
//
// gRPC 1.51 gives up accepting at the first EMFILE for good, takes any number of connections, waits
// indefinitely for a silent one, and keeps every stream a client opens and resets at once (HTTP/2
// "rapid reset"). Here the agent accepts, and each accepted connection goes to gRPC through a
// relay: a socket pair whose other end gRPC serves, with the bytes copied across by this loop. The
// relay reads only the frames' 9-byte headers on the way, which is what the bounds need:
//   - the client's HTTP/2 preface (the magic and the header of its SETTINGS frame) must come within
//     `prefaceTimeout`; only then is the connection handed to gRPC, so a connection that never
//     speaks, or sends the magic alone, costs one descriptor and a small record;
//   - the streams each side opens and ends tell which connections have a call in flight;
//   - a client that resets more than `maxResetsPerSecond` streams in a second is cut off; while all
//     clients together reset more than `maxServerResetsPerSecond`, so is one that resets a stream,
//     unless it has been open for `settled` and resets no more than a few a second.
// At most `maxConnections` connections are handed to gRPC. One more whose preface comes first
// closes the oldest with no call in flight (those that never started a call, then the others); when
// every connection has a call in flight the new one is refused. Connections still waiting for their
// preface are bounded apart (`maxWaiting`, oldest closed first): they cost one descriptor each, and
// a small shared bound would let a burst of silent connections push out a legitimate client in the
// moment between its connect and its preface. On EMFILE or ENFILE the loop stops accepting for a
// growing pause (`backoffMin` to `backoffMax`) and then goes on. Under a small descriptor limit
// both bounds are lowered at the start, so the rest of the agent keeps descriptors to work with.
//
//   AcceptLoop loop({.name = "zel-app-server"}, log);
//   if (auto listening = loop.Listen("127.0.0.1", 5050); ...)
//   loop.Start([&](int fd) { grpc::AddInsecureChannelFromFd(server.get(), fd); });
//   ... loop.StopAccepting(); server->Shutdown(...); server->Wait(); loop.Stop();

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/duration.h"
#include "foundation/error.h"
#include "log/logger.h"

namespace zel::local_server {

using namespace std::chrono_literals;

struct AcceptOptions {
  std::string name;  // the server's name in log lines
  size_t maxConnections = 256;  // handed to gRPC
  size_t maxWaiting = 1024;      // waiting for their preface
  Duration prefaceTimeout = 5s;
  // More client resets than this within one second close the connection. An application cancels
  // a call when it gives up on it; a hundred a second is far beyond what one does.
  int maxResetsPerSecond = 100;
  // And all connections together: one program resets on many connections at once, or on one
  // new connection after another. Past it, a connection that resets a stream is closed.
  int maxServerResetsPerSecond = 200;
  Duration settled = 10s;
  // Streams one connection may hold open at once; beyond, it is closed. gRPC announces no limit.
  size_t maxOpenStreams = 1024;
  Duration backoffMin = 20ms;
  Duration backoffMax = 1s;
  int backlog = 1024;
};

// What the loop has done since it started (for tests and the operator's figures).
struct AcceptStats {
  size_t open = 0;              // connections now held
  size_t waiting = 0;           // of them, those whose preface has not come
  uint64_t accepted = 0;        // connections taken from the listening socket
  uint64_t handedOver = 0;      // connections given to gRPC (the preface came)
  uint64_t refused = 0;         // closed at their preface: every connection had a call in flight
  uint64_t evicted = 0;         // closed to make room at a bound
  uint64_t noPreface = 0;       // closed without (a valid) preface in time
  uint64_t resetFlood = 0;      // closed for resetting streams too fast, or opening too many
  uint64_t acceptFailures = 0;  // EMFILE, ENFILE and the like: each began a pause
  // The bounds in force: the options' own, lowered to fit a small descriptor limit.
  size_t maxConnections = 0, maxWaiting = 0;
};

class AcceptLoop {
 public:
  AcceptLoop(AcceptOptions options, const Logger& log);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Binds and listens on host:port (0: any free port; a host in brackets is taken too). False when
  // the socket cannot be bound (the port is taken, for one); the caller tells why.
  bool Listen(std::string_view host, int port);
  // The port listened on; 0 before Listen succeeded.
  int Port() const { return port_; }

  // Runs the loop on a thread of its own. `handOff` receives the gRPC end of each connection that
  // sent the preface and owns it from then on; it runs on the loop's thread. False when the loop
  // cannot run (not listening, or no descriptor left for its own).
  bool Start(std::function<void(int fd)> handOff);
  // Closes the listening socket: no connection is accepted any more; those open are still relayed,
  // so their calls can finish.
  void StopAccepting();
  // Closes every connection and ends the loop's thread.
  void Stop();

  AcceptStats Stats() const;

 private:
  struct Loop;
  const AcceptOptions options_;
  const Logger& log_;
  int listenFd_ = -1;
  int port_ = 0;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace zel::local_server
