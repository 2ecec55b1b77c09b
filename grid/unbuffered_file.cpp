// A file moved in sector-aligned transfers that bypass the page cache where the file system allows it.
#include "grid/unbuffered_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/fatal_error.h"
#include "support/signal_exit.h"

namespace {

// The directory that scratch files go to: TMP when it names an existing directory, else ".".
std::string ScratchDirectory() {
  const char* tmp = getenv("TMP");
  struct stat info;
  if (tmp && *tmp && stat(tmp, &info) == 0 && S_ISDIR(info.st_mode)) return tmp;
  return ".";
}

// Whether most of the file's pages are in the page cache, from up to 1024 pages spread evenly
// over it (mincore on a read-only mapping, which reads nothing).
bool MostlyCached(int descriptor) {
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (pageBytes <= 0) return false;
  const size_t length = static_cast<size_t>(info.st_size);
  void* mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor, 0);
  if (mapping == MAP_FAILED) return false;
  const size_t pages = (length + static_cast<size_t>(pageBytes) - 1) / static_cast<size_t>(pageBytes);
  const size_t samples = std::min<size_t>(pages, 1024);
  size_t resident = 0;
  for (size_t i = 0; i < samples; i++) {
    const size_t page = i * pages / samples;
    unsigned char state = 0;
    if (mincore(static_cast<char*>(mapping) + page * static_cast<size_t>(pageBytes), static_cast<size_t>(pageBytes),
                &state) == 0 && (state & 1))
      resident++;
  }
  munmap(mapping, length);
  return resident * 2 > samples;
}

}  // namespace

UnbufferedFile::UnbufferedFile(int descriptor, std::string name)
    : descriptor(descriptor), displayName(std::move(name)), isDirect(false), blockBytes(512), blockBuffer(nullptr) {
  struct stat info;
  if (fstat(descriptor, &info) == 0 && info.st_blksize > 512 && info.st_blksize <= kBlockAlignment &&
      (info.st_blksize & (info.st_blksize - 1)) == 0) {
    blockBytes = info.st_blksize;
  }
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
  // file or link of that name is never opened. An interrupt waits until the name is gone again.
  int descriptor;
  {
    SignalDeferral deferral;
    descriptor = mkostemp(name.data(), O_CLOEXEC);
    // Nothing of the file stays in the directory; the open descriptor keeps its data alive.
    if (descriptor >= 0) unlink(name.data());
  }
  if (descriptor < 0) FatalSystemError("Failed to create file handle: scratch file in %s\n", directory.c_str());
  return new UnbufferedFile(descriptor, "scratch file in " + directory);
}

UnbufferedFile* UnbufferedFile::OpenNamed(const char* path, bool readOnly) {
  int flags = readOnly ? O_RDONLY : (O_RDWR | O_CREAT);
  int descriptor = open(path, flags | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    if (readOnly) FatalSystemError("Failed to open: %s\n", path);
    FatalSystemError("Failed to create file handle: %s\n", path);
  }
  UnbufferedFile* file = new UnbufferedFile(descriptor, path);
  // An input that the page cache holds already (the gradients another program has just written)
  // is read from it at memory speed; read directly it would come from the disk again.
  if (readOnly && MostlyCached(descriptor)) file->dropDirect();
  return file;
}

UnbufferedFile* UnbufferedFile::OnDescriptor(int descriptor, const std::string& name) {
  int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (own < 0) FatalSystemError("Failed to create file handle: %s\n", name.c_str());
  return new UnbufferedFile(own, name);
}

UnbufferedFile::~UnbufferedFile() {
  FreePageAligned(blockBuffer);
  close(descriptor);
}

void UnbufferedFile::setLength(long long bytes) {
  if (ftruncate(descriptor, static_cast<off_t>(bytes)) != 0) {
    // Ignored on purpose: the writes of a pass extend the file anyway.
  }
}

void UnbufferedFile::discard(long long position, long long length) {
  if (length <= 0) return;
  if (fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(position),
                static_cast<off_t>(length)) != 0) {
    // Ignored on purpose: the space comes back when the file is closed anyway.
  }
}

bool UnbufferedFile::dropDirect() {
  if (!isDirect) return true;
  int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_DIRECT) != 0) return false;
  isDirect = false;
  return true;
}

long long UnbufferedFile::read(void* buffer, long long length, long long position) {
  return readAll(static_cast<unsigned char*>(buffer), length, position);
}

long long UnbufferedFile::readAll(unsigned char* bytes, long long length, long long position) {
  long long done = 0;
  while (done < length) {
    const bool wasDirect = isDirect.load();
    ssize_t got = pread(descriptor, bytes + done, static_cast<size_t>(length - done),
                        static_cast<off_t>(position + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      // EINVAL from a direct transfer means the device wants a coarser alignment. Another thread
      // may have met the same and switched the file over meanwhile; the transfer is then retried.
      if (errno == EINVAL && wasDirect && dropDirect()) continue;
      FatalSystemError("Failed to read file: %s: %lld / %lld\n", displayName.c_str(), done, length);
    }
    if (got == 0) break;  // end of file
    done += got;
  }
  return done;
}

void UnbufferedFile::write(const void* buffer, long long length, long long position) {
  const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
  long long end = position + length;
  long long firstWhole = (position + blockBytes - 1) / blockBytes * blockBytes;
  long long lastWhole = end / blockBytes * blockBytes;
  if (!isDirect || length <= 0 || (firstWhole == position && lastWhole == end)) {
    writeAll(bytes, length, position);
    return;
  }
  if (firstWhole >= lastWhole) {
    // Within one block, or across one block boundary with no whole block in between.
    long long split = std::min(end, firstWhole);
    writeWithinBlock(bytes, split - position, position);
    if (end > split) writeWithinBlock(bytes + (split - position), end - split, split);
    return;
  }
  if (firstWhole > position) writeWithinBlock(bytes, firstWhole - position, position);
  writeAll(bytes + (firstWhole - position), lastWhole - firstWhole, firstWhole);
  if (end > lastWhole) writeWithinBlock(bytes + (lastWhole - position), end - lastWhole, lastWhole);
}

void UnbufferedFile::writeWithinBlock(const unsigned char* bytes, long long length, long long position) {
  long long blockStart = position / blockBytes * blockBytes;
  struct stat info;
  if (!blockBuffer) blockBuffer = static_cast<unsigned char*>(AllocatePageAligned(size_t(blockBytes)));
  // A block that reaches past the end of the file (the last one of a pass) is written as it is,
  // so that the file keeps the length the plain write gives it.
  if (!blockBuffer || fstat(descriptor, &info) != 0 || blockStart + blockBytes > info.st_size) {
    writeAll(bytes, length, position);
    return;
  }
  // The rest of the block keeps what the file holds there.
  long long got = readAll(blockBuffer, blockBytes, blockStart);
  memset(blockBuffer + got, 0, size_t(blockBytes - got));
  memcpy(blockBuffer + (position - blockStart), bytes, size_t(length));
  writeAll(blockBuffer, blockBytes, blockStart);
}

void UnbufferedFile::writeAll(const unsigned char* bytes, long long length, long long position) {
  long long done = 0;
  while (done < length) {
    const bool wasDirect = isDirect.load();
    ssize_t put = pwrite(descriptor, bytes + done, static_cast<size_t>(length - done),
                         static_cast<off_t>(position + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && wasDirect && dropDirect()) continue;
      FatalSystemError("Failed to write file: %s\n", displayName.c_str());
    }
    if (put == 0) {
      errno = ENOSPC;
      FatalSystemError("Failed to write file: %s\n", displayName.c_str());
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
