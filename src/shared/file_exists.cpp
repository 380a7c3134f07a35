#include "shared/file_exists.h"

#include <sys/stat.h>

#include <cerrno>

namespace shared {

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only "no such file" counts as absent; any other failure (permissions, a
  // file where a directory was expected) lets the caller try the path and fail there.
  return errno != ENOENT;
}

}  // namespace shared
