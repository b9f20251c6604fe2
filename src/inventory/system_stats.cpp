/*
 * Gathers memory, processor, uptime, network, disk and process figures from /proc and the system
 * library. For the /proc tables, a reader loads the text under a given root and hands it to a
 * parser that works on the text alone, so a parser can be run on sample input. The parsers share
 * helpers that split text into views, so the text has to outlive the pieces. CPU load needs two
 * readings of the counters, taken some time apart, and is worked out from their difference.
 */
#include "inventory/system_stats.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/strings.h"

namespace fs = std::filesystem;

namespace zel::inventory {
namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line, because the loop stops once nothing is left after it.
  // Empty lines in the middle are kept.
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // False after trailing blanks, where the second loop found nothing; without the check such a
    // line would end in an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> ToU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string has to be a number, so 12kB, an empty string and a value that does not fit 64
  // bits give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Mount tables write blanks and backslashes in paths as octal escapes (\040).
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash; a shorter or non-octal sequence is copied
    // as it stands. For \040 the digits give 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Fills whole bytes while eight or more bits remain, then one partial byte, and leaves the rest
// zero. For 20 bits in 4 bytes: ff, ff, then 0xff << 4 cut to one byte gives f0, then 00.
std::vector<uint8_t> PrefixMask(int bits, size_t len) {
  std::vector<uint8_t> mask(len, 0);
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8)
    mask[i] = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
  return mask;
}

// Counts the set bits, which is the prefix length for a mask whose ones are all in front: bytes ff
// ff f0 00 give 8 + 8 + 4 = 20. Returns -1 for a missing mask or another family, and
// ListInterfaces then uses the full length.
int MaskBits(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

Result<std::string> ReadTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  // Copies until the stream ends without asking for a size, since files in /proc commonly report a
  // size of zero. An empty file sets the fail bit on ss, not the bad bit on in, and comes back as
  // an empty string.
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: input/output error", path.string()));
  return ss.str();
}

Result<MemoryBytes> ParseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, free;
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    auto v = ToU64(f[1]);
    if (!v) continue;
    // The unit kB means 1024 bytes here: 2048 kB gives 2097152. A value with no such unit is taken
    // as bytes.
    uint64_t bytes = (f.size() >= 3 && f[2] == "kB") ? *v * 1024 : *v;
    if (f[0] == "MemTotal:") total = bytes;
    if (f[0] == "MemFree:") free = bytes;
  }
  if (!total || !free) return Fail("MemTotal or MemFree missing in meminfo");
  return MemoryBytes{*total, *free};
}

Result<MemoryBytes> ReadMemory(const fs::path& proc_root) {
  auto text = ReadTextFile(proc_root / "meminfo");
  if (!text) return std::unexpected(text.error());
  return ParseMeminfo(*text);
}

std::vector<CpuEntry> ParseCpuinfo(std::string_view text) {
  std::vector<CpuEntry> out;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = TrimSpace(line.substr(0, colon));
    auto value = std::string(TrimSpace(line.substr(colon + 1)));
    // A processor line starts a new entry, and later lines fill the last one. Lines before the
    // first processor line have no entry to go to and are dropped.
    if (key == "processor") {
      out.emplace_back();
    } else if (out.empty()) {
      continue;
    } else if (key == "model name" || (key == "Processor" && out.back().model_name.empty())) {
      // The key Processor with a capital P is a fallback: it is used while the name is empty, and
      // a later model name replaces it.
      out.back().model_name = value;
    } else if (key == "physical id") {
      out.back().physical_id = value;
    }
  }
  return out;
}

Result<std::vector<CpuEntry>> ReadCpuinfo(const fs::path& proc_root) {
  auto text = ReadTextFile(proc_root / "cpuinfo");
  if (!text) return std::unexpected(text.error());
  return ParseCpuinfo(*text);
}

Result<uint64_t> ParseUptime(std::string_view text) {
  auto f = Fields(TrimSpace(text));
  if (f.empty()) return Fail("empty uptime");
  // Drops the fraction without rounding: 350.97 gives 350. With no dot find gives npos and the
  // whole field is used.
  auto whole = f[0].substr(0, f[0].find('.'));
  auto v = ToU64(whole);
  if (!v) return Fail(fmt::format("invalid uptime \"{}\"", f[0]));
  return *v;
}

