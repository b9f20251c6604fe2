#pragma once

#include <string>

#include "foundation/error.h"

namespace zel {

// 8 characters of 0-9a-z from the system's cryptographic random source.
Result<std::string> GenerateBase36Token();
// 22 characters of 0-9a-zA-Z from the system's cryptographic random source.
Result<std::string> GenerateBase62Token();
// A random UUID (version 4) in its 36-character text form.
Result<std::string> NewUUID();

}  // namespace zel
