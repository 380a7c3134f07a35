#pragma once
// Safe for concurrent use.

#include <string>

namespace shared {

// False only when the file system reports that nothing exists at path
// (ENOENT; a dangling symbolic link included). Every other outcome, a
// permission error or a path through a regular file included, counts as
// existing, so that the caller goes on to open the file and meets the real
// error there.
bool FileExists(const std::string& path);

}  // namespace shared
