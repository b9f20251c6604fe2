// The software collector with a fake dpkg-query / apt and a fake /proc.

#include <gtest/gtest.h>

#include <stop_token>

#include "foundation/custom_error.h"
#include "inventory/fakes.h"
#include "inventory/software.h"

namespace zel::inventory {
namespace {

using namespace std::chrono_literals;
using testing::FakeClocks;
using testing::FakeRunner;
using testing::TempTree;
using testing::TestLogger;

// A dpkg-query that answers -W and -L like the real one: listings of several packages are
// separated by a blank line, an unknown package lists nothing and makes the exit status 1, and
// a name it rejects outright ends the run with status 2.
class FakeDpkg {
 public:
  // Both handlers capture this and read the members when a command runs, so a test may fill or
  // change packages, files and rejected after construction, even between two queries. For the same
  // reason the object must stay at its address for as long as runner is used.
  FakeDpkg() {
    runner.On({"dpkg-query", "-W"}, [this](const std::vector<std::string>&) -> Result<CommandOutput> {
      return CommandOutput{0, packages, {}};
    });
    // argv holds the program and the option first, so package names start at index 2 and one call
    // may carry many of them.
    runner.On({"dpkg-query", "-L"}, [this](const std::vector<std::string>& argv) -> Result<CommandOutput> {
      CommandOutput out;
      for (size_t i = 2; i < argv.size(); ++i) {
        // Returning here keeps the listings gathered so far and drops every later name. With names
        // a, b, c and b rejected, the answer is a's listing, its separator and status 2.
        if (argv[i] == rejected) {
          out.exit_status = 2;
          return out;
        }
        if (auto it = files.find(argv[i]); it != files.end())
          out.out += it->second;
        else
          out.exit_status = 1;
        // The separator follows every name but the last, found or not, so an unknown package in
        // the middle leaves an empty section. For a known, an unknown and a known name the output
        // is "/.\n", "\n", "\n", then the third listing.
        if (i + 1 < argv.size()) out.out += "\n";
      }
      return out;
    });
  }
  FakeRunner runner;
  std::string packages;
  std::map<std::string, std::string> files;
  std::string rejected;
};

// A small /etc and /proc in a temp tree, plus switches for which tools exist and what the machine
// is called. The directory names under proc are the process IDs the tests expect back, such as 20
// for sshd and 40 for cron.
struct FakeSystem {
  FakeSystem() {
    tree.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
    tree.Write("proc/cpuinfo", "model name: Intel\n");
    tree.Write("proc/version", "Linux version 6.1.0 (gcc 12)\n");
    tree.Write("proc/10/status", "Name:\tsystemd\n");
    tree.Write("proc/20/status", "Name:\tsshd\n");
    tree.Dir("proc/30");  // ended while the list was read: no status
    tree.Write("proc/40/status", "Name:\tcron\n");
    // The content is one repeated byte, so a test can build the same 5242880 bytes in memory and
    // compare digests.
    program = tree.Write("usr-bin-tool", std::string(5242880, 'x'));
  }
  // The look_path and machine lambdas capture this and read the fields at call time, so changing
  // has_dpkg or machine later also affects sources already handed out. The FakeSystem must
  // therefore outlive every collector built from them.
  PackageSources Sources(FakeRunner& r, bool batch = true) {
    PackageSources s;
    s.run = r.Runner();
    s.proc_root = tree.root() / "proc";
    s.etc_root = tree.root() / "etc";
    // Any name other than "dpkg" is answered with has_apt.
    s.look_path = [this](const std::string& name) { return name == "dpkg" ? has_dpkg : has_apt; };
    s.machine = [this]() -> Result<std::string> {
      // An empty machine name stands for a failing uname call, which lets a test reach the error
      // path.
      if (machine.empty()) return Fail("uname: operation not permitted");
      return machine;
    };
    s.batch = batch;
    return s;
  }
  TempTree tree;
  std::filesystem::path program;
  bool has_dpkg = true;
  bool has_apt = true;
  std::string machine = "x86_64";
};

TEST(SoftwareCollector, DpkgPackagesWithProgramAndProcess) {
  FakeSystem sys;
  FakeDpkg dpkg;
  // The line for "broken" has too few fields and must be dropped without failing the run, which is
  // why four input lines give three records.
  dpkg.packages = "ssh|1:9.2|Debian OpenSSH <ssh@debian.org>|net|\nbroken|1|\n"
                  "libfoo|2.0|Foo <foo@x>|libs|\ncron|3.0|Cron <c@x>|admin|\n";
  // Neither this listing nor libfoo's names a file in a program directory, so both records must
  // keep an empty ExecutableInfo.
  dpkg.files["ssh"] = "/.\n/usr/share/doc/ssh\n";
  dpkg.files["libfoo"] = "/.\n/usr/lib/libfoo.so\n";
  // A program that exists only in the listing: its record keeps the path.
  dpkg.files["cron"] = "/.\n/usr/sbin/zel-test-missing-cron\n";
  TestLogger t;
  Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(dpkg.runner));
  auto list = sw.GetInstalledSoftware();
  ASSERT_TRUE(list) << list.error().Text();
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(list->size(), 3u);

