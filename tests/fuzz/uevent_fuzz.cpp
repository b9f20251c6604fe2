// The uevent file of a hidraw device: whatever the device's firmware reports as its name and ids.

#include "fuzz/fuzz_input.h"
#include "inventory/hid.h"

namespace inv = zel::inventory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zel::fuzz::AsText(data, size);
  (void)inv::ParseUevent(text);
  inv::UsbDevice device;
  inv::FillHidDevice(text, device);
  (void)zel::ToJsonText(device);
  (void)inv::FormatHexId(text);
  return 0;
}
