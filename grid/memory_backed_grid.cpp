// A random-access grid whose rows all live in one block of memory, owned or wrapped.
#include "grid/memory_backed_grid.h"

#include <cstdlib>

#include "support/fatal_error.h"

MemoryBackedGrid::MemoryBackedGrid(int rowSize, int rows)
    : data(nullptr), rowCount(rows), bytesPerRow(rowSize), owns(true) {
  // Widened to size_t before multiplying: 50000 rows of 50000 bytes make 2.5e9, past a 32-bit int.
  size_t bytes = static_cast<size_t>(rowSize > 0 ? rowSize : 0) * static_cast<size_t>(rows > 0 ? rows : 0);
  // malloc(0) may return null, so an empty grid asks for one byte and null means failure alone.
  data = static_cast<unsigned char*>(malloc(bytes ? bytes : 1));
  if (!data) FatalError("Failed to allocate\n");
}

// The caller keeps ownership, so the block must outlive the grid.
MemoryBackedGrid::MemoryBackedGrid(void* memory, int rowSize, int rows)
    : data(static_cast<unsigned char*>(memory)), rowCount(rows), bytesPerRow(rowSize), owns(false) {}

MemoryBackedGrid::~MemoryBackedGrid() {
  if (owns) free(data);
  data = nullptr;
  rowCount = bytesPerRow = 0;
}

void* MemoryBackedGrid::operator[](int row) {
  if (row < 0 || row >= rowCount) FatalError("Index out of bounds: %d [%d, %d]\n", row, 0, rowCount);
  // Rows are packed without padding: with 100-byte rows, row 3 starts at byte 300.
  return data + static_cast<size_t>(row) * static_cast<size_t>(bytesPerRow);
}