  const auto& ssh = (*list)[0];
  EXPECT_EQ(ssh.Basic.SoftwareName, "ssh");
  EXPECT_EQ(ssh.Basic.SoftwareVersion, "1:9.2");
  EXPECT_EQ(ssh.Basic.Publisher, "Debian OpenSSH <ssh@debian.org>");
  EXPECT_EQ(ssh.Basic.InstallationPath, "net");
  // The ID is the digest of name and version joined with nothing between them.
  EXPECT_EQ(ssh.Basic.UniqueID, Sha256Hex("ssh1:9.2"));
  EXPECT_EQ(ssh.Basic.Architecture, "");
  EXPECT_EQ(ssh.Executable, ExecutableInfo{});
  EXPECT_EQ(ssh.Process.ProcessID, "20");  // ssh matches sshd

  EXPECT_EQ((*list)[1].Executable, ExecutableInfo{});
  // No fake process resembles libfoo, so the ID stays empty and the package is still listed.
  EXPECT_EQ((*list)[1].Process.ProcessID, "");

  // A program that cannot be read is not fatal: the path stays, hash and size keep their empty
  // values, and the failure goes to the log.
  EXPECT_EQ((*list)[2].Executable.Path, "/usr/sbin/zel-test-missing-cron");
  EXPECT_EQ((*list)[2].Executable.Hash, "");
  EXPECT_EQ((*list)[2].Executable.Size, 0);
  EXPECT_EQ((*list)[2].Process.ProcessID, "40");
  EXPECT_TRUE(t.out->Contains("Ошибка доступа к файлу /usr/sbin/zel-test-missing-cron: stat "));
}

// Runs the same 301 packages through both query modes and demands identical results. The data
// mixes each kind of answer the fake can give, so a batch that assigns a section to the wrong
// package shows up as a difference.
TEST(SoftwareCollector, BatchedListingEqualsOneQueryPerPackage) {
  FakeSystem sys;
  FakeDpkg dpkg;
  std::string packages;
  for (int i = 0; i < 300; ++i) {
    std::string name = "pkg" + std::to_string(i);
    packages += name + "|" + std::to_string(i) + "|M|s|\n";
    // Packages 3, 10, 17 and so on get no entry in files, so any batch that holds one ends with
    // status 1 although its other listings are good.
    if (i % 7 == 3) continue;  // not installed
    // This text takes the place of a path list and must not be read as a path. The order of the
    // tests matters: 15 lands here and not in the branch for multiples of three, while 6 does get
    // a program.
    if (i % 5 == 0)
      dpkg.files[name] = "Package '" + name + "' does not contain any files (!)\n";
    else if (i % 3 == 0)
      dpkg.files[name] = "/.\n/usr/bin/zel-test-" + name + "\n";
    else
      dpkg.files[name] = "/.\n/usr/share/" + name + "\n";
  }
  packages += "cron|1|M|admin|\n";
  dpkg.files["cron"] = "/.\n/usr/sbin/zel-test-cron\n";
  dpkg.packages = packages;
  // 150 % 7 is 3, so this package has no listing either. In a batch its rejection also hides the
  // names after it, and the collector must still find their listings.
  dpkg.rejected = "pkg150";  // ends a batched run half-way

  TestLogger t;
  Software per_package(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(dpkg.runner, false));
  auto expected = per_package.GetInstalledSoftware();
  // Taken from this fake alone; the batched run gets its own fake below so that the two call
  // counts don't mix.
  size_t single_calls = dpkg.runner.Calls().size();

  FakeDpkg batched_dpkg;
  batched_dpkg.packages = dpkg.packages;
  batched_dpkg.files = dpkg.files;
  batched_dpkg.rejected = dpkg.rejected;
  Software batched(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(batched_dpkg.runner, true));
  auto got = batched.GetInstalledSoftware();

  ASSERT_TRUE(expected && got);
  ASSERT_EQ(got->size(), 301u);
  // Comparing the JSON text checks every serialised field and the order of the records in one
  // step.
  EXPECT_EQ(ToJsonText(*got), ToJsonText(*expected));
  EXPECT_EQ((*got)[6].Executable.Path, "/usr/bin/zel-test-pkg6");
  // The results alone would also match if batching were silently off. The call counts prove the
  // modes differ: fewer than 10 calls against more than 300.
  EXPECT_LT(batched_dpkg.runner.Calls().size(), 10u);
  EXPECT_GT(single_calls, 300u);
}

// Calls DpkgManager directly and reads the host's real /usr/bin/env, so size and digest are
// compared with values computed here and not with constants.
TEST(SoftwareCollector, ProgramSizeAndDigest) {
  FakeSystem sys;
  FakeDpkg dpkg;
  // The documentation path has to be skipped, and of the two programs the first one listed wins.
  dpkg.files["coreutils"] = "/.\n/usr/share/doc/coreutils\n/usr/bin/env\n/usr/bin/ls\n";
  TestLogger t;
  DpkgManager manager(std::stop_token{}, t.log, sys.Sources(dpkg.runner));
  auto info = manager.GetExecutableInfo("coreutils");
  EXPECT_EQ(info.Path, "/usr/bin/env");
  EXPECT_EQ(info.Name, "env");
  EXPECT_EQ(info.Size, static_cast<int64_t>(std::filesystem::file_size("/usr/bin/env")));
  // The "?" fallback makes the check fail if the file can't be hashed; an empty fallback could
  // equal an empty Hash and pass.
  EXPECT_EQ(info.Hash, CalculateFileHash("/usr/bin/env").value_or("?"));
  EXPECT_EQ(info.Hash.size(), 64u);
  EXPECT_EQ(manager.GetExecutableInfo("not-installed"), ExecutableInfo{});

  auto hash = CalculateFileHash(sys.program.string());
  ASSERT_TRUE(hash);
  // Hashing the file must give the same digest as hashing the whole content at once.
  EXPECT_EQ(*hash, Sha256Hex(std::string(5242880, 'x')));
}

TEST(FileDigests, ManyFilesOnSeveralThreadsInOrder) {
  TempTree tree;
  std::vector<std::string> paths;
  // Sizes run from 0 to 39 * 70001 = 2730039 bytes, so the empty file is covered and the threads
  // finish at different times. Different sizes and letters give each file its own digest, which
  // would expose results stored at the wrong index.
  for (int i = 0; i < 40; ++i)
    paths.push_back(tree.Write("f" + std::to_string(i), std::string(static_cast<size_t>(i) * 70001, 'a' + i % 26)).string());
  paths.push_back((tree.root() / "missing").string());
  auto digests = CalculateFileHashes(paths, std::stop_token{}, 4);
  ASSERT_EQ(digests.size(), paths.size());
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    // A result has two layers: the outer one says whether the file was processed at all, the inner
    // one whether its digest could be computed.
    ASSERT_TRUE(digests[i] && *digests[i]) << paths[i];
    EXPECT_EQ(**digests[i], CalculateFileHash(paths[i]).value());
  }
  // The missing file was processed, so the outer layer is set and only the inner one reports
  // failure.
  ASSERT_TRUE(digests.back());
  EXPECT_FALSE(*digests.back());

