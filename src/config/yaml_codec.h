#pragma once

#include <string>
#include <string_view>

#include "config/agent_config.h"
#include "foundation/error.h"

namespace zel::config {

// The settings file layout: nested sections for the embedded records, keys in declared order.
Result<std::string> EncodeYaml(const AgentConfig& settings);
// Decodes one YAML document into a zero record; unknown keys are ignored, missing keys stay zero,
// an empty document or a value of the wrong type anywhere is an error.
Result<AgentConfig> DecodeYaml(std::string_view text);

}  // namespace zel::config
