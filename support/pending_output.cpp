// An output file written under a temporary name beside its path and moved onto the path only when complete.
#include "support/pending_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/fatal_error.h"
#include "support/signal_exit.h"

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

std::atomic<PendingOutput::CommitHook> commitHook{nullptr};

}  // namespace

void PendingOutput::SetCommitHook(CommitHook hook) { commitHook.store(hook); }

PendingOutput::PendingOutput(const std::string& outputPath) : finalPath(outputPath) {
  std::string pattern = TemporaryPattern(outputPath);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  NewFileMode();
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600 under an unpredictable name: a file or
  // symbolic link planted at that name makes it pick another, never open what is there. Until the
  // name is registered nothing would remove the file, so an interrupt waits for the registration.
  {
    SignalDeferral deferral;
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      tempPath = name.data();
      RegisterUnfinishedOutput(tempPath);
    }
  }
  if (fd < 0) FatalSystemError("Failed to open: %s\n", outputPath.c_str());
  struct stat info;
  if (fstat(fd, &info) != 0) FatalSystemError("Failed to open: %s\n", outputPath.c_str());
  device = info.st_dev;
  inode = info.st_ino;
  writeBehind = std::make_unique<WriteBehind>(fd);
}

PendingOutput::~PendingOutput() {
  // Before the descriptor closes: the thread uses it.
  writeBehind.reset();
  if (committed) return;
  if (file) fclose(file);
  else if (fd >= 0) close(fd);
  // unlink removes a name, never what a link there points at.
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

bool PendingOutput::namesCreatedFile(const std::string& name) const {
  struct stat info;
  return lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == device && info.st_ino == inode;
}

void PendingOutput::commit() {
  const char* path = finalPath.c_str();
  if (file && fflush(file) != 0) FatalSystemError("Failed to write file: %s\n", path);
  writeBehind.reset();
  // The mode is set on the descriptor: whatever another user did to the name, only this file changes.
  if (fchmod(fd, NewFileMode()) != 0) FatalSystemError("Failed to write file: %s\n", path);
  if (fsync(fd) != 0 && errno != EINVAL) FatalSystemError("Failed to write file: %s\n", path);
  if (CommitHook hook = commitHook.load()) hook(tempPath);
  // The descriptor stays open until the name has moved, so that the file's inode cannot be
  // reused by another file while the names are compared.
  if (!namesCreatedFile(tempPath))
    FatalError("Failed to write file: %s (its temporary file %s was replaced by another file)\n", path,
               tempPath.c_str());
  if (rename(tempPath.c_str(), path) != 0) FatalSystemError("Failed to write file: %s\n", path);
  UnregisterUnfinishedOutput(tempPath);
  if (!namesCreatedFile(finalPath)) {
    // The temporary name was swapped between the check and the move: what now stands at the
    // path is not this program's result, so it does not stay there.
    unlink(path);
    FatalError("Failed to write file: %s (its temporary file %s was replaced by another file)\n", path,
               tempPath.c_str());
  }
  int closed = file ? fclose(file) : close(fd);
  file = nullptr;
  fd = -1;
  committed = true;
  if (closed != 0) FatalSystemError("Failed to write file: %s\n", path);
}
