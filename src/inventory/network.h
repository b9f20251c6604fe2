#pragma once

// Network interfaces as the inventory reports them: addresses with masks, the neighbours that
// serve as gateway, the DNS servers, the DHCP flag and the traffic counters.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "inventory/command.h"
#include "inventory/records.h"
#include "inventory/system_stats.h"

namespace zel::inventory {

// Addresses of the neighbours in state REACHABLE or STALE from `ip neigh show` output, one per
// line, surrounding white space removed.
std::string ParseNeighbours(std::string_view ip_neigh_output);

// The first two "nameserver <address>" lines; a bare "nameserver" is skipped.
DNS ParseResolvConf(std::string_view text);

// True when the line of `ip -o addr show` output that holds `ip` carries the flag "dynamic",
// which the kernel sets on leased (DHCP) addresses.
bool IsDhcpAddress(std::string_view ip_o_addr_output, std::string_view ip);

std::string FormatMac(const std::vector<uint8_t>& hw);
// Text form of an address; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatIp(const std::vector<uint8_t>& ip);
// A prefix mask written like an address: 255.255.255.0, ffff:ffff:ffff:ffff::.
std::string FormatMask(const std::vector<uint8_t>& mask);

// Builds the records for the interfaces, running `ip` for the gateway and the DHCP flag.
// Missing counters leave traffic at 0.
std::vector<NetDevice> BuildNetDevices(const std::vector<NetInterface>& interfaces,
                                       const std::map<std::string, InterfaceCounters>& counters,
                                       const CommandRunner& run,
                                       const std::filesystem::path& etc_root = "/etc");

}  // namespace zel::inventory
