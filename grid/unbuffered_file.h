// A file moved in sector-aligned transfers that bypass the page cache where the file system allows it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// Transfers are positioned (no shared file pointer) and use 64-bit offsets. The file is opened for
// direct I/O when its file system accepts that; when it does not, or when a transfer is refused
// because the device wants a coarser alignment than the row store's 512 bytes, the file falls
// back to ordinary buffered I/O on the same blocks, so the caller never has to care.
// Direct writes that start or end inside a file-system block are several times slower than
// whole blocks (the file system zeroes around them, and devices with 4 KiB physical blocks
// rewrite every block that a misaligned request touches), so a direct write is split into the
// whole blocks, written straight from the caller's memory, and the partial blocks at its two
// ends, each written as a whole block after reading the rest of that block from the file (except
// at the end of the file, whose length stays what the plain write would have made it). The whole
// blocks go fastest when the caller's memory sits at the same offset modulo kBlockAlignment as
// the file position it is written to.
// Reads may run on several threads at once; writes of one file go one at a time (the partial
// blocks at their ends are rewritten through one buffer).
// Failures end the process through the fatal-error path.
class UnbufferedFile {
 public:
  // A new file named "scratch_" plus a random suffix in the directory that TMP names when that is
  // an existing directory, otherwise in the current directory. It is created exclusively with
  // owner-only permissions and unlinked at once, so it vanishes when closed or when the process
  // ends in any way. "Failed to create file handle: scratch file in <directory>\n" and the system
  // text when it cannot be made.
  static UnbufferedFile* CreateScratch();

  // Opens `path` read-write, creating it when missing, or read-only, when it must exist.
  // "Failed to open: <path>\n" (read-only) or "Failed to create file handle: <path>\n" and the
  // system text on failure.
  static UnbufferedFile* OpenNamed(const char* path, bool readOnly);

  // Moves the bytes of an already open file through a duplicate of `descriptor`, which stays the
  // caller's. `name` is what messages call the file.
  static UnbufferedFile* OnDescriptor(int descriptor, const std::string& name);

  ~UnbufferedFile();
  UnbufferedFile(const UnbufferedFile&) = delete;
  UnbufferedFile& operator=(const UnbufferedFile&) = delete;

  // Sets the file's end; a failure is ignored (a later write still extends the file).
  void setLength(long long bytes);
  // Gives the disk space of length bytes from `position` back, the file's length kept: reads
  // there see zeros. Where the file system cannot, nothing happens.
  void discard(long long position, long long length);

  // Reads up to `length` bytes at `position`; returns fewer only at the end of the file.
  // "Failed to read file: <name>: %d / %d\n" (bytes read, bytes asked) and the system text on failure.
  long long read(void* buffer, long long length, long long position);

  // Writes `length` bytes at `position`. "Failed to write file: <name>\n" and the system text on failure.
  void write(const void* buffer, long long length, long long position);

  // The largest file-system block that writes are split at; see above.
  static constexpr long long kBlockAlignment = 4096;

  // What messages call the file: its path, or for a scratch file where it lies.
  const std::string& name() const { return displayName; }

  // Whether transfers currently bypass the page cache.
  bool direct() const { return isDirect.load(); }

  // The size of a memory page, the alignment of every transfer buffer.
  static size_t PageSize();

 private:
  UnbufferedFile(int descriptor, std::string name);
  // Switches the descriptor to buffered transfers, unless it is already; false when it cannot.
  bool dropDirect();
  // Reads and writes everything asked for, falling back to buffered I/O where direct I/O is refused.
  long long readAll(unsigned char* bytes, long long length, long long position);
  void writeAll(const unsigned char* bytes, long long length, long long position);
  // Writes bytes that lie inside one file-system block by rewriting the whole block.
  void writeWithinBlock(const unsigned char* bytes, long long length, long long position);

  int descriptor;
  std::string displayName;
  // Reads of one file run on several threads at once, any of which may drop direct I/O.
  std::atomic<bool> isDirect;
  // The file system's block, where direct writes are cheap, and a buffer of that size.
  long long blockBytes;
  unsigned char* blockBuffer;
};

// Page-aligned memory for transfer buffers; null when the system has none. Release with
// FreePageAligned.
void* AllocatePageAligned(size_t bytes);
void FreePageAligned(void* memory);
