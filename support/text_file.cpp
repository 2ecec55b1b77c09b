// Reading a small text file whole, refusing anything that is not a regular file of sane size.
#include "support/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool ReadTextFile(const std::string& path, std::string& text, std::string& reason) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one.
  int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    reason = strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = false;
  if (fstat(descriptor, &info) != 0) {
    reason = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    reason = S_ISDIR(info.st_mode) ? "a directory, not a text file" : "not a regular file";
  } else if (info.st_size > kMaxTextFileBytes) {
    reason = "larger than " + std::to_string(kMaxTextFileBytes >> 20) + " MiB";
  } else {
    // The file may grow while it is read: never take more than the bound.
    text.clear();
    char chunk[65536];
    ok = true;
    while (true) {
      ssize_t got = read(descriptor, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = strerror(errno);
        ok = false;
        break;
      }
      if (got == 0) break;
      if (int64_t(text.size()) + got > kMaxTextFileBytes) {
        reason = "larger than " + std::to_string(kMaxTextFileBytes >> 20) + " MiB";
        ok = false;
        break;
      }
      text.append(chunk, size_t(got));
    }
  }
  close(descriptor);
  return ok;
}