  std::stop_source stopped;
  // The stop is requested before the call, so no file may be started and every outer layer must be
  // empty.
  stopped.request_stop();
  for (const auto& d : CalculateFileHashes(paths, stopped.get_token(), 4)) EXPECT_FALSE(d);
}

TEST(SoftwareCollector, StopSignalDropsTheListWithError1005) {
  FakeSystem sys;
  FakeDpkg dpkg;
  dpkg.packages = "a|1|M|s|\nb|1|M|s|\nc|1|M|s|\n";
  std::stop_source stop;
  int listed = 0;
  // A separate runner is needed because the -L handler has to trigger the stop; dpkg only supplies
  // the package text.
  FakeRunner runner;
  runner.On({"dpkg-query", "-W"}, [&](const std::vector<std::string>&) -> Result<CommandOutput> {
    return CommandOutput{0, dpkg.packages, {}};
  });
  runner.On({"dpkg-query", "-L"}, [&](const std::vector<std::string>& argv) -> Result<CommandOutput> {
    listed += static_cast<int>(argv.size()) - 2;
    // The stop arrives while a command runs, after the package list was read. The command itself
    // succeeds, so the error can come only from the collector noticing the stop.
    stop.request_stop();
    return CommandOutput{0, "/.\n\n/.\n\n/.\n", {}};
  });
  TestLogger t;
  Software sw(stop.get_token(), t.log, Software::kCacheDuration, sys.Sources(runner));
  auto list = sw.GetInstalledSoftware();
  // The packages already read must not be returned as if the list were complete.
  ASSERT_FALSE(list);
  ASSERT_TRUE(list.error().GetCoded());
  EXPECT_EQ(list.error().GetCoded()->code, 1005);
  EXPECT_EQ(list.error().Text(), "error 1005: Ошибка получения статистики: [extends: context canceled]");
  EXPECT_TRUE(t.out->Contains("Контекст отменен при выполнении GetInstalledSoftware"));
}

