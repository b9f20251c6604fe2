/*
 * Builds HID device records by walking the hidraw class directory and reading each entry's uevent
 * text. ListHidDevices sets the path and type, then FillHidDevice takes the name, ids and serial
 * number from the key map made by ParseUevent, passing the ids through FormatHexId. A key absent
 * from the text leaves its field in the record as it was.
 */
#include "inventory/hid.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "inventory/system_stats.h"

namespace fs = std::filesystem;

namespace zel::inventory {

std::map<std::string, std::string> ParseUevent(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (auto eq = line.find('='); eq != std::string_view::npos)
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string FormatHexId(std::string_view hex) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  // The pointer test demands that the whole text was consumed: "0000046D" gives "046D", while
  // "046dxyz" stops at the "x" and gives an empty string.
  if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) return {};
  return fmt::format("{:04X}", v);
}

void FillHidDevice(std::string_view uevent, UsbDevice& dev) {
  auto kv = ParseUevent(uevent);
  if (auto it = kv.find("HID_NAME"); it != kv.end()) dev.Name = it->second;
  if (auto it = kv.find("HID_ID"); it != kv.end()) {
    std::vector<std::string_view> parts;
    std::string_view rest = it->second;
    while (true) {
      auto colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // The value has the form bus:vendor:product, so "0003:0000046D:0000C52B" yields "046D" and
    // "C52B". With fewer than three parts both ids stay untouched.
    if (parts.size() >= 3) {
      dev.VendorId = FormatHexId(parts[1]);
      dev.ProductId = FormatHexId(parts[2]);
    }
  }
  if (auto it = kv.find("HID_UNIQ"); it != kv.end()) dev.SerialNumber = it->second;
}

Result<std::vector<UsbDevice>> ListHidDevices(const fs::path& sys_root) {
  fs::path dir = sys_root / "class" / "hidraw";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. Names sort as text, so hidraw10 comes before
  // hidraw2.
  std::sort(names.begin(), names.end());

  std::vector<UsbDevice> out;
  for (const auto& name : names) {
    auto uevent = ReadTextFile(dir / name / "device" / "uevent");
    if (!uevent) continue;
    UsbDevice dev;
    dev.Path = "/dev/" + name;
    dev.DeviceType = "HID";
    FillHidDevice(*uevent, dev);
    out.push_back(std::move(dev));
  }
  return out;
}

}  // namespace zel::inventory
