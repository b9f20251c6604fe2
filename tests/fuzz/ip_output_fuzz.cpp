// What `ip neigh show` and `ip -o addr show` print, and /etc/resolv.conf.
//
// Input: the address whose DHCP flag is asked for, a newline, then the output.

#include "fuzz/fuzz_input.h"
#include "inventory/network.h"

namespace inv = zel::inventory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto output = zel::fuzz::AsText(data, size);
  const auto address = zel::fuzz::TakeUntil(output, '\n');
  (void)inv::ParseNeighbours(output);
  (void)inv::IsDhcpAddress(output, address);
  (void)inv::ParseResolvConf(output);
  return 0;
}
