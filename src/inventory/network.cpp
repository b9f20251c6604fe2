/*
 * Turns interface data, traffic counters and the text output of `ip` into network device records.
 * BuildNetDevices drives the work: for each address it formats the bytes, then has the parsers
 * pick the neighbours, DNS servers and DHCP flag out of text it reads at most once per file,
 * interface or family. The parsers hold no state and cut their input into lines and fields as
 * views, copying what they return.
 */
#include "inventory/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "foundation/strings.h"

namespace zel::inventory {
namespace {

template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The mapped form is ten zero bytes, two 0xff bytes and then the four bytes of the IPv4 address.
bool IsMappedV4(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string Ntop(const std::vector<uint8_t>& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (b.size() == 4) {
    ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else if (b.size() == 16) {
    ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  } else {
    // Only 4 and 16 byte inputs have a text form; an absent mask, for example, prints as an empty
    // string.
    return {};
  }
  return buf;
}

}  // namespace

std::string ParseNeighbours(std::string_view ip_neigh_output) {
  std::string out;
  ForEachLine(ip_neigh_output, [&](std::string_view line) {
    if (line.find("REACHABLE") == std::string_view::npos &&
        line.find("STALE") == std::string_view::npos)
      return;
    auto f = Fields(line);
    out += f.empty() ? std::string_view() : f[0];
    out += '\n';
  });
  return std::string(TrimSpace(out));
}

DNS ParseResolvConf(std::string_view text) {
  DNS dns;
  int found = 0;
  ForEachLine(text, [&](std::string_view line) {
    // Only accepted lines are counted, so a skipped one does not use up the primary slot.
    if (found >= 2 || !line.starts_with("nameserver")) return;
    auto f = Fields(line);
    if (f.size() < 2) return;
    (found == 0 ? dns.Primary : dns.Secondary) = std::string(f[1]);
    ++found;
  });
  return dns;
}

bool IsDhcpAddress(std::string_view ip_o_addr_output, std::string_view ip) {
  bool dynamic = false;
  ForEachLine(ip_o_addr_output, [&](std::string_view line) {
    auto f = Fields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "inet" && f[i] != "inet6") continue;
      auto addr = f[i + 1].substr(0, f[i + 1].find('/'));
      if (addr != ip) continue;
      // Flags follow the address, so the search starts two fields after the family word and ends
      // at a field that is a lone backslash.
      for (size_t j = i + 2; j < f.size() && f[j] != "\\"; ++j)
        if (f[j] == "dynamic") dynamic = true;
    }
  });
  return dynamic;
}

std::string FormatMac(const std::vector<uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

std::string FormatIp(const std::vector<uint8_t>& ip) {
  if (IsMappedV4(ip)) return Ntop({ip.begin() + 12, ip.end()});
  return Ntop(ip);
}

std::string FormatMask(const std::vector<uint8_t>& mask) { return Ntop(mask); }

std::vector<NetDevice> BuildNetDevices(const std::vector<NetInterface>& interfaces,
                                       const std::map<std::string, InterfaceCounters>& counters,
                                       const CommandRunner& run,
                                       const std::filesystem::path& etc_root) {
  // The DNS pair is the same for every address; read it once.
  std::optional<DNS> dns;
  auto dns_servers = [&]() {
    if (!dns) {
      auto text = ReadTextFile(etc_root / "resolv.conf");
      // A file that cannot be read is remembered as an empty pair, so it is not tried again for
      // the next address.
      dns = text ? ParseResolvConf(*text) : DNS{};
    }
    return *dns;
  };

  std::vector<NetDevice> out;
  out.reserve(interfaces.size());
  for (const auto& iface : interfaces) {
    NetDevice dev;
    dev.MAC = FormatMac(iface.hardware_addr);
    std::map<bool, std::string> gateways;  // by family, one `ip neigh` per family
    std::optional<std::string> addr_listing;
    for (const auto& a : iface.addrs) {
      // Mapped addresses count as IPv4 here, in step with how FormatIp prints them.
      bool v4 = a.ip.size() == 4 || IsMappedV4(a.ip);
      IPConfig cfg;
      cfg.IP = FormatIp(a.ip);
      cfg.Mask = FormatMask(a.mask);
      if (!gateways.contains(v4)) {
        auto res = run({"ip", v4 ? "-4" : "-6", "neigh", "show", "dev", iface.name});
        // A failed run is stored as an empty string, which keeps later addresses of the same
        // family from repeating it.
        gateways[v4] = (res && res->exit_status == 0) ? ParseNeighbours(res->out) : std::string();
      }
      cfg.Gateway = gateways[v4];
      cfg.Dns = dns_servers();
      if (!addr_listing) {
        auto res = run({"ip", "-o", "addr", "show", "dev", iface.name});
        addr_listing = (res && res->exit_status == 0) ? res->out : std::string();
      }
      // The match is made on text, so FormatIp has to write an address the way `ip` prints it.
      cfg.IsDhcp = IsDhcpAddress(*addr_listing, cfg.IP);
      dev.IPConfig.push_back(std::move(cfg));
    }
    if (auto it = counters.find(iface.name); it != counters.end()) {
      dev.TrafficInfo.RX = it->second.bytes_recv / kMiB;
      dev.TrafficInfo.TX = it->second.bytes_sent / kMiB;
    }
    dev.TypeConnection = iface.name;
    out.push_back(std::move(dev));
  }
  return out;
}

}  // namespace zel::inventory
