// Raw typed image files: a little-endian width and height, then the rows as interleaved samples of one type.
#include "image/raw_image.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image/sample_types.h"
#include "support/fatal_error.h"
#include "support/pending_output.h"

// Streams raw images row by row through an opaque handle, which an init function allocates and
// RawFinalize frees. The header is coded byte by byte, but rows pass between memory and file
// unconverted, which is why the host must be little-endian. The row functions take no row number:
// they carry on from the stream's position, so rows must follow the init call in file order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raw files are stored as the host's little-endian samples");

namespace {

// One open raw file: a pending output while writing, a plain input stream while reading.
struct RawImageFile {
  std::string path;
  // Set only while writing; RawFinalize tells the two modes apart by it.
  std::unique_ptr<PendingOutput> output;
  // Comes from `output` when writing, and is closed directly only when reading.
  FILE* stream = nullptr;
  int width = 0;
};

void PutInt32(unsigned char* bytes, int32_t value) {
  // Shifting the unsigned form gives the low byte first: 300 is stored as 44, 1, 0, 0.
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
}

int32_t GetInt32(const unsigned char* bytes) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; i++) bits |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

}  // namespace

void* RawInitWrite(const char* path, int width, int height, int /*quality*/) {
  auto* file = new RawImageFile;
  file->path = path;
  file->output = std::make_unique<PendingOutput>(path);
  file->stream = file->output->stream();
  file->width = width;
  unsigned char header[8];
  PutInt32(header, width);
  PutInt32(header + 4, height);
  if (fwrite(header, 1, sizeof(header), file->stream) != sizeof(header))
    FatalSystemError("Failed to write file: %s\n", path);
  return file;
}

template <class Sample>
void RawWriteRow(Sample* row, void* handle) {
  auto* file = static_cast<RawImageFile*>(handle);
  size_t count = static_cast<size_t>(file->width) * 3;
  if (fwrite(row, sizeof(Sample), count, file->stream) != count)
    FatalSystemError("Failed to write file: %s\n", file->path.c_str());
}

void RawFinalize(void* handle) {
  auto* file = static_cast<RawImageFile*>(handle);
  // A written file is committed before the delete below destroys its PendingOutput.
  if (file->output) file->output->commit();
  else fclose(file->stream);
  delete file;
}

template <class Sample>
void* RawInitRead(const char* path, int* width, int* height) {
  FILE* stream = fopen(path, "rb");
  if (!stream) FatalSystemError("Failed to open: %s\n", path);
  unsigned char header[8];
  if (fread(header, 1, sizeof(header), stream) != sizeof(header))
    FatalError("Raw image file has no complete size header: %s\n", path);
  int32_t fileWidth = GetInt32(header);
  int32_t fileHeight = GetInt32(header + 4);
  if (fileWidth <= 0 || fileHeight <= 0)
    FatalError("Raw image file has an invalid size %d x %d: %s\n", fileWidth, fileHeight, path);
  // The header is checked against the file before anything is sized by it.
  struct stat info;
  // Only a regular file has a size to compare; for a pipe, missing rows come to light in
  // RawReadRow.
  if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
    uint64_t rowBytes = static_cast<uint64_t>(fileWidth) * 3 * sizeof(Sample);
    // The header has already been read in full, so the subtraction does not wrap below zero.
    uint64_t pixelBytes = static_cast<uint64_t>(info.st_size) - sizeof(header);
    // Dividing avoids the overflow that rowBytes * fileHeight could reach. For 100 x 50 half
    // samples a row is 600 bytes, so 29999 pixel bytes hold 49 whole rows and are refused; surplus
    // bytes are accepted.
    if (pixelBytes / rowBytes < static_cast<uint64_t>(fileHeight))
      FatalError("Raw image file is too short for its size %d x %d: %s\n", fileWidth, fileHeight, path);
  }
  auto* file = new RawImageFile;
  file->path = path;
  file->stream = stream;
  file->width = fileWidth;
  *width = fileWidth;
  *height = fileHeight;
  return file;
}

template <class Sample>
void RawReadRow(Sample* row, void* handle) {
  auto* file = static_cast<RawImageFile*>(handle);
  size_t count = static_cast<size_t>(file->width) * 3;
  if (fread(row, sizeof(Sample), count, file->stream) != count)
    FatalError("Raw image file ended before its last row: %s\n", file->path.c_str());
}

#define INSTANTIATE_RAW_SAMPLE(Sample)                                    \
  template void RawWriteRow<Sample>(Sample * row, void* handle);          \
  template void* RawInitRead<Sample>(const char*, int* width, int* height); \
  template void RawReadRow<Sample>(Sample * row, void* handle);

// The template bodies are visible only here, so each sample type needs its instantiation to link
// elsewhere.
FOR_EACH_SAMPLE_TYPE(INSTANTIATE_RAW_SAMPLE)
