#pragma once
// Safe for concurrent use.

#include <string>

namespace shared {

// False only when the file system says nothing exists at path: ENOENT, or
// ENOTDIR (a component of the path is not a directory, so the path cannot
// exist). Every other outcome, a permission error included, counts as
// existing, so that the caller goes on to open the file and reports the real
// error. A dangling symbolic link does not exist.
bool FileExists(const std::string& path);

}  // namespace shared
