// The 24-bit BMP writer and its function triple.
#include "image/bmp_image.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "support/fatal_error.h"
#include "support/pending_output.h"

namespace {

// Writes an uncompressed 24-bit BMP one row per call. BMPInitWrite writes both headers and returns
// a BMPFile as an opaque handle, BMPWriteRow appends one padded row through that handle, and
// BMPFinalizeWrite commits the output and frees it. The headers state the full image size before
// any pixel is written, so exactly height rows must follow, top row first.
constexpr int kFileHeaderBytes = 14;
constexpr int kInfoHeaderBytes = 40;
constexpr int kPixelsPerMetre = 2925;

struct BMPFile {
  std::unique_ptr<PendingOutput> output;
  FILE* stream = nullptr;
  int width = 0;
};

void Put16(unsigned char* bytes, uint16_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

// Stores the low byte first whatever the machine's byte order, as BMP fields require: 2925
// (0x0B6D) becomes 6D 0B 00 00.
void Put32(unsigned char* bytes, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

void WriteBytes(BMPFile* file, const void* bytes, size_t count) {
  if (fwrite(bytes, 1, count, file->stream) != count)
    FatalSystemError("Failed to write file: %s\n", file->output->path().c_str());
}

}  // namespace

void* BMPInitWrite(const char* path, int width, int height, int /*quality*/) {
  auto* file = new BMPFile;
  file->output = std::make_unique<PendingOutput>(path);
  file->stream = file->output->stream();
  file->width = width;
  // Each row is padded with zero bytes to a multiple of four; the sizes are 32-bit fields.
  uint64_t rowBytes = (3 * static_cast<uint64_t>(width) + 3) / 4 * 4;
  // A width of 5 has 15 pixel bytes and a rowBytes of 16. The product stays in 64 bits so that the
  // limit test sees the true size, not a wrapped one.
  uint64_t imageBytes = rowBytes * static_cast<uint64_t>(height);
  if (imageBytes + kFileHeaderBytes + kInfoHeaderBytes > UINT32_MAX)
    FatalError("Image too large for a BMP file (%d x %d): %s\n", width, height, path);

  unsigned char fileHeader[kFileHeaderBytes] = {'B', 'M'};
  Put32(fileHeader + 2, static_cast<uint32_t>(imageBytes + kFileHeaderBytes + kInfoHeaderBytes));
  Put16(fileHeader + 6, 0);
  Put16(fileHeader + 8, 0);
  Put32(fileHeader + 10, kFileHeaderBytes + kInfoHeaderBytes);
  WriteBytes(file, fileHeader, sizeof(fileHeader));

  unsigned char infoHeader[kInfoHeaderBytes] = {};
  Put32(infoHeader + 0, kInfoHeaderBytes);
  Put32(infoHeader + 4, static_cast<uint32_t>(width));
  Put32(infoHeader + 8, static_cast<uint32_t>(-static_cast<int64_t>(height)));  // negative: top row first
  Put16(infoHeader + 12, 1);
  Put16(infoHeader + 14, 24);
  Put32(infoHeader + 16, 0);
  Put32(infoHeader + 20, static_cast<uint32_t>(imageBytes));
  Put32(infoHeader + 24, kPixelsPerMetre);
  Put32(infoHeader + 28, kPixelsPerMetre);
  Put32(infoHeader + 32, 0);
  Put32(infoHeader + 36, 0);
  WriteBytes(file, infoHeader, sizeof(infoHeader));
  return file;
}

void BMPWriteRow(unsigned char* row, void* handle) {
  auto* file = static_cast<BMPFile*>(handle);
  size_t pixelBytes = 3 * static_cast<size_t>(file->width);
  // The caller's buffer is left in file order, so passing the same row twice would swap its
  // channels back.
  for (size_t x = 0; x < pixelBytes; x += 3) std::swap(row[x], row[x + 2]);
  WriteBytes(file, row, pixelBytes);
  static const unsigned char padding[3] = {0, 0, 0};
  // The outer % 4 turns a padding of 4 into 0: 15 pixel bytes take one zero byte, 16 take none.
  // The result must agree with rowBytes in BMPInitWrite.
  WriteBytes(file, padding, (4 - pixelBytes % 4) % 4);
}

// The commit has to come first, because deleting the BMPFile destroys its PendingOutput too.
void BMPFinalizeWrite(void* handle) {
  auto* file = static_cast<BMPFile*>(handle);
  file->output->commit();
  delete file;
}
