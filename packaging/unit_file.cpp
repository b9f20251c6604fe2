// Writes the agent's systemd unit for the package: the text `zel-agent --service install`
// writes, with the packaged executable's path.
#include <fstream>
#include <iostream>

#include "os/service_manager.h"

namespace {

// Only the unit text is asked for; the service itself is never run here.
struct NoHooks : zel::ServiceHooks {
  zel::Status Start(bool) override { return {}; }
  zel::Status Stop() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " EXECUTABLE OUTPUT\n";
    return 2;
  }
  NoHooks hooks;
  zel::ServiceManager manager(zel::ServiceConfig{}, hooks);
  std::ofstream out(argv[2], std::ios::trunc);
  out << manager.UnitText(argv[1]);
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
