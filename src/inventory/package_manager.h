#pragma once

// Installed packages through the system's package tools (dpkg-query, or apt where dpkg is
// missing), each with its main program, that program's digest and a running process that seems
// to belong to it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "log/logger.h"
#include "inventory/command.h"
#include "inventory/records.h"
#include "inventory/system_stats.h"

namespace zel::inventory {

// Lines longer than this end the reading of a program's output.
constexpr size_t kMaxLineLength = 64 * 1024;

struct PackageLine {
  std::string name, version, maintainer, section;
};
// name|version|maintainer|section|; fewer than four parts: none.
std::optional<PackageLine> ParseDpkgLine(std::string_view line);
// All package lines of `dpkg-query -W` output, up to a line too long to read.
std::vector<PackageLine> ParseDpkgOutput(std::string_view output);
// "name/suite,now version arch [installed]": name and version, or none for headings and blanks.
std::optional<PackageLine> ParseAptListLine(std::string_view line);
// The fields of `apt show` output; continuation lines extend "Description".
std::map<std::string, std::string> ParseAptShow(std::string_view output);

// The first program of a file listing: a line starting with /usr/bin/, /usr/sbin/, /bin/, /sbin/
// that `isProgram` accepts (a listing names folders too, such as /usr/bin/X11).
std::optional<std::string> FindExecutable(
    std::string_view listing,
    const std::function<bool(const std::string&)>& isProgram = [](const std::string&) {
      return true;
    });
// False for a path that is a folder (after following links); true otherwise, a missing path too.
bool NotAFolder(const std::string& path);
// `dpkg-query -L a b c` output cut into one listing per package (they are separated by a blank
// line). The count differs from the number of packages when dpkg-query stopped early.
std::vector<std::string> SplitDpkgListings(std::string_view output);

// Lower-case hexadecimal SHA-256 of a text, and of a file's content.
std::string Sha256Hex(std::string_view data);
Result<std::string> CalculateFileHash(const std::string& path);
// Digests of many files on up to `max_workers` threads, in the order given; files not reached
// before a stop are left empty.
std::vector<std::optional<Result<std::string>>> CalculateFileHashes(
    const std::vector<std::string>& paths, std::stop_token stop, unsigned max_workers);

// Id of the first process whose lower-cased name contains the lower-cased package name;
// empty when none does.
std::string FindProcessByName(std::string_view name, const std::vector<ProcessEntry>& processes);
Result<std::string> FindProcessByName(std::string_view name,
                                      const std::filesystem::path& proc_root = "/proc");

// The machine's operating system from os-release, the kernel's machine name and /proc/version.
void ParseOsRelease(std::string_view text, OsInfo& os);
// "arm64" for the ARM machine names of uname (aarch64, arm64, arm...), "x64" for any other.
std::string ArchitectureFromMachine(std::string_view machine);
// The machine name uname reports, such as x86_64 or aarch64.
Result<std::string> MachineName();
Result<OsInfo> ReadOsInfo(const std::filesystem::path& etc_root = "/etc",
                          const std::filesystem::path& proc_root = "/proc",
                          const std::function<Result<std::string>()>& machine = MachineName);

struct PackageSources {
  // Unset: the real programs, killed when the package manager's stop is requested.
  CommandRunner run;
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path etc_root = "/etc";
  std::function<bool(const std::string&)> look_path = LookPath;
  std::function<Result<std::string>()> machine = MachineName;
  // Ask dpkg-query for the file lists of many packages in one run and list the processes once
  // per listing; off, each package is asked about on its own.
  bool batch = true;
};

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  virtual Result<OsInfo> GetInstalledOperationSystem() = 0;
  virtual Result<std::vector<SoftwareInfo>> GetInstalledSoftware() = 0;
};

// What both adapters share: the program of a package and the record of a package.
class LinuxManager {
 public:
  LinuxManager(std::stop_token stop, const Logger& log, PackageSources sources);

  ExecutableInfo GetExecutableInfo(const std::string& package);
  Result<OsInfo> GetInstalledOperationSystem();

 protected:
  // Builds the records in order, with a stop check after each package. `describe` fills
  // maintainer and section where the listing did not carry them.
  Result<std::vector<SoftwareInfo>> buildRecords(
      const std::vector<PackageLine>& packages,
      const std::function<void(PackageLine&)>& describe);

  std::stop_token Ctx;
  const Logger& Log;
  PackageSources src_;

 private:
  // Size and digest of a package's program; `hash` when it was already made.
  ExecutableInfo executableAt(const std::string& path, std::optional<Result<std::string>> hash);
  std::vector<std::optional<std::string>> listingsFor(const std::vector<PackageLine>& packages,
                                                      size_t begin, size_t end);
};

class DpkgManager : public PackageManager, public LinuxManager {
 public:
  using LinuxManager::LinuxManager;
  Result<OsInfo> GetInstalledOperationSystem() override {
    return LinuxManager::GetInstalledOperationSystem();
  }
  Result<std::vector<SoftwareInfo>> GetInstalledSoftware() override;
};

class AptManager : public PackageManager, public LinuxManager {
 public:
  using LinuxManager::LinuxManager;
  Result<OsInfo> GetInstalledOperationSystem() override {
    return LinuxManager::GetInstalledOperationSystem();
  }
  Result<std::vector<SoftwareInfo>> GetInstalledSoftware() override;

 private:
  void describe(PackageLine& pkg);
};

// dpkg when the machine has it, else apt, else "no suitable package manager found".
Result<std::unique_ptr<PackageManager>> NewPackageManager(std::stop_token stop, const Logger& log,
                                                          PackageSources sources = {});

}  // namespace zel::inventory
