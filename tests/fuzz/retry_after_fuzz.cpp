// A "Retry-After" header from any HTTPS server the agent talks to: seconds or an HTTP date.

#include <chrono>

#include "fuzz/fuzz_input.h"
#include "platform/rest/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed moment, so an input replays the same way on any day.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  (void)zel::platform::rest::ParseRetryAfter(zel::fuzz::AsText(data, size), now);
  return 0;
}