TEST(SoftwareCollector, FailuresBecomeError1005) {
  FakeSystem sys;
  TestLogger t;
  {
    // With no handler registered, the runner reports the program as not found.
    FakeRunner none;  // dpkg-query cannot be started
    Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(none));
    auto list = sw.GetInstalledSoftware();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Text(),
              "error 1005: Ошибка получения статистики: [extends: ошибка выполнения команды dpkg-query: "
              "exec: \"dpkg-query\": executable file not found in $PATH]");
  }
  {
    FakeRunner failing;
    // Here the command starts but exits with 2, and the status has to appear in the error text.
    failing.OnOutput({"dpkg-query", "-W"}, "", 2);
    Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(failing));
    auto list = sw.GetInstalledSoftware();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Text().ends_with("ошибка выполнения команды dpkg-query: exit status 2]"));
  }
  {
    // Without either tool even the operating system query fails, although the data it reports is
    // in the fake /etc and /proc.
    sys.has_dpkg = sys.has_apt = false;
    FakeRunner none;
    Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(none));
    auto os = sw.GetInstalledOperationSystem();
    ASSERT_FALSE(os);
    EXPECT_EQ(os.error().Text(), "error 1005: Ошибка получения статистики: [extends: no suitable package manager found]");
  }
}

TEST(SoftwareCollector, DpkgPreferredThenApt) {
  FakeSystem sys;
  TestLogger t;
  FakeRunner none;
  auto both = NewPackageManager(std::stop_token{}, t.log, sys.Sources(none));
  ASSERT_TRUE(both);
  // The factory returns a base pointer, so the cast is what shows which manager was chosen.
  EXPECT_NE(dynamic_cast<DpkgManager*>(both->get()), nullptr);
  sys.has_dpkg = false;
  auto apt = NewPackageManager(std::stop_token{}, t.log, sys.Sources(none));
  ASSERT_TRUE(apt);
  EXPECT_NE(dynamic_cast<AptManager*>(apt->get()), nullptr);
}

TEST(SoftwareCollector, AptPackagesWithSectionAndMaintainer) {
  FakeSystem sys;
  sys.has_dpkg = false;
  FakeRunner apt;
  // The header and the blank line must not become packages. From "cron/stable,now 3.0pl1 amd64"
  // the name is the part before the slash and the version is the second word.
  apt.OnOutput({"apt", "list", "--installed"},
               "Listing... Done\ncron/stable,now 3.0pl1 amd64 [installed]\n\nzz/stable,now 1 all [installed]\n");
  apt.OnOutput({"apt", "show", "cron"}, "Package: cron\nMaintainer: Cron Team <c@x>\nSection: admin\n");
  // A failed "apt show" costs only the details: zz stays in the list with an empty publisher, and
  // the failure is logged.
  apt.OnOutput({"apt", "show", "zz"}, "", 100);
  TestLogger t;
  Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(apt));
  auto list = sw.GetInstalledSoftware();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Basic.SoftwareVersion, "3.0pl1");
  EXPECT_EQ((*list)[0].Basic.Publisher, "Cron Team <c@x>");
  EXPECT_EQ((*list)[0].Basic.InstallationPath, "admin");
  EXPECT_EQ((*list)[0].Process.ProcessID, "40");
  EXPECT_EQ((*list)[1].Basic.Publisher, "");
  EXPECT_TRUE(t.out->Contains("Ошибка выполнения команды: exit status 100"));
}

