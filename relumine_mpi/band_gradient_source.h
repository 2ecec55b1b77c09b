// The columns of a gradient file that one band needs, read row by row with positioned reads.
#pragma once

#include <string>
#include <vector>

#include "grid/streaming_grid.h"

// Rows of `columns` pixels (three samples of `sampleSize` bytes each): pixel i of a row is pixel
// first + i of the file's row, or zero where the file's rows (filePixels wide) end. Only those
// bytes are read, one pread a row, so that ranks sharing a file system each read their own share.
// The file's length was checked: a read that comes back short means the file changed under the
// run and ends it with "Failed to read: <path>".
class BandGradientSource : public StreamingGrid {
 public:
  BandGradientSource(const std::string& path, int fileRows, int filePixels, int sampleSize, int first, int columns);
  ~BandGradientSource() override;
  BandGradientSource(const BandGradientSource&) = delete;
  BandGradientSource& operator=(const BandGradientSource&) = delete;

  int rows() const override { return fileRows; }
  int rowSize() const override { return static_cast<int>(row.size()); }
  void* operator[](int index) override;
  void reset(bool read, int minWindowRows) override;
  long long BytesRead() const { return readBytes; }

 private:
  std::string path;
  int descriptor = -1;
  int fileRows, filePixels, sampleSize, first, columns;
  std::vector<unsigned char> row;
  int loaded = -1;
  long long readBytes = 0;
};
