#pragma once

// Runs a program with an argument list (never through a shell) and captures what it prints.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/duration.h"
#include "foundation/error.h"

namespace zel::inventory {

struct CommandOutput {
  int exit_status = 0;  // 128 + signal number when the program was killed
  std::string out;      // standard output
  std::string err;      // standard error
};

// How long a program may run before it is killed. A stuck dpkg-query or ip must not hold the
// hardware lock or the agent's shutdown for ever.
constexpr Duration kProgramTimeLimit = std::chrono::seconds(60);

struct RunLimits {
  std::stop_token stop;  // a stop request kills the program
  Duration time_limit = kProgramTimeLimit;
};

// "context canceled": a program killed, or never started, because of the stop request.
const Error& ContextCanceled();

// Starts argv[0] (looked up on PATH) with the given arguments and waits for it. The program
// starts with no blocked signals and every signal at its default action, whatever the agent's
// threads block or ignore, in a process group of its own. When it has not finished (exited, and
// its output closed) within the time limit, or the stop is requested, the whole group is killed
// and reaped and the run fails. Fails too when the program cannot be started or its output
// cannot be read.
Result<CommandOutput> RunProgram(const std::vector<std::string>& argv, const RunLimits& limits = {});

// Injected where a collector runs programs, so tests can answer in their place.
using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>&)>;

// RunProgram with these limits, as a CommandRunner.
CommandRunner ProgramRunner(std::stop_token stop = {}, Duration time_limit = kProgramTimeLimit);

// RunProgram that treats a non-zero exit status as a failure ("exit status N").
Result<std::string> RunForOutput(const CommandRunner& run, const std::vector<std::string>& argv);

// True when an executable file of that name is on PATH.
bool LookPath(const std::string& name);

}  // namespace zel::inventory