TEST(SoftwareCollector, OperatingSystemAndItsCache) {
  FakeSystem sys;
  FakeRunner none;
  TestLogger t;
  FakeClocks clock;
  // Both clocks are injected so the test can age the cache without sleeping.
  Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(none), clock.Wall(),
              clock.Mono());
  auto os = sw.GetInstalledOperationSystem();
  ASSERT_TRUE(os) << os.error().Text();
  // Values are passed on as read: the quotes from os-release and the newline that ends
  // /proc/version stay. Only the machine name is translated, from x86_64 to x64.
  EXPECT_EQ(*os, (OsInfo{"Linux", "\"Debian GNU/Linux\"", "\"12 (bookworm)\"",
                         "Linux version 6.1.0 (gcc 12)\n", "x64"}));

  sys.tree.Write("etc/os-release", "ID=x\nARCHITECTURE=riscv64\n");  // no NAME
  // At 29 minutes the old record is still served although the file has changed; two more minutes
  // make 31, and the file is read again.
  clock.Pass(29min);
  EXPECT_EQ(sw.GetInstalledOperationSystem()->Name, "\"Debian GNU/Linux\"");
  clock.Pass(2min);
  auto fresh = sw.GetInstalledOperationSystem();
  ASSERT_TRUE(fresh);
  // A missing NAME gives an empty name and no error, and ARCHITECTURE in the file overrides the
  // machine name.
  EXPECT_EQ(fresh->Name, "");
  EXPECT_EQ(fresh->Architecture, "riscv64");

  // A wall clock set back a day does not keep the record any longer.
  sys.tree.Write("etc/os-release", "NAME=later\n");
  // After this the wall clock reads earlier than when the record was stored. An age taken from it
  // would be negative and keep the record, so expiry has to follow the monotonic clock.
  clock.wall -= 24h;
  clock.Pass(31min);
  EXPECT_EQ(sw.GetInstalledOperationSystem()->Name, "later");

  // Once the record has expired, a failed read must surface as an error and not bring back the old
  // record.
  std::filesystem::remove(sys.tree.root() / "etc/os-release");
  clock.Pass(31min);
  auto missing = sw.GetInstalledOperationSystem();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().find("не удалось получить данные из /etc/os-release: open ") !=
              std::string::npos);
}

TEST(SoftwareCollector, ArchitectureFromTheKernelsMachineName) {
  FakeSystem sys;
  FakeRunner none;
  TestLogger t;
  // An ARM device whose cpuinfo never says "arm" in lower case.
  sys.tree.Write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n");
  sys.machine = "aarch64";
  // Each query uses a new Software with a cache duration of zero, so it sees the files and machine
  // name set just before it.
  EXPECT_EQ(Software(std::stop_token{}, t.log, 0s, sys.Sources(none)).GetInstalledOperationSystem()->Architecture,
            "arm64");
  // Nor does a mention of "arm" in cpuinfo make an x86 machine ARM.
  sys.tree.Write("proc/cpuinfo", "model name\t: Virtual CPU (armored edition)\n");
  sys.machine = "x86_64";
  EXPECT_EQ(Software(std::stop_token{}, t.log, 0s, sys.Sources(none)).GetInstalledOperationSystem()->Architecture,
            "x64");
  // os-release still has the last word.
  sys.tree.Write("etc/os-release", "NAME=x\nARCHITECTURE=riscv64\n");
  // uname fails from here on. The first query still succeeds because os-release names the
  // architecture; without that line the failure has to reach the caller.
  sys.machine = "";
  EXPECT_EQ(Software(std::stop_token{}, t.log, 0s, sys.Sources(none)).GetInstalledOperationSystem()->Architecture,
            "riscv64");
  sys.tree.Write("etc/os-release", "NAME=x\n");
  auto failed = Software(std::stop_token{}, t.log, 0s, sys.Sources(none)).GetInstalledOperationSystem();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("не удалось получить архитектуру: uname: operation not permitted"),
            std::string::npos)
      << failed.error().Text();
}

TEST(SoftwareCollector, EmptyListIsNotServedFromCache) {
  FakeSystem sys;
  FakeDpkg dpkg;
  TestLogger t;
  FakeClocks clock;
  Software sw(std::stop_token{}, t.log, Software::kCacheDuration, sys.Sources(dpkg.runner),
              clock.Wall(), clock.Mono());
  // This first call succeeds with no packages. Were that result cached, the query a minute later
  // would still report 0 instead of 1.
  ASSERT_TRUE(sw.GetInstalledSoftware());
  dpkg.packages = "cron|1|M|admin|\n";
  clock.Pass(1min);
  EXPECT_EQ(sw.GetInstalledSoftware()->size(), 1u);
  dpkg.packages = "";
  clock.Pass(1min);
  EXPECT_EQ(sw.GetInstalledSoftware()->size(), 1u);  // a non-empty list is cached
}

}  // namespace
}  // namespace zel::inventory
