// Linked into the test programs of components built on gRPC (with Abseil and protobuf) or Paho
// MQTT when they run under ThreadSanitizer. Debian builds those libraries without the sanitizer,
// so the locks and atomics inside them are invisible to it, and memory they hand between their own
// threads and ours looks unsynchronised: thousands of reports about their internals, none about
// ours. The sanitizer is told to leave out what those libraries do themselves; every access made
// by our own code is still checked, also when a library thread runs it.
#if defined(__SANITIZE_THREAD__)
#include <stdlib.h>

#include <string>

namespace {

constexpr const char* kOptions = "ignore_noninstrumented_modules=1";

// The reference clients a test starts as programs are built the same way; they take the option
// from the environment.
[[maybe_unused]] const bool kInherited = [] {
  const char* own = ::getenv("TSAN_OPTIONS");
  std::string options = own ? std::string(own) + " " + kOptions : kOptions;
  return ::setenv("TSAN_OPTIONS", options.c_str(), 1) == 0;
}();

}  // namespace

extern "C" const char* __tsan_default_options() { return kOptions; }
#endif
