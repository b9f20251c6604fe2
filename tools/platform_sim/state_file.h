#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace zel::platform_sim {

// Replaces `file` with `text` whole: a temporary file beside it, synced, renamed over it. A
// reader (the send command, a developer's editor) never sees half a file.
Status WriteFileAtomically(const std::filesystem::path& file, std::string_view text,
                           int mode = 0600);

// The whole file; an error when it cannot be read.
Result<std::string> ReadWholeFile(const std::filesystem::path& file);

// The lines another process appends to a file, as they come: each call gives the whole lines
// written since the last one (without their newlines). A line not finished yet waits for the next
// call; a file cut shorter than what was read is read again from its start; a missing file has no
// lines yet.
class LineFollower {
 public:
  LineFollower(std::filesystem::path file, uintmax_t from)
      : file_(std::move(file)), offset_(from) {}
  std::vector<std::string> NewLines();

 private:
  std::filesystem::path file_;
  uintmax_t offset_;
  std::string partial_;
};

}  // namespace zel::platform_sim
