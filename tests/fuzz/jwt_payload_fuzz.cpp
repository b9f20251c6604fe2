// A token from the authorization service, read for its issue and expiry moments without checking
// its signature.

#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/auth/token_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(zel::fuzz::AsText(data, size));
  (void)zel::platform::auth::TokenManager::GetJWTTimeInfo(token);
  return 0;
}
