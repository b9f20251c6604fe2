#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/timestamp.h"

namespace zel {

std::string GetLogDir();     // /var/log/zel/agent
std::string GetConfigDir();  // /etc/zel/agent

// True when the effective user is root.
Result<bool> HasAdminPrivileges();

// The running executable's path with symbolic links resolved.
Result<std::string> GetExecutablePath();

// Makes sure the file exists (creating every missing directory 0750 and the file 0600); true
// when it already existed.
Result<bool> CheckOrCreateFile(const std::string& path);

// Decimal conversion of every element; the first one that fails ends the call.
Result<std::vector<int>> Atoi(const std::vector<std::string>& values);

// The current time truncated to whole seconds.
inline Timestamp GetCurrentTimeSec() { return Timestamp::Now(); }

}  // namespace zel
