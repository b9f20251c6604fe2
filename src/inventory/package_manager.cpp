/*
 * Turns the output of dpkg-query or apt into software records, each with a main program, its
 * SHA-256 and the id of a matching process, and also reads the operating system's details. A
 * manager runs its package tool, the parsers cut the text into PackageLine values, and
 * buildRecords makes the records from them. In batch mode that goes chunk by chunk: file listings
 * first, then digests on several threads, then records in package order. Otherwise each package is
 * queried and hashed by itself. The stop token is checked between files and between packages.
 */
#include "inventory/package_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "foundation/strings.h"

namespace fs = std::filesystem;

namespace zel::inventory {
namespace {

// Packages asked about in one dpkg-query run. Every run loads dpkg's whole status database, so
// one run should cover a typical system; the argument list stays far below the system's limit.
constexpr size_t kListingBatch = 1024;

// Line by line the way a line scanner reads: a trailing "\r" is dropped, and a line too long
// to hold ends the reading (reported through the return value).
template <class F>
bool ScanLines(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // The length is tested before the "\r" is dropped: 65535 bytes still pass, 65536 end the
    // reading.
    if (line.size() >= kMaxLineLength) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A callback that has seen enough ends the scan, and this still counts as a complete reading;
    // false is kept for the overlong line.
    if (!f(line)) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

// Empty parts are kept: "a|b|" gives "a", "b" and "". Empty input gives one empty part, so the
// result has at least one element and callers may use back().
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The cast matters because isspace is undefined for negative values, which the bytes of UTF-8
  // text become where char is signed.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 0xf];
  }
  return out;
}

}  // namespace

std::optional<PackageLine> ParseDpkgLine(std::string_view line) {
  auto parts = Split(line, '|');
  // The query format ends in "|", so an ordinary line splits into five parts, the last one empty.
  // Parts past the fourth are ignored.
  if (parts.size() < 4) return std::nullopt;
  return PackageLine{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                     std::string(parts[3])};
}

std::vector<PackageLine> ParseDpkgOutput(std::string_view output) {
  std::vector<PackageLine> out;
  ScanLines(output, [&](std::string_view line) {
    if (auto p = ParseDpkgLine(line)) out.push_back(std::move(*p));
    return true;
  });
  return out;
}

std::optional<PackageLine> ParseAptListLine(std::string_view line) {
  auto f = Fields(line);
  if (f.empty()) return std::nullopt;
  auto name_parts = Split(f[0], '/');
  // A heading such as "Listing... Done" has no slash in its first field and is dropped here, while
  // "bash/stable,now 5.2-1 amd64 [installed]" gives "bash" and "5.2-1".
  if (name_parts.size() < 2 || f.size() < 2) return std::nullopt;
  PackageLine p;
  p.name = std::string(name_parts[0]);
  p.version = std::string(f[1]);
  return p;
}

