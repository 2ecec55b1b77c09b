// The rows of a PNG image filtered and deflated a block at a time on threads of their own, joined into one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/ordered_encoder.h"

// Takes the rows of an image (in the file's byte order) and gives out the bytes of its IDAT
// chunks: one zlib stream of the filtered rows. Each block of rows is filtered (every row by the
// filter of the smallest sum of absolute differences, as libpng chooses by default) and deflated
// at zlib's default level on one of `threads` threads, ending on a byte boundary (a sync flush)
// but the last; the blocks follow each other in one stream behind the zlib header, and the
// Adler-32 of the whole is combined from theirs. `write(bytes)` is called on the caller's thread,
// in order, from AddRow() and Finish().
class PNGBlockEncoder {
 public:
  using WriteFunction = std::function<void(const std::string& bytes)>;
  PNGBlockEncoder(size_t rowBytes, int bytesPerPixel, uint32_t height, int threads, WriteFunction write);
  PNGBlockEncoder(const PNGBlockEncoder&) = delete;
  PNGBlockEncoder& operator=(const PNGBlockEncoder&) = delete;

  void AddRow(const unsigned char* row);
  // After the last row: the last block and the stream's checksum.
  void Finish();

 private:
  void SubmitBlock(bool last);

  size_t rowBytes;
  int bytesPerPixel;
  uint32_t height, rowsPerBlock, rowsAdded = 0;
  WriteFunction write;
  std::vector<unsigned char> previous;  // the row before the block, for its first row's filters
  std::vector<unsigned char> block;
  uint32_t adler = 1;
  std::unique_ptr<OrderedEncoder> encoder;
};

// One row's filter type and filtered bytes (1 + rowBytes), given the row above (null for none).
void FilterPNGRow(const unsigned char* row, const unsigned char* above, size_t rowBytes, int bytesPerPixel,
                  unsigned char* out);
