/*
 * Cuts the name to 15 characters, since pthread_setname_np refuses longer ones, then applies it.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace util {

void nameThisThread(const char* name) {
  const std::string cut(name, strnlen(name, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace util
