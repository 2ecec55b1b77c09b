// One output gradient file, written row by row through the row store and moved onto its path when complete.
#pragma once

#include <memory>
#include <string>

#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "support/pending_output.h"

// The rows go to a temporary file beside `path`; Finish() moves it onto `path`. Until then a file
// already at `path` is untouched, also when the run fails. A file without samples (no rows, or
// rows of no bytes) is written as an empty file and needs no row store.
//
// The rows are written by the I/O threads of `writer` while the next ones are formed: the row
// store holds the block being filled and up to two filled blocks on their way to the disk, and
// Row() waits only when both are still being written. A failed write ends the process from the
// I/O thread through the fatal-error path, which removes the temporary file. The caller starts the
// writer once every file is made and joins it after the last row, before Finish().
class GradientFile {
 public:
  GradientFile(const std::string& path, int rowSize, int rows, MultiStreamIOServer& writer);
  GradientFile(const GradientFile&) = delete;
  GradientFile& operator=(const GradientFile&) = delete;

  int rows() const { return rowCount; }
  // The current row, `row` being it; null for a file without samples.
  void* Row(int row);
  // Hands the current row to the writer and moves to the next.
  void Advance();
  // Moves the complete file onto its path: only once the writer has been joined.
  void Finish();

 private:
  PendingOutput output;
  std::unique_ptr<MultiStreamIOClient> store;
  int rowCount;
};
