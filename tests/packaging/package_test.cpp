// The Debian package as a fleet receives it: its files, control data and lint, its systemd unit
// (the same text `zel-agent --service install` writes, sandboxed, verified, scored), and its
// maintainer scripts through an install, upgrade, removal and purge in a throw-away root. Nothing
// here needs a running systemd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/json_field.h"
#include "support/capture_log.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using zel::testing::Process;
using zel::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kUnit = "zel-agent.service";

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a program found on PATH and waits for it.
Ran Exec(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  TempDir io("zel-pkg-io");
  argv.insert(argv.begin(), "/usr/bin/env");
  Process p(argv, std::move(env), io.Path());
  auto status = p.Wait(300s);
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// The package unpacked once per test program: data under root/, control files under root/DEBIAN.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unpacked_ = new TempDir("zel-pkg");
    Ran r = Exec({"dpkg-deb", "-R", ZEL_PACKAGE_FILE, Root().string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete unpacked_;
    unpacked_ = nullptr;
  }
  static fs::path Root() { return unpacked_->Path() / "root"; }
  static fs::path PackagedUnit() { return Root() / "lib/systemd/system" / kUnit; }

  void SetUp() override { ASSERT_TRUE(fs::exists(ZEL_PACKAGE_FILE)) << ZEL_PACKAGE_FILE; }

  static inline TempDir* unpacked_ = nullptr;
};

TEST_F(PackageTest, HoldsTheAgentItsUnitAndItsEnvironmentFileOwnedByRoot) {
  Ran r = Exec({"dpkg-deb", "-c", ZEL_PACKAGE_FILE});
  ASSERT_EQ(r.status, 0) << r.err;
  // Regular files with their modes; the settings file, store and log are the agent's own and
  // never come with the package.
  std::map<std::string, std::string> files;
  for (const auto& line : Lines(r.out)) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path;
    f >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode.front() == '-') files[path] = mode;
  }
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/zel-agent", "-rwxr-xr-x"},
      {"./lib/systemd/system/zel-agent.service", "-rw-r--r--"},
      {"./etc/default/zel-agent", "-rw-------"},
      {"./usr/share/doc/zel-agent/copyright", "-rw-r--r--"},
      {"./usr/share/doc/zel-agent/changelog.gz", "-rw-r--r--"},
      {"./usr/share/man/man8/zel-agent.8.gz", "-rw-r--r--"},
      {"./usr/share/lintian/overrides/zel-agent", "-rw-r--r--"},
  };
  EXPECT_EQ(files, expected);
}

TEST_F(PackageTest, ControlFieldsAndDependenciesFromTheLinkedLibraries) {
  Ran r = Exec({"dpkg-deb", "-f", ZEL_PACKAGE_FILE});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> fields;
  for (const auto& line : Lines(r.out))
    if (auto colon = line.find(": "); colon != std::string::npos && line.front() != ' ')
      fields[line.substr(0, colon)] = line.substr(colon + 2);
  EXPECT_EQ(fields["Package"], "zel-agent");
  EXPECT_EQ(fields["Version"], ZEL_PROJECT_VERSION);
  EXPECT_EQ(fields["Architecture"], ZEL_DEB_ARCH);
  EXPECT_EQ(fields["Section"], "admin");
  EXPECT_EQ(fields["Priority"], "optional");
  EXPECT_FALSE(fields["Maintainer"].empty());
  EXPECT_FALSE(fields["Description"].empty());

  // Computed from the binary's libraries: each entry names an installed package, the C library
  // with the lowest version the binary needs.
  std::set<std::string> names;
  std::regex entry(R"(\s*([a-z0-9][a-z0-9.+-]+)(\s*\(([^)]*)\))?)");
  std::string depends = fields["Depends"];
  std::string c_library_version;
  for (std::sregex_iterator it(depends.begin(), depends.end(), entry), end; it != end; ++it) {
    names.insert((*it)[1]);
    if ((*it)[1] == "libc6") c_library_version = (*it)[3];
  }
  for (const char* lib : {"libc6", "libstdc++6", "libssl3", "libsqlite3-0", "libpaho-mqtt1.3"})
    EXPECT_TRUE(names.contains(lib)) << lib << " missing from " << depends;
  // HTTPS goes over the OpenSSL the agent loads anyway; no other transport library rides along.
  EXPECT_FALSE(names.contains("libcurl4")) << depends;
  // The agent speaks systemd's notification protocol itself.
  EXPECT_FALSE(names.contains("libsystemd0")) << depends;
  EXPECT_TRUE(c_library_version.starts_with(">= ")) << depends;
  for (const auto& name : names) {
    Ran q = Exec({"dpkg-query", "-W", "-f=${Status}", name});
    EXPECT_EQ(q.out, "install ok installed") << name;
  }

  // The environment file is the one conffile: the settings file is rewritten by the agent.
  EXPECT_EQ(Process::ReadFile(Root() / "DEBIAN/conffiles"), "/etc/default/zel-agent\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    fs::path path = Root() / "DEBIAN" / script;
    ASSERT_TRUE(fs::exists(path)) << script;
    EXPECT_EQ(Mode(path), fs::perms(0755)) << script;
    EXPECT_EQ(Exec({"sh", "-n", path.string()}).status, 0) << script;
  }
}

