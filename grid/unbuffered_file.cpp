// A file moved in sector-aligned transfers that bypass the page cache where the file system allows it.
#include "grid/unbuffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fatal_error.h"

namespace {

// The directory that scratch files go to: TMP when it names an existing directory, else ".".
std::string ScratchDirectory() {
  const char* tmp = getenv("TMP");
  struct stat info;
  if (tmp && *tmp && stat(tmp, &info) == 0 && S_ISDIR(info.st_mode)) return tmp;
  return ".";
}

}  // namespace

UnbufferedFile::UnbufferedFile(int descriptor) : descriptor(descriptor), isDirect(false) {
  // Direct I/O is switched on after opening, so that a file system without it (or with it only
  // under conditions the open cannot know) still gets a working, buffered file.
  int flags = fcntl(descriptor, F_GETFL);
  if (flags != -1 && fcntl(descriptor, F_SETFL, flags | O_DIRECT) == 0) isDirect = true;
}

UnbufferedFile* UnbufferedFile::CreateScratch() {
  std::string directory = ScratchDirectory();
  std::string pattern = directory + "/scratch_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp picks an unpredictable suffix and creates with O_EXCL and mode 0600, so an existing
  // file or link of that name is never opened.
  int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) FatalSystemError("Failed to create file handle\n");
  // Nothing of the file stays in the directory; the open descriptor keeps its data alive.
  unlink(name.data());
  return new UnbufferedFile(descriptor);
}

UnbufferedFile* UnbufferedFile::OpenNamed(const char* path, bool readOnly) {
  int flags = readOnly ? O_RDONLY : (O_RDWR | O_CREAT);
  int descriptor = open(path, flags | O_CLOEXEC, 0666);
  if (descriptor < 0) FatalSystemError("Failed to create file handle\n");
  return new UnbufferedFile(descriptor);
}

UnbufferedFile::~UnbufferedFile() { close(descriptor); }

void UnbufferedFile::setLength(long long bytes) {
  if (ftruncate(descriptor, static_cast<off_t>(bytes)) != 0) {
    // Ignored on purpose: the writes of a pass extend the file anyway.
  }
}

bool UnbufferedFile::dropDirect() {
  if (!isDirect) return false;
  int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_DIRECT) != 0) return false;
  isDirect = false;
  return true;
}

long long UnbufferedFile::read(void* buffer, long long length, long long position) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  long long done = 0;
  while (done < length) {
    ssize_t got = pread(descriptor, bytes + done, static_cast<size_t>(length - done),
                        static_cast<off_t>(position + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      // EINVAL from a direct transfer means the device wants a coarser alignment.
      if (errno == EINVAL && dropDirect()) continue;
      FatalSystemError("Failed to read file: %lld / %lld\n", done, length);
    }
    if (got == 0) break;  // end of file
    done += got;
  }
  return done;
}

void UnbufferedFile::write(const void* buffer, long long length, long long position) {
  const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
  long long done = 0;
  while (done < length) {
    ssize_t put = pwrite(descriptor, bytes + done, static_cast<size_t>(length - done),
                         static_cast<off_t>(position + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && dropDirect()) continue;
      FatalSystemError("Failed to write file\n");
    }
    if (put == 0) {
      errno = ENOSPC;
      FatalSystemError("Failed to write file\n");
    }
    done += put;
  }
}

size_t UnbufferedFile::PageSize() {
  static const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}

void* AllocatePageAligned(size_t bytes) {
  void* memory = nullptr;
  if (bytes == 0 || posix_memalign(&memory, UnbufferedFile::PageSize(), bytes) != 0) return nullptr;
  return memory;
}

void FreePageAligned(void* memory) { free(memory); }
