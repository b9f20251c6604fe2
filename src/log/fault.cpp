/*
 * Builds one stack string per fault and gives it to both the optional capture and the error log;
 * the capture pointer, the only state kept between calls, is atomic so threads can set and read it
 * concurrently.
 */
#include "log/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>

namespace zel {
namespace {

std::atomic<FaultCapture> g_capture{nullptr};

}  // namespace

void SetFaultCapture(FaultCapture capture) { g_capture.store(capture); }

std::string CurrentStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function itself, so the trace starts at its caller.
  for (int i = 1; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    // Demangle "binary(mangled+0x12)" where possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // A nameless symbol such as "binary(+0x12)" has plus right after open and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line.replace(open + 1, plus - open - 1, demangled);
      std::free(demangled);
    }
    out += line;
    out += '\n';
  }
  // The array and its strings are one allocation, so one free releases them all.
  std::free(symbols);
  return out;
}

void SendToSentry(std::string_view fault, bool fatal, const Logger& log) {
  std::string stack = CurrentStackTrace();
  // Loaded once, so the pointer tested is the one called even if another thread replaces it.
  if (auto capture = g_capture.load()) capture(fault, stack);
  log.Error().Msgf("{}:{}", fault, stack);
  if (fatal) log.Fatal().Msg("Принудительное завершение сервиса");
}

void HandleServiceControlError(const Error& err, const Logger& log) {
  log.Error().Msgf("Ошибка управления сервисом: {}", err.Text());
}

void HandleRunError(const Error& err, const Logger& log) {
  log.Error().Msgf("Ошибка выполнения сервиса: {}", err.Text());
}

}  // namespace zel
