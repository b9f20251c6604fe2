#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// Replaces the file's content in one step: the data goes to "<path>.tmp" in the same folder, is
// synced and renamed over the file, and the folder is synced, so a failure at any point (a full
// disk, a crash) leaves either the old content or the new, never a mix or an empty file. An
// existing file keeps its mode and owner; a new one is created with `mode` (less the umask).
// Callers that may write the same file from several threads serialise their calls.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0666);

// Gives the open file `fd` the owner and group of `like` as far as this process may: only root may
// give a file away, and for anyone else the file stays theirs, as it should.
void KeepOwner(int fd, const struct stat& like);

// Decimal conversion of every element; the first one that fails ends the call.
Result<std::vector<int>> Atoi(const std::vector<std::string>& values);

// The current time truncated to whole seconds.
inline Timestamp GetCurrentTimeSec() { return Timestamp::Now(); }

}  // namespace zel
