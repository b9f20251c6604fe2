#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace zel::platform_sim {

// Replaces `file` with `text` whole: a temporary file beside it, synced, renamed over it. A
// reader (the send command, a developer's editor) never sees half a file.
Status WriteFileAtomically(const std::filesystem::path& file, std::string_view text,
                           int mode = 0600);

// The whole file; an error when it cannot be read.
Result<std::string> ReadWholeFile(const std::filesystem::path& file);

}  // namespace zel::platform_sim
