// Every payload record of the broker conversation, decoded from the same message. What decodes is
// encoded again: the agent passes task parameters and update packages on as it received them.

#include "fuzz/fuzz_input.h"
#include "platform/mqtt/decode.h"
#include "platform/mqtt/payloads.h"

namespace {

namespace mqtt = zel::platform::mqtt;

template <class T>
void DecodeAndEncode(std::string_view message) {
  auto decoded = mqtt::DecodePayload<T>(message);
  if (decoded) (void)mqtt::EncodePayload(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = zel::fuzz::AsText(data, size);
  // What the platform sends.
  DecodeAndEncode<mqtt::TaskRequest>(message);
  DecodeAndEncode<mqtt::AppRegResponse>(message);
  DecodeAndEncode<mqtt::AppVerifyResponse>(message);
  DecodeAndEncode<mqtt::AppConnectionInitResponse>(message);
  DecodeAndEncode<mqtt::AppUpdateResponse>(message);
  // What the agent sends, read back by the platform simulator and the tests.
  DecodeAndEncode<mqtt::AppRegRequest>(message);
  DecodeAndEncode<mqtt::AppVerifyRequest>(message);
  DecodeAndEncode<mqtt::AppConnectionInitRequest>(message);
  return 0;
}
