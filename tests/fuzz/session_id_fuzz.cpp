// The metadata of a business application's call, from which the session id is taken and checked
// before any store lookup.
//
// Input: one metadata entry per line, "key:value" (the value may be empty or missing).

#include <string_view>
#include <vector>

#include "app_server/session_helpers.h"
#include "app_server/text_limits.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rest = zel::fuzz::AsText(data, size);
  zel::app_server::Metadata metadata;
  while (!rest.empty()) {
    auto value = zel::fuzz::TakeUntil(rest, '\n');
    const auto key = zel::fuzz::TakeUntil(value, ':');
    metadata.emplace(grpc::string_ref(key.data(), key.size()),
                     grpc::string_ref(value.data(), value.size()));
  }
  (void)zel::app_server::GetSessionID(metadata);
  (void)zel::app_server::IsSessionIdShape(zel::fuzz::AsText(data, size));
  return 0;
}
