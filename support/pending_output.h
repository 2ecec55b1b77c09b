// An output file written under a temporary name beside its path and moved onto the path only when complete.
#pragma once

#include <cstdio>
#include <string>

// While a PendingOutput is open, the file at `path` (if any) is untouched; a failure that ends
// the process through FatalError removes the temporary file, and so does destroying the object
// without commit().
class PendingOutput {
 public:
  // Creates the temporary file exclusively in the directory of `path`. On failure prints
  // "Failed to open: %s\n" with `path` and the system text, and ends the process.
  explicit PendingOutput(const std::string& path);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& path() const { return finalPath; }
  const std::string& temporaryPath() const { return tempPath; }
  int descriptor() const { return fd; }
  // A buffered stream on the temporary file, made on first use.
  FILE* stream();
  // Closes the temporary file (for libraries that reopen it by name). Write errors are fatal.
  void closeFile();
  // Closes the file, checking that every byte reached it, and renames it onto `path`.
  // Failures print "Failed to write file: %s\n" with the system text and end the process.
  void commit();

 private:
  std::string finalPath;
  std::string tempPath;
  int fd = -1;
  FILE* file = nullptr;
  bool committed = false;
};
