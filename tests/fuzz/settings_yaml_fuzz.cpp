// The settings file as an operator may have left it. What decodes is written again and read back,
// as the agent does at every start.

#include "config/yaml_codec.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = zel::config::DecodeYaml(zel::fuzz::AsText(data, size));
  if (!settings) return 0;
  auto text = zel::config::EncodeYaml(*settings);
  if (text) (void)zel::config::DecodeYaml(*text);
  return 0;
}
