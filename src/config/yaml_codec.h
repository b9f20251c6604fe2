#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.h"
#include "foundation/error.h"

namespace zel::config {

// The settings file layout: nested sections for the embedded records, keys in declared order.
Result<std::string> EncodeYaml(const AgentConfig& settings);
// Decodes one YAML document into a zero record; unknown keys are ignored, missing keys stay zero,
// an empty document or a value of the wrong type anywhere is an error. Numbers are taken as they
// are, in range or not.
Result<AgentConfig> DecodeYaml(std::string_view text);
// The same for the settings in use: a number outside its setting's range is replaced by the
// built-in default, and `problems` gets a line for it ("строка <n>: <section>.<key>: значение
// ... вне допустимого диапазона ...; используется значение по умолчанию ...").
Result<AgentConfig> DecodeYaml(std::string_view text, std::vector<std::string>& problems);

}  // namespace zel::config