Result<uint64_t> ReadUptime(const fs::path& proc_root) {
  auto text = ReadTextFile(proc_root / "uptime");
  if (!text) return std::unexpected(text.error());
  return ParseUptime(*text);
}

Result<CpuTimes> ParseCpuTimes(std::string_view stat_text) {
  for (auto line : Lines(stat_text)) {
    auto f = Fields(line);
    // Matches the summary line alone; the per-core lines start with cpu0, cpu1 and so on.
    if (f.empty() || f[0] != "cpu") continue;
    std::vector<uint64_t> v;
    for (size_t i = 1; i < f.size(); ++i) v.push_back(ToU64(f[i]).value_or(0));
    // Pads short lines with zeros so that the fixed indexes below exist. For the values 10 0 5 80
    // 5 the total is 100, idle with iowait is 85, and busy is 15.
    v.resize(std::max<size_t>(v.size(), 10), 0);
    // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
    // already counted in user and nice.
    uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    uint64_t idle = v[3] + v[4];
    return CpuTimes{total, total - idle};
  }
  return Fail("no cpu line in stat");
}

Result<CpuTimes> ReadCpuTimes(const fs::path& proc_root) {
  auto text = ReadTextFile(proc_root / "stat");
  if (!text) return std::unexpected(text.error());
  return ParseCpuTimes(*text);
}

// Works on the growth between two readings. From total 1000, busy 400 to total 1200, busy 450 it
// gives 100 * 50 / 200 = 25. The first check prevents a division by zero, and both keep the
// unsigned subtractions from wrapping when a counter went back.
std::optional<double> BusyPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return std::nullopt;
  if (after.busy <= before.busy) return 0.0;
  double pct = 100.0 * static_cast<double>(after.busy - before.busy) /
               static_cast<double>(after.total - before.total);
  // Busy can grow by more than the total when the idle counters went down in between, which would
  // give over 100.
  return std::clamp(pct, 0.0, 100.0);
}

std::map<std::string, InterfaceCounters> ParseNetDev(std::string_view text) {
  std::map<std::string, InterfaceCounters> out;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = TrimSpace(line.substr(0, colon));
    auto f = Fields(line.substr(colon + 1));
    // The table's header lines hold no colon and are gone by now. Field 0 is the received bytes
    // and field 8 the sent bytes, so nine fields are needed.
    if (name.empty() || f.size() < 9) continue;
    auto rx = ToU64(f[0]), tx = ToU64(f[8]);
    if (!rx || !tx) continue;
    out[std::string(name)] = {*rx, *tx};
  }
  return out;
}

Result<std::map<std::string, InterfaceCounters>> ReadNetCounters(const fs::path& proc_root) {
  auto text = ReadTextFile(proc_root / "net" / "dev");
  if (!text) return std::unexpected(text.error());
  return ParseNetDev(*text);
}

std::vector<std::string> ParsePhysicalFilesystems(std::string_view filesystems_text) {
  std::vector<std::string> out;
  for (auto line : Lines(filesystems_text)) {
    auto f = Fields(line);
    // Types that need no block device have nodev in front and so two fields; a line with one
    // field, such as ext4, is kept.
    if (f.size() == 1) out.emplace_back(f[0]);
  }
  return out;
}

std::vector<Partition> ParseMounts(std::string_view mounts_text,
                                   const std::vector<std::string>& physical) {
  std::vector<Partition> out;
  for (auto line : Lines(mounts_text)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    std::string fstype(f[2]);
    if (std::find(physical.begin(), physical.end(), fstype) == physical.end()) continue;
    // Unescaping comes after the split, since a decoded blank would otherwise cut a path in two. A
    // device mounted in two places appears twice.
    out.push_back({Unescape(f[0]), Unescape(f[1]), fstype});
  }
  return out;
}

Result<std::vector<Partition>> ReadPhysicalPartitions(const fs::path& proc_root) {
  auto filesystems = ReadTextFile(proc_root / "filesystems");
  if (!filesystems) return std::unexpected(filesystems.error());
  auto mounts = ReadTextFile(proc_root / "self" / "mounts");
  if (!mounts) return std::unexpected(mounts.error());
  return ParseMounts(*mounts, ParsePhysicalFilesystems(*filesystems));
}

