#pragma once

// Where the logger's finished lines go: the rotating file, standard error, the operator's copy
// and the tests' captures implement it.

#include <string_view>

#include "foundation/error.h"

namespace zel {

// Where finished lines go. Write receives one whole line, newline included, and must write it
// with a single call so that lines never interleave.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual Status Write(std::string_view line) = 0;
  // Closes a file output; outputs that cannot be closed do nothing.
  virtual Status Close() { return {}; }
};

}  // namespace zel
