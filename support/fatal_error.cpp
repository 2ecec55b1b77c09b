// The single exit of the process after an unrecoverable failure, and the registry of unfinished outputs it removes.
#include "support/fatal_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Registry() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

void RegisterUnfinishedOutput(const std::string& path) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  Registry().push_back(path);
}

void UnregisterUnfinishedOutput(const std::string& path) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto& paths = Registry();
  for (size_t i = 0; i < paths.size(); i++) {
    if (paths[i] == path) {
      paths.erase(paths.begin() + static_cast<long>(i));
      return;
    }
  }
}

void FatalExit(int status) {
  fflush(stdout);
  fflush(stderr);
  {
    // try_lock: a failure raised while the registry is being changed must still end the process.
    std::unique_lock<std::mutex> guard(RegistryLock(), std::try_to_lock);
    for (const std::string& path : Registry()) unlink(path.c_str());
  }
  _exit(status);
}

void PrintSystemError(int errorCode) {
  fprintf(stderr, "\t%s\n", strerror(errorCode));
}

void FatalError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  FatalExit(1);
}

void FatalSystemError(const char* format, ...) {
  int errorCode = errno;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  PrintSystemError(errorCode);
  FatalExit(1);
}
