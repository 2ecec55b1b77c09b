// A random-access grid whose rows all live in one block of memory, owned or wrapped.
#pragma once

#include <cstddef>

#include "grid/streaming_grid.h"

class MemoryBackedGrid : public StreamingGrid {
 public:
  // Allocates rowSize * rows bytes, uninitialised. "Failed to allocate\n" is fatal.
  MemoryBackedGrid(int rowSize, int rows);
  // Presents memory that the caller keeps owning.
  MemoryBackedGrid(void* data, int rowSize, int rows);
  ~MemoryBackedGrid() override;
  MemoryBackedGrid(const MemoryBackedGrid&) = delete;
  MemoryBackedGrid& operator=(const MemoryBackedGrid&) = delete;

  int rows() const override { return rowCount; }
  int rowSize() const override { return bytesPerRow; }
  // Any row 0 <= row < rows(); others end the process with "Index out of bounds: %d [%d, %d]\n".
  void* operator[](int row) override;
  unsigned char* bytes() { return data; }

 private:
  unsigned char* data;
  int rowCount;
  int bytesPerRow;
  bool owns;
};
