// A configuration import in the lite form ({"settings":{...plain settings...}}) from the platform,
// then both exports of what was taken. The settings file lies where it can never be written, so
// each import still encodes the file's text but touches no disk.

#include "config/atomic_config.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zel::config::AtomicConfig;
  static const auto defaults = zel::config::DefaultProvider::Defaults();
  static AtomicConfig settings(nullptr, "/dev/null/config.yml");
  settings.UpdateSettings(defaults);
  (void)settings.FromByteArrayLite(zel::fuzz::AsText(data, size));
  (void)settings.AsByteArray();
  (void)settings.AsByteArrayLite();
  return 0;
}
