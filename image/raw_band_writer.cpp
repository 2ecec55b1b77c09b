// A band of columns of a raw float or half image, written in place into a file that holds the whole image.
#include "image/raw_band_writer.h"

#include <Imath/half.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "image/gradient_sample_type.h"
#include "support/fatal_error.h"
#include "support/file_extension.h"

namespace {

// Fills a raw image file in place, so that several writers can each supply their own columns.
// PresizeRawImage lays down the eight-byte header and stretches the file to its full length;
// RawBandWriter then interleaves one planar row at a time and puts it at an offset worked out from
// the row and first column. Both write through WriteAt, whose explicit offsets leave the
// descriptor's file position alone, so rows may come in any order.
void WriteAt(int descriptor, const std::string& name, const char* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t written = pwrite(descriptor, data, length, offset);
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress; a short write
    // just continues with the remainder.
    if (written <= 0) FatalSystemError("Failed to write file: %s\n", name.c_str());
    data += written;
    length -= static_cast<size_t>(written);
    offset += written;
  }
}

}  // namespace

// On a false return `sampleSize` is left untouched.
bool IsRawBandOutput(const std::string& path, int& sampleSize) {
  GradientSampleType type = GradientSampleTypeOf(GetFileExtension(path));
  if (type == GradientSampleType::kFloat) sampleSize = 4;
  else if (type == GradientSampleType::kHalf) sampleSize = 2;
  else return false;
  return true;
}

void PresizeRawImage(int descriptor, const std::string& name, int sampleSize, int width, int height) {
  // The header is the raw reader's: a little-endian 32-bit width and height.
  unsigned char header[8];
  for (int i = 0; i < 4; i++) {
    header[i] = static_cast<unsigned char>(static_cast<uint32_t>(width) >> (8 * i));
    header[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(height) >> (8 * i));
  }
  WriteAt(descriptor, name, reinterpret_cast<const char*>(header), sizeof header, 0);
  // Widened before multiplying, so large images do not overflow int: 100 x 50 half samples give 8
  // + 100 * 50 * 3 * 2 = 30008 bytes.
  const off_t length = static_cast<off_t>(sizeof header) + static_cast<off_t>(width) * height * 3 * sampleSize;
  if (ftruncate(descriptor, length) != 0) FatalSystemError("Failed to write file: %s\n", name.c_str());
}

RawBandWriter::RawBandWriter(int descriptor, const std::string& name, int sampleSize, int width, int first, int count)
    : descriptor(descriptor), name(name), sampleSize(sampleSize), width(width), first(first), count(count),
      bytes(static_cast<size_t>(count) * 3 * sampleSize, '\0') {}

void RawBandWriter::WriteRow(int row, const float* planes, int planeStride) {
  if (count <= 0) return;
  for (int c = 0; c < 3; c++) {
    const float* plane = planes + static_cast<size_t>(c) * planeStride;
    for (int x = 0; x < count; x++) {
      const size_t at = (static_cast<size_t>(x) * 3 + c) * sampleSize;
      if (sampleSize == 4) {
        memcpy(&bytes[at], &plane[x], 4);
      } else {
        // Rounded to nearest, ties to even, as the raw writer stores half samples.
        uint16_t bits = half(plane[x]).bits();
        memcpy(&bytes[at], &bits, 2);
      }
    }
  }
  // With width 100, first 20 and float samples, row 2 starts at 8 + (200 + 20) * 12 = 2648.
  const off_t offset = 8 + (static_cast<off_t>(row) * width + first) * 3 * sampleSize;
  WriteAt(descriptor, name, bytes.data(), bytes.size(), offset);
}
