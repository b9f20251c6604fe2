// What a business application sends as identifiers and texts: checked, cut for the log and made
// valid UTF-8 for the protobuf answers.
//
// Input: one byte giving the cut's length, then the text.

#include "app_server/text_limits.h"
#include "fuzz/fuzz_input.h"

namespace app = zel::app_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = zel::fuzz::AsText(data, size);
  const size_t limit = zel::fuzz::TakeByte(text);
  (void)app::HoldsControlCharacter(text);
  (void)app::CheckId(text);
  (void)app::CutText(text, limit);
  (void)app::CutText(text);
  (void)app::ValidUtf8(text);
  return 0;
}
