// Log lines per second: the logger writing to its rotating file against plain write(2) of the
// same bytes to a file in the same directory, plus the cost of building a line and of a line
// dropped by the level.
//
//   build/release/bench/logger_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "log/rotating_file.h"

namespace {

using namespace std::chrono_literals;

const zel::Error kErr("connection refused");
constexpr std::string_view kTopic = "external/agent:A1/svc:plt.config/config_export";

// A typical line: an error, a topic and a Russian message with arguments.
void WriteTypical(const zel::Logger& log) {
  log.Warn()
      .Err(kErr)
      .Str("topic", kTopic)
      .Msgf("Не удалось отправить сообщение в {}: {}", kTopic, kErr);
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zel-logbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

// The exact bytes the logger writes for WriteTypical.
std::string TypicalLine() {
  struct Keep : zel::LogOutput {
    std::string line;
    zel::Status Write(std::string_view l) override {
      line = l;
      return {};
    }
  };
  auto keep = std::make_shared<Keep>();
  zel::Logger log({zel::Logger::WithOutput(keep)});
  WriteTypical(log);
  return keep->line;
}

void BM_RawWrite(benchmark::State& state) {
  static int fd = -1;
  static std::string line;
  if (state.thread_index() == 0) {
    line = TypicalLine();
    fd = ::open(Dir().File("raw.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_TRUNC | O_CLOEXEC,
                0600);
  }
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  if (state.thread_index() == 0) {
    ::close(fd);
    ::unlink(Dir().File("raw.log").c_str());
  }
}
BENCHMARK(BM_RawWrite)->UseRealTime()->Threads(1)->Threads(2);

// The file writer alone, same line, no rotation reached: what the writer adds to write(2).
void BM_RotatingFileWrite(benchmark::State& state) {
  static std::unique_ptr<zel::RotatingFile> file;
  static std::string line;
  if (state.thread_index() == 0) {
    line = TypicalLine();
    zel::RotatingFile::Options o;
    o.filename = Dir().File("writer.log");
    o.max_bytes = int64_t{1} << 40;
    file = std::make_unique<zel::RotatingFile>(std::move(o));
  }
  for (auto _ : state) {
    if (!file->Write(line)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  if (state.thread_index() == 0) {
    file.reset();
    ::unlink(Dir().File("writer.log").c_str());
  }
}
BENCHMARK(BM_RotatingFileWrite)->UseRealTime()->Threads(1)->Threads(2);

// Production settings: 50 MB files, compressed and pruned in the background.
void BM_LoggerToFile(benchmark::State& state) {
  static std::unique_ptr<zel::Logger> log;
  static size_t line_size = 0;
  if (state.thread_index() == 0) {
    line_size = TypicalLine().size();
    log = std::make_unique<zel::Logger>(
        std::vector<zel::Logger::Option>{zel::Logger::WithFile(Dir().File("zela.log"))});
  }
  for (auto _ : state) WriteTypical(*log);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line_size));
  if (state.thread_index() == 0) log.reset();
}
BENCHMARK(BM_LoggerToFile)->UseRealTime()->Threads(1)->Threads(2);

// Building a line without any I/O.
void BM_LoggerDiscard(benchmark::State& state) {
  zel::Logger log({zel::Logger::WithDisablePrint(true)});
  for (auto _ : state) WriteTypical(log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerDiscard);

// A debug line while the level is info.
void BM_LoggerBelowLevel(benchmark::State& state) {
  zel::Logger log({zel::Logger::WithDisablePrint(true)});
  for (auto _ : state) log.Debug().Err(kErr).Msgf("Попытка {} из {}", 1, 3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerBelowLevel);

}  // namespace

BENCHMARK_MAIN();