std::map<std::string, std::string> ParseAptShow(std::string_view output) {
  std::map<std::string, std::string> fields;
  ScanLines(output, [&](std::string_view line) {
    if (line.starts_with(' ')) {
      fields["Description"] += "\n" + std::string(TrimSpace(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // The split is at the first colon, so "Version: 1:2.3-1" keeps the epoch in its value. A
      // field that appears again replaces the earlier value.
      fields[std::string(TrimSpace(line.substr(0, colon)))] =
          std::string(TrimSpace(line.substr(colon + 1)));
    }
    return true;
  });
  return fields;
}

std::optional<std::string> FindExecutable(std::string_view listing,
                                          const std::function<bool(const std::string&)>& isProgram) {
  std::optional<std::string> found;
  bool complete = ScanLines(listing, [&](std::string_view line) {
    // The order of the listing decides which program wins, not the order of these prefixes. They
    // are tested at the start of the line, so /usr/local/bin/x does not match.
    for (std::string_view prefix : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
      if (line.starts_with(prefix)) {
        std::string path(line);
        if (!isProgram(path)) return true;
        found = std::move(path);
        return false;
      }
    }
    return true;
  });
  if (!complete) return std::nullopt;
  return found;
}

bool NotAFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is refused. A missing file is accepted and stays the
  // package's program; executableAt then logs the failed access and reports the path alone.
  return ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

std::vector<std::string> SplitDpkgListings(std::string_view output) {
  // Each listing is a run of lines that each end in "\n", and one more "\n" separates two
  // listings, so every empty line closes a listing (an empty listing is a lone separator).
  auto lines = Split(output, '\n');
  if (lines.back().empty()) lines.pop_back();  // the end of the last line, not a line
  // "a\nb\n\nc\n" becomes the two listings "a\nb\n" and "c\n". Starting with one element means
  // that even empty output gives one empty listing, and listingsFor relies on a count of at least
  // one when it subtracts.
  std::vector<std::string> out(1);
  for (auto line : lines) {
    if (line.empty()) {
      out.emplace_back();
      continue;
    }
    out.back() += line;
    out.back() += '\n';
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return Hex(digest, len);
}

Result<std::string> CalculateFileHash(const std::string& path) {
  // The path is normalised as text only, without looking at links; the error messages show this
  // form.
  std::string clean = fs::path(path).lexically_normal().string();
  int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", clean, std::strerror(errno)));
  // Closes the descriptor on every way out, including the error returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Fail("sha256: cannot initialise digest");
  // Programs run to hundreds of MiB (compilers, browsers); large reads keep the system-call
  // count low. The digest does not depend on the read size.
  constexpr size_t kReadSize = 256 * 1024;
  auto buf = std::make_unique<char[]>(kReadSize);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kReadSize);
    // A read interrupted by a signal has moved no data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", clean, std::strerror(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return Hex(digest, len);
}

std::vector<std::optional<Result<std::string>>> CalculateFileHashes(
    const std::vector<std::string>& paths, std::stop_token stop, unsigned max_workers) {
  std::vector<std::optional<Result<std::string>>> out(paths.size());
  std::atomic<size_t> next{0};
  // Workers draw indexes from the shared counter, so each index goes to exactly one of them. That
  // lets them write to `out` without a lock, as it already has its full size and does not move
  // while they run. The stop is looked at before each file; a file already begun is hashed to its
  // end.
  auto work = [&] {
    for (size_t i = next++; i < paths.size() && !stop.stop_requested(); i = next++)
      out[i] = CalculateFileHash(paths[i]);
  };
  // There are never more workers than files. An empty list gives 0, and the single call below then
  // returns at once.
  unsigned workers = std::min<unsigned>(max_workers, static_cast<unsigned>(paths.size()));
  if (workers <= 1) {
    work();
    return out;
  }
  std::vector<std::jthread> threads;
  // Counting starts at 1 because the calling thread works too: 8 workers mean 7 new threads.
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // The workers write into `out` by reference, so they must have finished before it is returned.
  threads.clear();  // joins
  return out;
}

std::string FindProcessByName(std::string_view name, const std::vector<ProcessEntry>& processes) {
  // Both sides are lowered and a substring is enough: package "ssh" matches process "sshd". With
  // several matches the order of the process list decides.
  std::string wanted = Lower(name);
  for (const auto& p : processes)
    if (Lower(p.name).find(wanted) != std::string::npos) return std::to_string(p.pid);
  return {};
}

Result<std::string> FindProcessByName(std::string_view name, const fs::path& proc_root) {
  auto processes = ListProcesses(proc_root);
  if (!processes)
    return Fail(fmt::format("ошибка при поиске процессов: {}", processes.error().Text()));
  return FindProcessByName(name, *processes);
}

void ParseOsRelease(std::string_view text, OsInfo& os) {
  ScanLines(text, [&](std::string_view line) {
    // The equals sign is part of the prefix, so VERSION_ID= and PRETTY_NAME= are passed over.
    // Values are stored as written, with any quotes, and a repeated key replaces the earlier
    // value.
    if (line.starts_with("VERSION="))
      os.Version = std::string(line.substr(8));
    else if (line.starts_with("NAME="))
      os.Name = std::string(line.substr(5));
    else if (line.starts_with("ARCHITECTURE="))
      os.Architecture = std::string(line.substr(13));
    return true;
  });
}

std::string ArchitectureFromMachine(std::string_view machine) {
  // The platform knows two values; every ARM name the kernel reports maps to the one.
  if (machine == "aarch64" || machine == "arm64" || machine.starts_with("arm")) return "arm64";
  return "x64";
}

Result<std::string> MachineName() {
  utsname u{};
  if (::uname(&u) != 0) return Fail(fmt::format("uname: {}", std::strerror(errno)));
  return std::string(u.machine);
}

Result<OsInfo> ReadOsInfo(const fs::path& etc_root, const fs::path& proc_root,
                          const std::function<Result<std::string>()>& machine) {
  OsInfo os;
  os.Type = "Linux";
  auto release = ReadTextFile(etc_root / "os-release");
  if (!release)
    return std::unexpected(
        Error::Wrap("не удалось получить данные из /etc/os-release: ", release.error()));
  ParseOsRelease(*release, os);
  // The kernel is asked only when os-release named no architecture; a value found there is kept as
  // written, without the mapping to the two platform names.
  if (os.Architecture.empty()) {
    auto name = machine();
    if (!name) return std::unexpected(Error::Wrap("не удалось получить архитектуру: ", name.error()));
    os.Architecture = ArchitectureFromMachine(*name);
  }
  auto version = ReadTextFile(proc_root / "version");
  if (!version)
    return std::unexpected(Error::Wrap("не удалось получить версию сборки: ", version.error()));
  os.BuildNumber = *version;
  return os;
}

// The logger is held by reference and must outlive the manager.
LinuxManager::LinuxManager(std::stop_token stop, const Logger& log, PackageSources sources)
    : Ctx(std::move(stop)), Log(log), src_(std::move(sources)) {
  // The default runner needs the stop token, so it can only be made here. It takes the member
  // because the parameter has already been moved from.
  if (!src_.run) src_.run = ProgramRunner(Ctx);
}

Result<OsInfo> LinuxManager::GetInstalledOperationSystem() {
  return ReadOsInfo(src_.etc_root, src_.proc_root, src_.machine);
}

// Fills the record as far as it can: a failed stat leaves only the path, and a failed digest
// leaves Hash empty but keeps size and name. Both are logged and neither is passed on as an error.
ExecutableInfo LinuxManager::executableAt(const std::string& path,
                                          std::optional<Result<std::string>> hash) {
  ExecutableInfo info;
  info.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Log.Error().Msgf("Ошибка доступа к файлу {}: {}", path,
                     fmt::format("stat {}: {}", path, std::strerror(errno)));
    return info;
  }
  info.Size = static_cast<int64_t>(st.st_size);
  info.Name = fs::path(path).filename().string();
  // No digest arrives when packages are handled one by one, or when a stop kept the workers from
  // reaching this file; it is then made on the spot.
  if (!hash) hash = CalculateFileHash(path);
  // The optional is filled by now, so *hash is the Result and **hash the digest text.
  if (*hash)
    info.Hash = **hash;
  else
    Log.Error().Msgf("Ошибка при вычислении хэша файла {}: {}", path, hash->error().Text());
  return info;
}

// Any step that fails gives an empty record instead of an error, so the package itself still
// appears in the inventory.
ExecutableInfo LinuxManager::GetExecutableInfo(const std::string& package) {
  auto listing = RunForOutput(src_.run, {"dpkg-query", "-L", package});
  if (!listing) return {};
  auto path = FindExecutable(*listing, NotAFolder);
  if (!path) return {};
  return executableAt(*path, std::nullopt);
}

// File listings of packages [begin, end): one dpkg-query run for all of them. A package that
// is not installed only leaves its listing empty, but a name dpkg-query rejects outright ends
// the run; the packages it did list are kept, the rejected one is asked about on its own (and
// fails as it would have anyway), and the rest go into a new run. nullopt marks a failed query.
std::vector<std::optional<std::string>> LinuxManager::listingsFor(
    const std::vector<PackageLine>& packages, size_t begin, size_t end) {
  std::vector<std::optional<std::string>> out;
  size_t next = begin;
  while (next < end) {
    std::vector<std::string> argv = {"dpkg-query", "-L"};
    for (size_t i = next; i < end; ++i) argv.push_back(packages[i].name);
    size_t want = end - next;
    auto res = src_.run(argv);
    // Without a result there is nothing to split, so all packages still waiting are marked as
    // failed and no further run is tried.
    if (!res) {
      out.resize(out.size() + want);
      break;
    }
    auto listings = SplitDpkgListings(res->out);
    // The count of listings decides, not the exit status, because one package that is not
    // installed is enough to make dpkg-query report failure.
    if (listings.size() == want) {
      for (auto& l : listings) out.emplace_back(std::move(l));
      break;
    }
    // In a short answer the last piece belongs to the package where the run ended and is not kept.
    // With 5 packages asked and 3 pieces returned, two are kept, the third package is asked alone
    // and the next run starts at the fourth. More pieces than packages cannot be matched up, so
    // none is kept.
    size_t complete = listings.size() > want ? 0 : listings.size() - 1;
    for (size_t i = 0; i < complete; ++i) out.emplace_back(std::move(listings[i]));
    next += complete;
    auto single = RunForOutput(src_.run, {"dpkg-query", "-L", packages[next].name});
    out.emplace_back(single ? std::optional<std::string>(std::move(*single)) : std::nullopt);
    // `complete` is at most want - 1, so packages[next] above was within the range, and each round
    // moves on by at least one package, which ends the loop.
    ++next;
  }
  return out;
}

Result<std::vector<SoftwareInfo>> LinuxManager::buildRecords(
    const std::vector<PackageLine>& packages, const std::function<void(PackageLine&)>& describe) {
  std::vector<SoftwareInfo> list;
  list.reserve(packages.size());
  // In batch mode one snapshot of the processes serves all packages. If it cannot be taken, an
  // empty list stands in and the process ids stay empty.
  std::optional<std::vector<ProcessEntry>> processes;
  if (src_.batch) {
    auto listed = ListProcesses(src_.proc_root);
    processes = listed ? std::move(*listed) : std::vector<ProcessEntry>{};
  }

  // 2500 packages are handled as chunks of 1024, 1024 and 452. The vectors declared inside are
  // indexed from the start of the chunk, hence i - chunk further down.
  for (size_t chunk = 0; chunk < packages.size(); chunk += kListingBatch) {
    size_t chunk_end = std::min(packages.size(), chunk + kListingBatch);
    std::vector<std::optional<std::string>> listings;
    std::vector<std::optional<std::string>> programs;
    std::vector<std::optional<Result<std::string>>> digests;
    if (src_.batch) {
      listings = listingsFor(packages, chunk, chunk_end);
      listings.resize(chunk_end - chunk);  // one per package, whatever dpkg-query did
      // Digests are the bulk of the work; they are made on all processors up front and
      // used in package order below.
      std::vector<std::string> to_hash;
      // Maps a package to its place in to_hash, with SIZE_MAX for none. If only the first and
      // third of three packages have a program, slot is {0, SIZE_MAX, 1}.
      std::vector<size_t> slot(listings.size(), SIZE_MAX);
      for (size_t k = 0; k < listings.size(); ++k) {
        // One element is added per listing, even an empty one, so programs stays in step with the
        // packages.
        programs.push_back(listings[k] ? FindExecutable(*listings[k], NotAFolder) : std::nullopt);
        if (!programs.back()) continue;
        struct stat st {};
        // A program that is gone is not worth a worker's time; executableAt repeats the stat later
        // and logs the reason.
        if (::stat(programs.back()->c_str(), &st) != 0) continue;
        slot[k] = to_hash.size();
        to_hash.push_back(*programs.back());
      }
      // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
      // asked for.
      auto hashed = CalculateFileHashes(to_hash, Ctx, std::max(1u, std::thread::hardware_concurrency()));
      digests.resize(listings.size());
      for (size_t k = 0; k < listings.size(); ++k)
        if (slot[k] != SIZE_MAX) digests[k] = std::move(hashed[slot[k]]);
    }

    for (size_t i = chunk; i < chunk_end; ++i) {
      // A copy, because describe may fill in fields and the caller's list is const.
      PackageLine pkg = packages[i];
      if (describe) describe(pkg);
      SoftwareInfo info;
      // The id rests on name and version alone, so it stays the same between runs and changes with
      // an upgrade.
      info.Basic.UniqueID = Sha256Hex(pkg.name + pkg.version);
      info.Basic.SoftwareName = pkg.name;
      info.Basic.SoftwareVersion = pkg.version;
      info.Basic.Publisher = pkg.maintainer;
      info.Basic.InstallationPath = pkg.section;
      if (src_.batch) {
        const auto& path = programs[i - chunk];
        if (path) info.Executable = executableAt(*path, std::move(digests[i - chunk]));
        info.Process.ProcessID = FindProcessByName(pkg.name, *processes);
      } else {
        info.Executable = GetExecutableInfo(pkg.name);
        auto pid = FindProcessByName(pkg.name, src_.proc_root);
        info.Process.ProcessID = pid ? *pid : std::string();
      }
      list.push_back(std::move(info));

      // A stop discards the records made so far, even when it comes during the last package: the
      // caller gets the whole list or the cancellation.
      if (Ctx.stop_requested()) {
        Log.Debug().Msg("Контекст отменен при выполнении GetInstalledSoftware");
        return std::unexpected(ContextCanceled());
      }
    }
  }
  return list;
}

Result<std::vector<SoftwareInfo>> DpkgManager::GetInstalledSoftware() {
  // The fields stand in the order ParseDpkgLine reads them, and the "\n" puts each package on a
  // line of its own.
  auto out = RunForOutput(src_.run, {"dpkg-query", "-W",
                                     "-f=${Package}|${Version}|${Maintainer}|${Section}|\n"});
  if (!out)
    return Fail(fmt::format("ошибка выполнения команды dpkg-query: {}", out.error().Text()));
  // The listing already carries maintainer and section, so no describe step is needed.
  return buildRecords(ParseDpkgOutput(*out), nullptr);
}

// Runs one `apt show` per package. On failure both fields stay empty and the record is still
// built.
void AptManager::describe(PackageLine& pkg) {
  auto out = RunForOutput(src_.run, {"apt", "show", pkg.name});
  if (!out) {
    Log.Error().Msgf("Ошибка выполнения команды: {}", out.error().Text());
    return;
  }
  auto fields = ParseAptShow(*out);
  // operator[] yields an empty string for a field the output did not have.
  pkg.section = fields["Section"];
  pkg.maintainer = fields["Maintainer"];
}

Result<std::vector<SoftwareInfo>> AptManager::GetInstalledSoftware() {
  auto out = RunForOutput(src_.run, {"apt", "list", "--installed"});
  if (!out) return Fail(fmt::format("ошибка выполнения команды apt: {}", out.error().Text()));
  std::vector<PackageLine> packages;
  bool complete = ScanLines(*out, [&](std::string_view line) {
    if (auto p = ParseAptListLine(line)) packages.push_back(std::move(*p));
    return true;
  });
  // Here an overlong line fails the whole inventory, unlike ParseDpkgOutput, which keeps the
  // packages read before it.
  if (!complete) {
    Error err("bufio.Scanner: token too long");
    Log.Error().Msgf("Ошибка при чтении вывода команды apt: {}", err.Text());
    return std::unexpected(err);
  }
  return buildRecords(packages, [this](PackageLine& p) { describe(p); });
}

Result<std::unique_ptr<PackageManager>> NewPackageManager(std::stop_token stop, const Logger& log,
                                                          PackageSources sources) {
  // The arguments are moved only in the branch that returns, so `sources` is still intact for the
  // second test.
  if (sources.look_path("dpkg"))
    return std::make_unique<DpkgManager>(std::move(stop), log, std::move(sources));
  if (sources.look_path("apt"))
    return std::make_unique<AptManager>(std::move(stop), log, std::move(sources));
  return Fail("no suitable package manager found");
}

}  // namespace zel::inventory
