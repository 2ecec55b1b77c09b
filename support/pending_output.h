// An output file written under a temporary name beside its path and moved onto the path only when complete.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/write_behind.h"

// While a PendingOutput is open, the file at `path` (if any) is untouched; a failure that ends
// the process through FatalError removes the temporary file, and so does destroying the object
// without commit().
//
// The disk takes the file's bytes while it is written (WriteBehind), so that commit() waits only
// for the last of them.
//
// The temporary file is safe in a directory that others may write to: it is created
// exclusively (an existing file or symbolic link of its name is never opened), it is only ever
// reached through its descriptor (never reopened or changed by name), and commit() refuses to
// move the name onto `path` unless it still refers to the file this object created.
class PendingOutput {
 public:
  // Creates the temporary file exclusively in the directory of `path`, readable by the owner
  // only until commit(). On failure prints "Failed to open: %s\n" with `path` and the system
  // text, and ends the process.
  explicit PendingOutput(const std::string& path);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& path() const { return finalPath; }
  const std::string& temporaryPath() const { return tempPath; }
  // The temporary file's descriptor, open until commit(), for writers that move bytes themselves
  // (positioned writes through a duplicate, say). Writers that use stream() use only that.
  int descriptor() const { return fd; }
  // A buffered stream on the temporary file, made on first use.
  FILE* stream();
  // Sets the file's permissions to what a new file gets under the umask, checks that every byte
  // reached the disk and that the temporary name still refers to this file, and renames it onto
  // `path`. Failures print "Failed to write file: %s\n" with the system text and end the process.
  void commit();

  // For tests: called in commit() just before the name is checked and moved, so that a test can
  // replace the temporary file as another user of the directory could.
  using CommitHook = void (*)(const std::string& temporaryPath);
  static void SetCommitHook(CommitHook hook);

 private:
  // Whether the directory entry `name` (not following a link) is the file that was created.
  bool namesCreatedFile(const std::string& name) const;

  std::string finalPath;
  std::string tempPath;
  int fd = -1;
  FILE* file = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  bool committed = false;
  std::unique_ptr<WriteBehind> writeBehind;
};