TEST_F(PackageTest, LintianFindsNoErrorsOrWarnings) {
  Ran r = Exec({"lintian", "--fail-on", "error,warning", ZEL_PACKAGE_FILE});
  for (const auto& line : Lines(r.out))
    EXPECT_FALSE(line.starts_with("E:") || line.starts_with("W:")) << line;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(PackageTest, VersionOptionPrintsTheVersionAndTouchesNothing) {
  TempDir dir("zel-pkg-version");
  fs::path config = dir.Path() / "config.yml";
  Ran r = Exec(
      {(Root() / "usr/bin/zel-agent").string(), "--version"},
      {{"CONFIG_FILE", config.string()}, {"ZELA_LOG_FILE", (dir.Path() / "zela.log").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(ZEL_PROJECT_VERSION) + "\n");
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(dir.Path() / "zela.log"));
}

// --- The unit ---

TEST_F(PackageTest, UnitIsTheOneServiceInstallWrites) {
  TempDir dir("zel-pkg-install");
  fs::create_directories(dir.Path() / "units");
  Ran r = Exec({ZEL_AGENT_PATH, "--service", "install"},
               {{"CONFIG_FILE", (dir.Path() / "config.yml").string()},
                {"ZELA_LOG_FILE", (dir.Path() / "zela.log").string()},
                {"ZELA_SYSTEMD_UNIT_DIR", (dir.Path() / "units").string()},
                {"ZELA_SYSTEMCTL", "/bin/true"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string installed = Process::ReadFile(dir.Path() / "units" / kUnit);
  const std::string exe = fs::canonical(ZEL_AGENT_PATH).string();
  for (size_t at; (at = installed.find(exe)) != std::string::npos;)
    installed.replace(at, exe.size(), "/usr/bin/zel-agent");
  EXPECT_EQ(installed, Process::ReadFile(PackagedUnit()));
}

TEST_F(PackageTest, UnitRunsANotifyingWatchedServiceWithItsEnvironmentFile) {
  std::string unit = Process::ReadFile(PackagedUnit());
  std::set<std::string> lines;
  for (const auto& line : Lines(unit)) lines.insert(line);
  for (const char* line :
       {"Type=notify", "ExecStart=/usr/bin/zel-agent", "Restart=on-failure",
        "EnvironmentFile=-/etc/default/zel-agent", "ConfigurationDirectory=zel/agent",
        "LogsDirectory=zel/agent", "ProtectSystem=full", "NoNewPrivileges=yes", "PrivateTmp=yes",
        "ProtectKernelTunables=yes", "ProtectControlGroups=yes", "RestrictSUIDSGID=yes",
        "LockPersonality=yes", "WantedBy=multi-user.target"})
    EXPECT_TRUE(lines.contains(line)) << line;
  EXPECT_TRUE(lines.contains("Environment=GLIBC_TUNABLES=glibc.malloc.tcache_count=0")) << unit;
  EXPECT_TRUE(std::regex_search(unit, std::regex("\nWatchdogSec=[1-9][0-9]*\n"))) << unit;

  // Sandboxing that would blind the inventory: serial ports behind a device allow-list (which
  // ProtectClock= implies), a separate /home partition covered so its usage reads as /run's,
  // other users' processes or /proc/meminfo hidden.
  for (const char* directive :
       {"PrivateDevices=", "DevicePolicy=", "DeviceAllow=", "ProtectClock=", "ProtectProc=",
        "ProcSubset=", "PrivateUsers=", "PrivateNetwork=", "ProtectHome=yes", "ProtectHome=tmpfs"})
    EXPECT_EQ(unit.find(std::string("\n") + directive), std::string::npos) << directive;
}

TEST_F(PackageTest, UnitLeavesDescriptorsToSpareAndBoundsMemoryAndTasks) {
  std::set<std::string> lines;
  for (const auto& line : Lines(Process::ReadFile(PackagedUnit()))) lines.insert(line);
  // The descriptors the local servers' bounds need besides the rest; memory above the servers'
  // own bounds (256 and 64 MiB); threads well above what the agent runs under load.
  for (const char* line : {"LimitNOFILE=65536", "MemoryMax=512M", "TasksMax=512"})
    EXPECT_TRUE(lines.contains(line)) << line;
}

TEST_F(PackageTest, UnitPassesSystemdVerification) {
  // The unit as installed, with ExecStart naming the unpacked binary (verification checks that
  // the program exists). Warnings (unknown keys, bad values) go to the output without failing
  // the command.
  TempDir dir("zel-pkg-verify");
  std::string unit = Process::ReadFile(PackagedUnit());
  const std::string exe = (Root() / "usr/bin/zel-agent").string();
  for (size_t at = 0; (at = unit.find("/usr/bin/zel-agent", at)) != std::string::npos;
       at += exe.size())
    unit.replace(at, std::string_view("/usr/bin/zel-agent").size(), exe);
  WriteFile(dir.Path() / kUnit, unit);
  // Documentation= must name a manual page the package ships.
  Ran r = Exec({"systemd-analyze", "verify", (dir.Path() / kUnit).string()},
               {{"MANPATH", (Root() / "usr/share/man").string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(PackageTest, UnitExposureScoreIsAtMostFour) {
  Ran r = Exec(
      {"systemd-analyze", "security", "--offline=true", "--no-pager", PackagedUnit().string()});
  std::smatch m;
  std::string all = r.out + r.err;
  ASSERT_TRUE(std::regex_search(
      all, m, std::regex("Overall exposure level for zel-agent\\.service: ([0-9.]+)")))
      << all;
  double score = std::stod(m[1]);
  RecordProperty("exposure", m[1].str());
  std::cout << "exposure level of " << kUnit << ": " << m[1] << "\n";
  EXPECT_LE(score, 4.0) << all;
}

// --- Maintainer scripts ---

// What the scripts ask of systemd, recorded by stand-ins for deb-systemd-helper,
// deb-systemd-invoke and systemctl placed first on PATH.
struct ScriptCase {
  const char* name;
  const char* script;
  std::vector<std::string> args;
  bool systemdRunning;
  bool underDpkgRoot;
  bool wasEnabled;
  std::string calls;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class MaintainerScriptTest : public PackageTest,
                             public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(MaintainerScriptTest, AsksSystemdForWhatTheStepNeeds) {
  const ScriptCase& c = GetParam();
  TempDir dir("zel-pkg-scripts");
  fs::path log = dir.Path() / "calls.txt";
  WriteFile(log, "");
  for (const char* tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    std::string body = "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + log.string() + "\n";
    if (std::string_view(tool) == "deb-systemd-helper" && !c.wasEnabled)
      body += "case \"$*\" in *was-enabled*) exit 1;; esac\n";
    WriteFile(dir.Path() / "bin" / tool, body, fs::perms(0755));
  }
  // systemd counts as running when /run/systemd/system exists. The script gets a /run of its
  // own, with or without it, in a mount namespace; without one, only the cases that match this
  // machine can run.
  std::vector<std::string> argv = {"sh"};
  if (Exec({"unshare", "-m", "true"}).status == 0) {
    std::string setup = "mount -t tmpfs tmpfs /run";
    if (c.systemdRunning) setup += " && mkdir -p /run/systemd/system";
    argv = {"unshare", "-m", "sh", "-c", setup + " && exec sh \"$@\"", "sh"};
  } else if (fs::exists("/run/systemd/system") != c.systemdRunning) {
    GTEST_SKIP() << "no mount namespace for a /run of the script's own";
  }
  argv.push_back((Root() / "DEBIAN" / c.script).string());
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const char* path = std::getenv("PATH");
  Ran r = Exec(argv, {{"PATH", (dir.Path() / "bin").string() + ":" + (path ? path : "")},
                      {"DPKG_ROOT", c.underDpkgRoot ? dir.Path().string() : ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Process::ReadFile(log), c.calls);
}

const std::string kEnable =
    "deb-systemd-helper unmask zel-agent.service\n"
    "deb-systemd-helper --quiet was-enabled zel-agent.service\n"
    "deb-systemd-helper enable zel-agent.service\n";
const std::string kReload = "systemctl --system daemon-reload\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, MaintainerScriptTest,
    ::testing::Values(
        // Installation: enabled and started.
        ScriptCase{"InstallStarts",
                   "postinst",
                   {"configure", ""},
                   true,
                   false,
                   true,
                   kEnable + kReload + "deb-systemd-invoke start zel-agent.service\n"},
        // Upgrade: restarted.
        ScriptCase{"UpgradeRestarts",
                   "postinst",
                   {"configure", "0.2.1.0"},
                   true,
                   false,
                   true,
                   kEnable + kReload + "deb-systemd-invoke restart zel-agent.service\n"},
        // Upgrade of a service the administrator disabled: stays disabled.
        ScriptCase{"UpgradeKeepsItDisabled",
                   "postinst",
                   {"configure", "0.2.1.0"},
                   true,
                   false,
                   false,
                   "deb-systemd-helper unmask zel-agent.service\n"
                   "deb-systemd-helper --quiet was-enabled zel-agent.service\n"
                   "deb-systemd-helper update-state zel-agent.service\n"
                   "systemctl --system daemon-reload\n"
                   "deb-systemd-invoke restart zel-agent.service\n"},
        // No running systemd, or an installation into another root: only the enablement.
        ScriptCase{
            "InstallWithoutSystemd", "postinst", {"configure", ""}, false, false, true, kEnable},
        ScriptCase{
            "InstallUnderDpkgRoot", "postinst", {"configure", ""}, true, true, true, kEnable},
        // Removal stops the service; an upgrade leaves it to the new postinst.
        ScriptCase{"RemovalStops",
                   "prerm",
                   {"remove"},
                   true,
                   false,
                   true,
                   "deb-systemd-invoke stop zel-agent.service\n"},
        ScriptCase{"UpgradeDoesNotStop", "prerm", {"upgrade", "0.2.3.0"}, true, false, true, ""},
        ScriptCase{"RemovalWithoutSystemd", "prerm", {"remove"}, false, false, true, ""},
        ScriptCase{"RemovedIsMasked",
                   "postrm",
                   {"remove"},
                   true,
                   false,
                   true,
                   "deb-systemd-helper mask zel-agent.service\n"
                   "systemctl --system daemon-reload\n"},
        ScriptCase{"RemovedIsMaskedWithoutSystemd",
                   "postrm",
                   {"remove"},
                   false,
                   false,
                   true,
                   "deb-systemd-helper mask zel-agent.service\n"}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// --- Install, upgrade, removal and purge into a throw-away root ---

class RoundTripTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs files owned by root only as root";
    for (const char* d : {"info", "updates", "triggers"})
      fs::create_directories(root_ / "var/lib/dpkg" / d);
    WriteFile(root_ / "var/lib/dpkg/status", "");
    WriteFile(root_ / "var/lib/dpkg/available", "");
  }

  // dpkg on the throw-away root. Maintainer scripts run outside a chroot (the root has no shell)
  // with DPKG_ROOT naming it; the libraries the package depends on live on this machine, not
  // there.
  Ran Dpkg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"dpkg", "--root=" + root_.string(),
                                     "--force-script-chrootless", "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv);
  }

  std::string Status() {
    Ran r = Exec({"dpkg-query", "--admindir=" + (root_ / "var/lib/dpkg").string(), "-W",
                  "-f=${Status} ${Version}", "zel-agent"});
    return r.status == 0 ? r.out : "not known";
  }

  // The same package at another version.
  fs::path Repacked(const std::string& version) {
    fs::path dir = work_.Path() / ("pkg-" + version);
    EXPECT_EQ(Exec({"cp", "-a", Root().string(), dir.string()}).status, 0);
    std::string control = Process::ReadFile(dir / "DEBIAN/control");
    control = std::regex_replace(control, std::regex("\nVersion: [^\n]*"), "\nVersion: " + version);
    WriteFile(dir / "DEBIAN/control", control);
    fs::path deb = work_.Path() / ("zel-agent_" + version + ".deb");
    Ran r = Exec({"dpkg-deb", "--root-owner-group", "-b", dir.string(), deb.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return deb;
  }

  bool Exists(const std::string& path) const {
    return fs::exists(fs::symlink_status(root_ / path));
  }

  TempDir work_{"zel-pkg-root"};
  fs::path root_ = work_.Path() / "root";
};

TEST_F(RoundTripTest, InstallUpgradeRemoveAndPurge) {
  const std::string wants = "etc/systemd/system/multi-user.target.wants/zel-agent.service";
  const std::string masked = "etc/systemd/system/zel-agent.service";

  Ran r = Dpkg({"--install", ZEL_PACKAGE_FILE});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Status(), std::string("install ok installed ") + ZEL_PROJECT_VERSION);
  EXPECT_TRUE(Exists("usr/bin/zel-agent"));
  EXPECT_EQ(Mode(root_ / "etc/default/zel-agent"), fs::perms(0600));
  EXPECT_EQ(fs::read_symlink(root_ / wants), "/lib/systemd/system/zel-agent.service");

  // What a running agent and its administrator leave behind.
  WriteFile(root_ / "etc/zel/agent/storage.db", "identity", fs::perms(0600));
  WriteFile(root_ / "etc/zel/agent/config.yml", "settings", fs::perms(0600));
  WriteFile(root_ / "var/log/zel/agent/zela.log", "log");
  WriteFile(root_ / "etc/zel/updater/settings", "another program's");
  std::string edited = Process::ReadFile(root_ / "etc/default/zel-agent") +
                       "ZEL_REG_HOST=https://auth.example.test\n";
  WriteFile(root_ / "etc/default/zel-agent", edited, fs::perms(0600));

  // Reinstalling the same version, then upgrading, keep the store, settings, log and the
  // administrator's environment file.
  for (const fs::path& deb : {fs::path(ZEL_PACKAGE_FILE), Repacked("99.0.0.0")}) {
    r = Dpkg({"--install", deb.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Process::ReadFile(root_ / "etc/zel/agent/storage.db"), "identity") << deb;
    EXPECT_EQ(Process::ReadFile(root_ / "etc/zel/agent/config.yml"), "settings") << deb;
    EXPECT_EQ(Process::ReadFile(root_ / "var/log/zel/agent/zela.log"), "log") << deb;
    EXPECT_EQ(Process::ReadFile(root_ / "etc/default/zel-agent"), edited) << deb;
    EXPECT_TRUE(Exists(wants)) << deb;
  }
  EXPECT_EQ(Status(), "install ok installed 99.0.0.0");

  // Removal: the program and its unit go, the agent's data and the conffile stay; the service
  // is masked until the package comes back.
  r = Dpkg({"--remove", "zel-agent"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Exists("usr/bin/zel-agent"));
  EXPECT_FALSE(Exists("lib/systemd/system/zel-agent.service"));
  EXPECT_EQ(Process::ReadFile(root_ / "etc/zel/agent/storage.db"), "identity");
  EXPECT_EQ(Process::ReadFile(root_ / "etc/default/zel-agent"), edited);
  EXPECT_EQ(fs::read_symlink(root_ / masked), "/dev/null");

  // Back again: unmasked, still enabled, same identity.
  r = Dpkg({"--install", ZEL_PACKAGE_FILE});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Exists(masked));
  EXPECT_TRUE(Exists(wants));
  EXPECT_EQ(Process::ReadFile(root_ / "etc/zel/agent/storage.db"), "identity");

  // Purge: everything of the agent goes, other programs' folders stay.
  r = Dpkg({"--purge", "zel-agent"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Status(), "not known");
  for (const char* gone :
       {"etc/zel/agent", "var/log/zel/agent", "var/log/zel", "etc/default/zel-agent",
        "usr/bin/zel-agent", "lib/systemd/system/zel-agent.service",
        "etc/systemd/system/multi-user.target.wants/zel-agent.service",
        "etc/systemd/system/zel-agent.service",
        "var/lib/systemd/deb-systemd-helper-enabled/zel-agent.service.dsh-also"})
    EXPECT_FALSE(Exists(gone)) << gone;
  EXPECT_EQ(Process::ReadFile(root_ / "etc/zel/updater/settings"), "another program's");
}

// The agent as the package ships it (the Release build, its hardening flags and its libraries)
// holds one whole conversation with the platform simulator: it registers, opens a window, answers
// an export, and serves a business application's Connect and Ping.
TEST_F(PackageTest, TheShippedAgentRegistersAnswersAnExportAndServesAnApplication) {
  const fs::path agentPath = Root() / "usr/bin/zel-agent";
  ASSERT_TRUE(fs::exists(agentPath));
  TempDir tmp("zel-pkg-e2e");
  const fs::path& dir = tmp.Path();
  fs::create_directories(dir / "sim");
  Process sim({ZEL_SIM_PATH, "--state-dir", (dir / "sim").string(), "--connection-ttl", "60",
               "--next-connection", "1"},
              {}, dir / "sim");
  ASSERT_TRUE(zel::testing::Eventually([&] { return !sim.Stdout().empty(); }, 60s))
      << sim.Stderr();
  const std::string line = sim.Stdout();
  const std::string appPort = std::to_string(zel::testing::FreeLoopbackPort());
  const std::map<std::string, std::string> env = {
      {"CONFIG_FILE", (dir / "config.yml").string()},
      {"ZELA_STORAGE_FILE", (dir / "storage.db").string()},
      {"ZELA_LOG_FILE", (dir / "zela.log").string()},
      {"ZELA_RUNTIME_DIR", (dir / "runtime").string()},
      {"ZEL_REG_HOST", zel::testing::Field(line, "auth_url")},
      {"ZEL_MQTT_HOST", zel::testing::Field(line, "mqtt_host")},
      {"ZEL_MQTT_PORT", zel::testing::Field(line, "mqtt_port")},
      {"SSL_CERT_FILE", zel::testing::Field(line, "ca_file")},
      {"ZELA_PORT", appPort},
      {"ZELU_PORT", std::to_string(zel::testing::FreeLoopbackPort())}};
  ASSERT_FALSE(env.at("ZEL_REG_HOST").empty()) << line;
  fs::create_directories(dir / "agent");
  Process agent({agentPath.string()}, env, dir / "agent", dir);

  // What the shipped binary's own `status --json` says.
  auto status = [&] {
    fs::create_directories(dir / "status");
    Process p({agentPath.string(), "status", "--json"}, env, dir / "status");
    (void)p.Wait(30s);
    return nlohmann::json::parse(p.Stdout(), nullptr, false);
  };
  // Registration waits up to 30 s at random first, as a fleet's does.
  ASSERT_TRUE(zel::testing::Eventually(
      [&] {
        auto doc = status();
        return doc.is_object() && doc.value("running", false) && doc.contains("window") &&
               doc["identity"].value("registered", false) && doc["window"].value("open", false);
      },
      120s))
      << status().dump(2) << "\n" << agent.Stderr();

  fs::create_directories(dir / "send");
  Process send({ZEL_SIM_PATH, "send", "export", "--state-dir", (dir / "sim").string(), "--wait",
                "--timeout", "120"},
               {}, dir / "send");
  EXPECT_EQ(send.Wait(150s), 0) << send.Stderr();
  EXPECT_TRUE(send.Stdout().ends_with("\ndone\n")) << send.Stdout() << send.Stderr();

  auto app = [&](std::vector<std::string> args) {
    static int n = 0;
    const fs::path out = dir / ("app" + std::to_string(n++));
    fs::create_directories(out);
    args.insert(args.begin(), {ZEL_APP_CLIENT_PATH, "--addr", "127.0.0.1:" + appPort, "--state",
                               (dir / "app.json").string()});
    Process p(args, {}, out);
    return std::pair{p.Wait(60s).value_or(-1), p.Stdout() + p.Stderr()};
  };
  auto [connected, connectSaid] = app({"connect", "--uid", "pos-package", "--version", "1.0.0"});
  EXPECT_EQ(connected, 0) << connectSaid;
  auto [pinged, pingSaid] = app({"ping", "3"});
  EXPECT_EQ(pinged, 0) << pingSaid;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Stderr();
  const std::string log = Process::ReadFile(dir / "zela.log");
  EXPECT_NE(log.find("Регистрация агента через "), std::string::npos);  // the fleet's wait, told
  EXPECT_NE(log.find("Регистрация успешна."), std::string::npos);
  EXPECT_NE(log.find("Сервис ZEL: Агент v."), std::string::npos);  // stopped in order
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
}

}  // namespace
}  // namespace zel
