// What the package tools print: `dpkg-query -W` lines, `dpkg-query -L` listings, `apt list` lines
// and `apt show` fields. A package database can hold anything its packages were built with.

#include "fuzz/fuzz_input.h"
#include "inventory/package_manager.h"

namespace inv = zel::inventory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto output = zel::fuzz::AsText(data, size);
  (void)inv::ParseDpkgOutput(output);
  (void)inv::ParseAptShow(output);
  (void)inv::FindExecutable(output);
  for (const auto& listing : inv::SplitDpkgListings(output)) (void)inv::FindExecutable(listing);
  auto rest = output;
  while (!rest.empty()) (void)inv::ParseAptListLine(zel::fuzz::TakeUntil(rest, '\n'));
  return 0;
}
