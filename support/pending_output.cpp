// An output file written under a temporary name beside its path and moved onto the path only when complete.
#include "support/pending_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/fatal_error.h"

namespace {

// The permissions a newly created file would get from the process's umask.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string TemporaryPattern(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return directory + "." + base + ".XXXXXX";
}

}  // namespace

PendingOutput::PendingOutput(const std::string& outputPath) : finalPath(outputPath) {
  std::string pattern = TemporaryPattern(outputPath);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  NewFileMode();
  fd = mkstemp(name.data());
  if (fd < 0) FatalSystemError("Failed to open: %s\n", outputPath.c_str());
  tempPath = name.data();
  RegisterUnfinishedOutput(tempPath);
}

PendingOutput::~PendingOutput() {
  if (committed) return;
  if (file) fclose(file);
  else if (fd >= 0) close(fd);
  unlink(tempPath.c_str());
  UnregisterUnfinishedOutput(tempPath);
}

FILE* PendingOutput::stream() {
  if (!file && fd >= 0) {
    file = fdopen(fd, "wb");
    if (!file) FatalSystemError("Failed to open: %s\n", finalPath.c_str());
  }
  return file;
}

void PendingOutput::closeFile() {
  int result = 0;
  if (file) {
    result = fclose(file);
  } else if (fd >= 0) {
    result = close(fd);
  }
  file = nullptr;
  fd = -1;
  if (result != 0) FatalSystemError("Failed to write file: %s\n", finalPath.c_str());
}

void PendingOutput::commit() {
  if (file) {
    if (fflush(file) != 0 || fsync(fileno(file)) != 0)
      FatalSystemError("Failed to write file: %s\n", finalPath.c_str());
  } else if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL) {
    FatalSystemError("Failed to write file: %s\n", finalPath.c_str());
  }
  closeFile();
  if (chmod(tempPath.c_str(), NewFileMode()) != 0 || rename(tempPath.c_str(), finalPath.c_str()) != 0)
    FatalSystemError("Failed to write file: %s\n", finalPath.c_str());
  UnregisterUnfinishedOutput(tempPath);
  committed = true;
}
