// Runs fuzz inputs through one target's LLVMFuzzerTestOneInput the way libFuzzer runs them, one
// at a time from an exactly sized buffer, so the normal test tree replays every corpus and every
// crash input ever found. A finding aborts the process through the sanitizers, like a fuzz run.
//
//   fuzz_<target> <corpus folder> [<folder or file>...]
//
// The corpus must hold at least one input: an empty or mistyped folder would pass unnoticed.
// Later folders may be missing (a target without a crash input yet).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The inputs of a folder in name order (hidden files such as .gitkeep left out), or the file.
std::vector<fs::path> Inputs(const fs::path& where) {
  std::vector<fs::path> out;
  if (!fs::is_directory(where)) {
    if (fs::is_regular_file(where)) out.push_back(where);
    return out;
  }
  for (const auto& entry : fs::directory_iterator(where)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A buffer of exactly the input's size, so a read past its end is a sanitizer finding.
  auto data = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder> [<folder or file>...]\n", argv[0]);
    return 2;
  }
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    auto inputs = Inputs(argv[i]);
    if (i == 1 && inputs.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[1]);
      return 1;
    }
    for (const auto& file : inputs) {
      if (!Replay(file)) return 1;
      ++replayed;
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", replayed);
  return 0;
}
