#include "shared/file_exists.h"

#include <sys/stat.h>

#include <cerrno>

namespace shared {

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace shared
