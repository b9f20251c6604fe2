// A ".env" file read into the environment, then the environment laid over the settings: the path
// the agent takes at every start. Only the variables that name settings are set, and they are
// cleared again after each input, so one input never leaks into the next.

#include <cstdlib>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/env.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace config = zel::config;

template <class T>
void CollectVariables(std::set<std::string>& out) {
  zel::record::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (zel::record::Described<M>)
      CollectVariables<M>(out);
    else if (!f.opts.env.empty())
      out.emplace(f.opts.env);
  });
}

const std::set<std::string>& SettingsVariables() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    CollectVariables<config::AgentConfig>(out);
    for (const auto& name : out) ::unsetenv(name.c_str());
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const config::AgentConfig defaults = config::DefaultProvider::Defaults();
  const auto& names = SettingsVariables();
  for (const auto& [name, value] : config::ParseDotEnv(zel::fuzz::AsText(data, size))) {
    // The first assignment wins, as in LoadDotEnv, which never overwrites.
    if (names.contains(name)) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  (void)config::OverlayEnvironment(defaults);
  for (const auto& name : names) ::unsetenv(name.c_str());
  return 0;
}
