// The topic of an inbound message taken apart, and the topic of its answer built from the parts;
// the same text as an AUID and as an identifier.

#include "fuzz/fuzz_input.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/topics.h"

namespace mqtt = zel::platform::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zel::fuzz::AsText(data, size);
  if (auto parts = mqtt::extractComponents(text))
    (void)mqtt::kOutTaskAnswer.Name(parts->service, parts->agentID, parts->taskName);
  if (mqtt::ValidateAUID(text)) {
    (void)mqtt::kInConfigImport.Name(text);
    (void)mqtt::kOutConnectionInit.Name(text);
  }
  (void)mqtt::CheckId(text);
  (void)mqtt::HoldsControlCharacter(text);
  return 0;
}
