#pragma once
// Names the calling thread, as `top -H`, `ps -L` and debuggers show it. At most
// 15 characters are kept.

namespace util {

void nameThisThread(const char* name);

}  // namespace util
