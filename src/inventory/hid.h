#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "inventory/records.h"

namespace zel::inventory {

// KEY=value lines of a uevent file; the value is everything after the first "=".
std::map<std::string, std::string> ParseUevent(std::string_view text);

// A hexadecimal id printed upper-case with at least four digits; empty when it is not a number.
std::string FormatHexId(std::string_view hex);

// Name, vendor, product and serial number of a hidraw device from its uevent text.
void FillHidDevice(std::string_view uevent, UsbDevice& dev);

// One device per entry of <sys>/class/hidraw, in name order; an entry whose uevent cannot be
// read is left out. Fails when the directory cannot be listed.
Result<std::vector<UsbDevice>> ListHidDevices(const std::filesystem::path& sys_root = "/sys");

}  // namespace zel::inventory
