// One output gradient file, written row by row through the row store and moved onto its path when complete.
#include "patchmeld/gradient_file.h"

GradientFile::GradientFile(const std::string& path, int rowSize, int rows, MultiStreamIOServer& writer)
    : output(path), rowCount(rows) {
  // The row store writes through the temporary file's own descriptor: the file is never reopened by name.
  if (rowSize > 0 && rows > 0) {
    store = std::make_unique<MultiStreamIOClient>(output.descriptor(), path, rowSize, rows);
    store->setServer(&writer);
    store->reset(false, 1);
  }
}

void* GradientFile::Row(int row) { return store ? (*store)[row] : nullptr; }

void GradientFile::Advance() {
  if (store) store->advance();
}

void GradientFile::Finish() {
  store.reset();
  output.commit();
}
