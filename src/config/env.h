#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/agent_config.h"
#include "foundation/error.h"

namespace zel::config {

// The KEY=VALUE pairs of a ".env" text: comments, "export " prefixes, single and double quotes.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text);

// Reads a ".env" file into the process environment; variables already set keep their values.
// A missing or unreadable file is ignored.
void LoadDotEnv(const std::string& path);

// Puts every set, non-empty environment variable named by a field into a copy of `settings`:
// strings as they are, integers as decimal numbers within the signed 32-bit range. One value that
// is no such number voids the whole overlay (the error says which). A number outside its
// setting's range gives way to the built-in default of that setting alone; when `problems` is
// given, it gets a line for each ("Переменная окружения <name>: значение ...").
Result<AgentConfig> OverlayEnvironment(const AgentConfig& settings,
                                       std::vector<std::string>* problems = nullptr);

}  // namespace zel::config
