// The check that a path names a directory this process can create files in.
#include "support/writable_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool IsWritableDirectory(const std::string& path, int& errorCode) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    errorCode = errno;
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    errorCode = ENOTDIR;
    return false;
  }
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    errorCode = errno;
    return false;
  }
  return true;
}
