// How long the monitoring reports take on this machine.
//
//   inventory_bench [--no-compare]
//
// Prints, for the same run: `dpkg-query -W` alone, the whole static report (fresh collectors,
// no cache), the dynamic report, and (unless --no-compare) the package list built the slow way,
// one dpkg-query and one process scan per package, with a check that both lists are the same.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/logger.h"
#include "inventory/command.h"
#include "inventory/hardware.h"
#include "inventory/software.h"
#include "platform/stats/report.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double Seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double Median(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(Seconds(f));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = !(argc > 1 && std::strcmp(argv[1], "--no-compare") == 0);
  using namespace zel;
  class Discard : public LogOutput {
    Status Write(std::string_view) override { return {}; }
  };
  Logger log({Logger::WithOutput(std::make_shared<Discard>())});
  constexpr int kRuns = 3;

  double dpkg_w = Median(kRuns, [] {
    auto out = inventory::RunProgram(
        {"dpkg-query", "-W", "-f=${Package}|${Version}|${Maintainer}|${Section}|\n"});
    if (!out || out->exit_status != 0) std::cerr << "dpkg-query -W failed\n";
  });

  size_t report_bytes = 0;
  double static_report = Median(kRuns, [&] {
    inventory::Hardware hw(log);
    auto text = platform::stats::GetStaticData(std::stop_token{}, "", "", log, hw, {},
                                               std::chrono::system_clock::now());
    report_bytes = text ? text->size() : 0;
  });

  double dynamic_report = Median(kRuns, [&] {
    inventory::Hardware hw(log);
    auto text = platform::stats::GetDynamicData("", "", hw, std::chrono::system_clock::now());
    if (!text) std::cerr << "dynamic report failed\n";
  });

  // Where the static report's time goes.
  double hardware_part = Median(kRuns, [&] {
    inventory::Hardware hw(log);
    (void)hw.GetInstalledHardware();
  });
  double software_part = Median(kRuns, [&] {
    inventory::Software sw(std::stop_token{}, log);
    (void)sw.GetInstalledSoftware();
  });

  fmt::print("dpkg-query -W alone:        {:.3f} s (median of {})\n", dpkg_w, kRuns);
  fmt::print("static report, full:        {:.3f} s (median of {}, {} bytes)\n", static_report, kRuns,
             report_bytes);
  fmt::print("  of which hardware:         {:.3f} s\n", hardware_part);
  fmt::print("  of which package list:     {:.3f} s\n", software_part);
  fmt::print("dynamic report, full:       {:.3f} s (median of {})\n", dynamic_report, kRuns);

  if (compare) {
    inventory::PackageSources one_by_one;
    one_by_one.batch = false;
    Result<std::vector<inventory::SoftwareInfo>> slow = Fail("not run"), fast = Fail("not run");
    double slow_s = Seconds([&] {
      inventory::Software sw(std::stop_token{}, log, inventory::Software::kCacheDuration, one_by_one);
      slow = sw.GetInstalledSoftware();
    });
    double fast_s = Seconds([&] {
      inventory::Software sw(std::stop_token{}, log);
      fast = sw.GetInstalledSoftware();
    });
    if (!slow || !fast) {
      std::cerr << "package listing failed\n";
      return 1;
    }
    // A process may start or end during the slow run, which takes a while; its id is
    // compared apart from the rest of the record.
    auto without_pid = [](inventory::SoftwareInfo s) {
      s.Process.ProcessID.clear();
      return ToJsonText(s);
    };
    size_t differing = 0, pid_differing = 0;
    for (size_t i = 0; i < std::min(slow->size(), fast->size()); ++i) {
      const auto& a = (*slow)[i];
      const auto& b = (*fast)[i];
      if (a.Process.ProcessID != b.Process.ProcessID) ++pid_differing;
      if (without_pid(a) == without_pid(b)) continue;
      if (differing++ < 5)
        fmt::print("  differs: {}\n    one by one: {}\n    batched:    {}\n", a.Basic.SoftwareName,
                   ToJsonText(a), ToJsonText(b));
    }
    bool same = slow->size() == fast->size() && differing == 0;
    fmt::print("package list, one by one:   {:.3f} s ({} packages)\n", slow_s, slow->size());
    fmt::print("package list, batched:      {:.3f} s ({} packages)\n", fast_s, fast->size());
    fmt::print("lists identical:            {}{}\n", same ? "yes" : "no",
               same ? "" : fmt::format(" ({} packages differ)", differing));
    fmt::print("process ids that changed between the two runs: {}\n", pid_differing);
    if (!same) return 1;
  }
  return 0;
}
