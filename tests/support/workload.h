#pragma once
// Workload sizes that a small machine or a sanitizer stage scales down (and a
// soak up) through the environment: the same paths, fewer reports.

#include <cstdlib>

namespace testsupport {

// The number in the environment variable `name`, else `fallback`.
inline long sizeFromEnv(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
}

// The same, with a smaller fallback in a build with a sanitizer.
inline long sizeFromEnv(const char* name, long fallback, long underSanitizer) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  (void)fallback;
  return sizeFromEnv(name, underSanitizer);
#else
  (void)underSanitizer;
  return sizeFromEnv(name, fallback);
#endif
}

}  // namespace testsupport
