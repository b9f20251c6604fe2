// /etc/os-release, and the machine name as uname reports it.

#include "fuzz/fuzz_input.h"
#include "inventory/package_manager.h"

namespace inv = zel::inventory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zel::fuzz::AsText(data, size);
  inv::OsInfo os;
  inv::ParseOsRelease(text, os);
  (void)zel::ToJsonText(os);
  (void)inv::ArchitectureFromMachine(text);
  return 0;
}
