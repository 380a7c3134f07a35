/*
 * Reads a whole file in binary mode through a string stream, giving an empty string on failure.
 */
#include "util/read_file.h"

#include <fstream>
#include <sstream>

namespace util {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return std::move(ss).str();
}

}  // namespace util
