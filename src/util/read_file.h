#pragma once
// A whole file read into memory. Safe for concurrent use.

#include <string>

namespace util {

// The file's bytes; empty when it cannot be opened or read (callers that must
// tell the two apart check the file first).
std::string readFile(const std::string& path);

}  // namespace util