Result<DiskUsage> ReadDiskUsage(const std::string& mountpoint) {
  struct statvfs st {};
  if (::statvfs(mountpoint.c_str(), &st) != 0)
    return Fail(fmt::format("statvfs {}: {}", mountpoint, std::strerror(errno)));
  // The counts are in units of f_frsize, and widening them first makes the product a 64-bit one.
  // f_bavail leaves out blocks reserved for the superuser, so total minus free can be more than
  // the files occupy.
  return DiskUsage{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(fmt::format("getifaddrs: {}", std::strerror(errno)));
  std::vector<NetInterface> out;
  // getifaddrs gives a separate node for each address, so nodes with the same name are merged
  // here. The returned reference points into out and is good only until the next call, which may
  // add an element and move the others.
  auto find = [&](const char* name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    NetInterface i;
    i.name = name;
    i.index = ::if_nametoindex(name);
    out.push_back(std::move(i));
    return out.back();
  };
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& iface = find(a->ifa_name);
    // Comes after find, so an interface with no address is still listed.
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // An all-zero hardware address, as the loopback interface has, is treated as none and leaves
      // hardware_addr empty.
      if (ll->sll_halen > 0 && !std::all_of(ll->sll_addr, ll->sll_addr + ll->sll_halen,
                                            [](uint8_t b) { return b == 0; }))
        iface.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      if (ll->sll_ifindex > 0) iface.index = static_cast<unsigned>(ll->sll_ifindex);
    } else if (family == AF_INET || family == AF_INET6) {
      InterfaceAddress addr;
      if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        addr.ip.assign(b, b + 4);
      } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        addr.ip.assign(b, b + 16);
      }
      int bits = MaskBits(a->ifa_netmask);
      // With no usable mask the address stands alone: 32 ones for IPv4, 128 for IPv6.
      if (bits < 0) bits = static_cast<int>(addr.ip.size() * 8);
      addr.mask = PrefixMask(bits, addr.ip.size());
      addr.ipv4 = family == AF_INET;
      iface.addrs.push_back(std::move(addr));
    }
  }
  ::freeifaddrs(head);
  // Orders interfaces by index and, below, puts IPv4 addresses before IPv6 ones. Both steps are
  // stable, so entries that tie keep the order the system gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  for (auto& i : out)
    std::stable_partition(i.addrs.begin(), i.addrs.end(),
                          [](const InterfaceAddress& a) { return a.ip.size() == 4; });
  return out;
}

std::string ProcessName(std::string_view status_text, std::string_view cmdline) {
  std::string name;
  for (auto line : Lines(status_text)) {
    if (line.starts_with("Name:")) {
      name = std::string(TrimSpace(line.substr(5)));
      break;
    }
  }
  // The kernel cuts the name of an ordinary process to 15 characters, so a name that long may be
  // incomplete. The file name from the first argument replaces it only if it begins with the same
  // text: gnome-terminal- with /usr/libexec/gnome-terminal-server gives gnome-terminal-server.
  // Without that condition, a process that rewrote its arguments could get an unrelated name.
  constexpr size_t kCommLimit = 15;
  if (name.size() >= kCommLimit) {
    auto arg0 = cmdline.substr(0, cmdline.find('\0'));
    auto slash = arg0.rfind('/');
    auto base = slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1);
    if (base.starts_with(name)) name = std::string(base);
  }
  return name;
}

Result<std::vector<ProcessEntry>> ListProcesses(const fs::path& proc_root) {
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return Fail(fmt::format("open {}: {}", proc_root.string(), ec.message()));
  std::vector<int> pids;
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    int pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Accepts names that are a positive number to the last character, so self and meminfo are left
    // out.
    if (perr == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (int pid : pids) {
    fs::path dir = proc_root / std::to_string(pid);
    auto status = ReadTextFile(dir / "status");
    if (!status) continue;  // ended meanwhile
    // A cmdline that cannot be read is no reason to skip the process; ProcessName then gets an
    // empty string and keeps the name from status.
    auto cmdline = ReadTextFile(dir / "cmdline");
    std::string name = ProcessName(*status, cmdline ? *cmdline : std::string());
    if (name.empty()) continue;
    out.push_back({pid, std::move(name)});
  }
  return out;
}

}  // namespace zel::inventory
