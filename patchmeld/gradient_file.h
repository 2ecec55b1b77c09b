// One output gradient file, written row by row through the row store and moved onto its path when complete.
#pragma once

#include <memory>
#include <string>

#include "grid/multi_stream_io_client.h"
#include "support/pending_output.h"

// The rows go to a temporary file beside `path`; Finish() moves it onto `path`. Until then a file
// already at `path` is untouched, also when the run fails. A file without samples (no rows, or
// rows of no bytes) is written as an empty file and needs no row store.
class GradientFile {
 public:
  GradientFile(const std::string& path, int rowSize, int rows);
  GradientFile(const GradientFile&) = delete;
  GradientFile& operator=(const GradientFile&) = delete;

  int rows() const { return rowCount; }
  // The current row, `row` being it; null for a file without samples.
  void* Row(int row);
  void Advance();
  // Writes the last block and moves the file onto its path.
  void Finish();

 private:
  PendingOutput output;
  std::unique_ptr<MultiStreamIOClient> store;
  int rowCount;
};
