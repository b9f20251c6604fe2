#pragma once

// Runs a program with an argument list (never through a shell) and captures what it prints.

#include <functional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace zel::inventory {

struct CommandOutput {
  int exit_status = 0;  // 128 + signal number when the program was killed
  std::string out;      // standard output
  std::string err;      // standard error
};

// Starts argv[0] (looked up on PATH) with the given arguments and waits for it. Fails only
// when the program cannot be started or its output cannot be read.
Result<CommandOutput> RunProgram(const std::vector<std::string>& argv);

// Injected where a collector runs programs, so tests can answer in their place.
using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>&)>;

// RunProgram that treats a non-zero exit status as a failure ("exit status N").
Result<std::string> RunForOutput(const CommandRunner& run, const std::vector<std::string>& argv);

// True when an executable file of that name is on PATH.
bool LookPath(const std::string& name);

}  // namespace zel::inventory
