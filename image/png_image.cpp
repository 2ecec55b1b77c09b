// PNG files: the 8- and 16-bit RGB writers, the reader of every PNG as RGBA of 8 or 16 bits, and their function triples.
#include "image/png_image.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/ordered_encoder.h"
#include "image/png_block_encoder.h"
#include "support/fatal_error.h"
#include "support/pending_output.h"
#include "support/verbosity.h"

namespace {

struct PNGWriter {
  std::string path;
  std::unique_ptr<PendingOutput> output;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // The errno of a failed write, 0 until one fails.
  int writeErrno = 0;
  // The rows filtered and deflated on threads of their own, and a row in the file's byte order
  // for them.
  std::unique_ptr<PNGBlockEncoder> encoder;
  int bitDepth = 8;
  std::vector<unsigned char> fileRow;
};

struct PNGReader {
  std::string path;
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop endInfo = nullptr;
  int width = 0;
  int height = 0;
  int rowsRead = 0;
  // Bytes of one row as libpng delivers it: four samples per pixel, or one palette index.
  size_t decodedRowBytes = 0;
  // Palette indices are delivered one byte per pixel and spread over the four samples here.
  bool indexed = false;
  std::vector<unsigned char> indexRow;
  // The decoded image of an interlaced file; empty otherwise.
  std::vector<unsigned char> wholeImage;
};

// libpng's error handlers must not return. These never do: they print one line with the file
// and the library's message (or, for a failed write, the system's reason) and end the process
// through the fatal-error path, which also removes an unfinished output.
[[noreturn]] void PNGWriteError(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PNGWriter*>(png_get_error_ptr(png));
  if (writer->writeErrno != 0) {
    errno = writer->writeErrno;
    FatalSystemError("Failed to write PNG file: %s\n", writer->path.c_str());
  }
  FatalError("Failed to write PNG file: %s (libpng: %s)\n", writer->path.c_str(), message);
}

[[noreturn]] void PNGReadError(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PNGReader*>(png_get_error_ptr(png));
  FatalError("Failed to read PNG file: %s (libpng: %s)\n", reader->path.c_str(), message);
}

// Warnings (an unknown or damaged ancillary chunk, say) change nothing of the image: they are
// shown only with --verbose, one line naming the file.
void PNGReadWarning(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PNGReader*>(png_get_error_ptr(png));
  if (verbosityLevel >= 2) fprintf(stderr, "Warning: %s: libpng: %s\n", reader->path.c_str(), message);
}

void PNGWriteWarning(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PNGWriter*>(png_get_error_ptr(png));
  if (verbosityLevel >= 2) fprintf(stderr, "Warning: %s: libpng: %s\n", writer->path.c_str(), message);
}

// Bytes go out through the pending output's stream; a failed write keeps the system's reason.
void PNGWriteBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<PNGWriter*>(png_get_io_ptr(png));
  if (fwrite(data, 1, length, writer->output->stream()) != length) {
    writer->writeErrno = errno != 0 ? errno : EIO;
    png_error(png, "Write Error");
  }
}

void PNGFlush(png_structp png) {
  auto* writer = static_cast<PNGWriter*>(png_get_io_ptr(png));
  if (fflush(writer->output->stream()) != 0) {
    writer->writeErrno = errno != 0 ? errno : EIO;
    png_error(png, "Write Error");
  }
}

}  // namespace

namespace {

void* OpenPNGWriter(const char* path, int width, int height, int bitDepth, int colorType) {
  auto* writer = new PNGWriter;
  writer->path = path;
  writer->output = std::make_unique<PendingOutput>(path);
  writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, writer, PNGWriteError, PNGWriteWarning);
  if (!writer->png) FatalError("Failed to create png write struct\n");
  writer->info = png_create_info_struct(writer->png);
  if (!writer->info) FatalError("Failed to create png info struct\n");
  png_set_write_fn(writer->png, writer, PNGWriteBytes, PNGFlush);
  png_set_IHDR(writer->png, writer->info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer->png, writer->info);
  writer->bitDepth = bitDepth;
  const int channels = colorType == PNG_COLOR_TYPE_GRAY ? 1 : colorType == PNG_COLOR_TYPE_RGB ? 3 : 4;
  const int bytesPerPixel = channels * bitDepth / 8;
  // Deflating is most of a PNG's writing: blocks of rows are filtered and deflated on threads of
  // their own, and their bytes go into IDAT chunks as they come back in order. The blocks are the
  // same on any number of threads, and so are the file's bytes.
  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
  writer->fileRow.resize(rowBytes);
  png_structp png = writer->png;
  writer->encoder = std::make_unique<PNGBlockEncoder>(
      rowBytes, bytesPerPixel, static_cast<uint32_t>(height), EncoderThreads(), [png](const std::string& bytes) {
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), reinterpret_cast<png_const_bytep>(bytes.data()),
                        bytes.size());
      });
  return writer;
}

}  // namespace

void* PNGInitWrite(const char* path, int width, int height, int /*quality*/) {
  return OpenPNGWriter(path, width, height, 8, PNG_COLOR_TYPE_RGB);
}

void* PNGInitWrite16(const char* path, int width, int height, int /*quality*/) {
  return OpenPNGWriter(path, width, height, 16, PNG_COLOR_TYPE_RGB);
}

void* PNGInitWriteAlpha(const char* path, int width, int height, int /*quality*/) {
  return OpenPNGWriter(path, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA);
}

void* PNGInitWriteAlpha16(const char* path, int width, int height, int /*quality*/) {
  return OpenPNGWriter(path, width, height, 16, PNG_COLOR_TYPE_RGB_ALPHA);
}

void* PNGInitWriteGrey(const char* path, int width, int height, int /*quality*/) {
  return OpenPNGWriter(path, width, height, 8, PNG_COLOR_TYPE_GRAY);
}

void* PNGInitWriteGrey16(const char* path, int width, int height, int /*quality*/) {
  return OpenPNGWriter(path, width, height, 16, PNG_COLOR_TYPE_GRAY);
}

void PNGWriteRow(unsigned char* row, void* handle) {
  static_cast<PNGWriter*>(handle)->encoder->AddRow(row);
}

void PNGWriteRow16(uint16_t* row, void* handle) {
  auto* writer = static_cast<PNGWriter*>(handle);
  // The file stores 16-bit samples most significant byte first; the rows hold them in host order.
  unsigned char* out = writer->fileRow.data();
  for (size_t i = 0; i < writer->fileRow.size() / 2; i++) {
    out[2 * i] = static_cast<unsigned char>(row[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(row[i] & 0xff);
  }
  writer->encoder->AddRow(out);
}

void PNGFinalizeWrite(void* handle) {
  auto* writer = static_cast<PNGWriter*>(handle);
  writer->encoder->Finish();
  writer->encoder.reset();
  png_write_chunk(writer->png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  png_write_flush(writer->png);
  png_destroy_write_struct(&writer->png, &writer->info);
  writer->output->commit();
  delete writer;
}

namespace {

// The bytes of all IDAT chunks of the PNG file at `path`, found by walking its chunk headers.
uint64_t CodedImageBytes(const char* path) {
  FILE* file = fopen(path, "rb");
  if (!file) return UINT64_MAX / 2048;
  uint64_t total = 0;
  unsigned char header[8];
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && fseek(file, 8, SEEK_SET) == 0) {
    // A chunk length that runs past the end of the file counts only the bytes that are there.
    uint64_t position = 8, size = static_cast<uint64_t>(info.st_size);
    while (fread(header, 1, sizeof header, file) == sizeof header) {
      uint64_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                        header[3];
      position += sizeof header;
      uint64_t present = std::min(length, size - std::min(size, position));
      if (memcmp(header + 4, "IDAT", 4) == 0) total += present;
      position += length + 4;
      if (memcmp(header + 4, "IEND", 4) == 0 || present < length ||
          fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0)
        break;
    }
  }
  fclose(file);
  return total;
}

}  // namespace

namespace {

// Opens a reader that delivers rows of four samples of `sampleBits` (8 for files of up to 8 bits
// per sample, 16 for 16-bit files), or palette indices when `keepIndices` is set.
void* OpenPNGReader(const char* path, int* width, int* height, int sampleBits, bool keepIndices) {
  FILE* file = fopen(path, "rb");
  if (!file) FatalSystemError("Failed to open: %s\n", path);
  auto* reader = new PNGReader;
  reader->path = path;
  reader->file = file;
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader, PNGReadError, PNGReadWarning);
  if (!reader->png) FatalError("Failed to create PNG read structure\n");
  reader->info = png_create_info_struct(reader->png);
  if (!reader->info) FatalError("Failed to create PNG info structure 1\n");
  reader->endInfo = png_create_info_struct(reader->png);
  if (!reader->endInfo) FatalError("Failed to create PNG info structure 2\n");
  png_init_io(reader->png, file);
  png_read_info(reader->png, reader->info);

  png_uint_32 fileWidth = png_get_image_width(reader->png, reader->info);
  png_uint_32 fileHeight = png_get_image_height(reader->png, reader->info);
  int channels = png_get_channels(reader->png, reader->info);
  int bitDepth = png_get_bit_depth(reader->png, reader->info);
  int colorType = png_get_color_type(reader->png, reader->info);
  if (fileWidth == 0 || fileHeight == 0 || fileWidth > PNG_UINT_31_MAX || fileHeight > PNG_UINT_31_MAX)
    FatalError("PNG image has no usable size (%u x %u): %s\n", fileWidth, fileHeight, path);
  if (channels < 1 || channels > 4)
    FatalError("PNG image has %d channels, only 1 to 4 are supported: %s\n", channels, path);
  if ((sampleBits == 16) != (bitDepth == 16))
    FatalError("PNG image has bit depth %d, not the %s expected: %s\n", bitDepth,
               sampleBits == 16 ? "16" : "8 or less", path);

  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  reader->indexed = palette && keepIndices;
  if (reader->indexed) {
    if (bitDepth < 8) png_set_packing(reader->png);
  } else if (palette) {
    png_set_palette_to_rgb(reader->png);
    printf("Expanding PNG color pallette\n");
  }
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    // A label image of few bits keeps its numbers; a picture's grey levels span the whole range.
    if (bitDepth < 8) {
      if (keepIndices) png_set_packing(reader->png);
      else png_set_expand_gray_1_2_4_to_8(reader->png);
    }
    png_set_gray_to_rgb(reader->png);
  }
  if (!reader->indexed) {
    if (png_get_valid(reader->png, reader->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(reader->png);
    // Pixels without alpha are wholly covered.
    png_set_filler(reader->png, sampleBits == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  }
  if (bitDepth == 16) png_set_swap(reader->png);
  bool interlaced = png_get_interlace_type(reader->png, reader->info) != PNG_INTERLACE_NONE;
  if (interlaced) png_set_interlace_handling(reader->png);
  png_read_update_info(reader->png, reader->info);

  reader->width = static_cast<int>(fileWidth);
  reader->height = static_cast<int>(fileHeight);
  size_t rowBytes = reader->indexed ? static_cast<size_t>(fileWidth) : 4 * static_cast<size_t>(fileWidth) * (sampleBits / 8);
  if (png_get_rowbytes(reader->png, reader->info) != rowBytes)
    FatalError("PNG image does not expand to four samples per pixel: %s\n", path);
  reader->decodedRowBytes = rowBytes;
  if (reader->indexed) reader->indexRow.resize(rowBytes);
  if (interlaced) {
    // The passes of an interlaced file each cover the whole image, so it is decoded in one go.
    size_t imageBytes = rowBytes * fileHeight;
    if (imageBytes / fileHeight != rowBytes) FatalError("Interlaced PNG image too large: %s\n", path);
    // The size comes from the header alone. Deflate packs at most 1032 bytes into one, so coded
    // data too short for the image the header claims is refused before memory is taken for it;
    // and memory the machine cannot give is a refusal, not a crash.
    uint64_t rawBytes = static_cast<uint64_t>(fileWidth) * fileHeight * static_cast<uint64_t>(channels) *
                        static_cast<uint64_t>(bitDepth) / 8;
    if (CodedImageBytes(path) * 1032 + 1024 < rawBytes)
      FatalError("PNG image data too short for its size (%u x %u): %s\n", fileWidth, fileHeight, path);
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0 && imageBytes / static_cast<size_t>(pageSize) >= static_cast<size_t>(pages))
      FatalError("Interlaced PNG image too large to decode in memory (%u x %u): %s\n", fileWidth, fileHeight, path);
    std::vector<png_bytep> rowPointers;
    try {
      reader->wholeImage.resize(imageBytes);
      rowPointers.resize(fileHeight);
    } catch (const std::bad_alloc&) {
      FatalError("Interlaced PNG image too large to decode in memory (%u x %u): %s\n", fileWidth, fileHeight, path);
    }
    for (png_uint_32 y = 0; y < fileHeight; y++) rowPointers[y] = reader->wholeImage.data() + y * rowBytes;
    png_read_image(reader->png, rowPointers.data());
  }
  *width = reader->width;
  *height = reader->height;
  return reader;
}

// The next row as libpng delivers it, into `destination` of decodedRowBytes.
void ReadDecodedRow(PNGReader* reader, unsigned char* destination) {
  if (reader->rowsRead >= reader->height)
    FatalError("Trying to read beyond the end of the PNG file: %d >= %d\n", reader->rowsRead, reader->height);
  if (reader->wholeImage.empty()) png_read_row(reader->png, destination, nullptr);
  else memcpy(destination, reader->wholeImage.data() + reader->decodedRowBytes * reader->rowsRead,
              reader->decodedRowBytes);
  reader->rowsRead++;
}

}  // namespace

void* PNGInitRead(const char* path, int* width, int* height) { return OpenPNGReader(path, width, height, 8, false); }

void* PNGInitReadIndexed(const char* path, int* width, int* height) {
  return OpenPNGReader(path, width, height, 8, true);
}

void* PNGInitRead16(const char* path, int* width, int* height) { return OpenPNGReader(path, width, height, 16, false); }

void PNGReadRow(unsigned char* row, void* handle) {
  auto* reader = static_cast<PNGReader*>(handle);
  if (!reader->indexed) {
    ReadDecodedRow(reader, row);
    return;
  }
  ReadDecodedRow(reader, reader->indexRow.data());
  for (int x = 0; x < reader->width; x++) {
    unsigned char index = reader->indexRow[static_cast<size_t>(x)];
    unsigned char* pixel = row + 4 * static_cast<size_t>(x);
    pixel[0] = pixel[1] = pixel[2] = index;
    pixel[3] = 0xff;
  }
}

void PNGReadRow16(uint16_t* row, void* handle) {
  ReadDecodedRow(static_cast<PNGReader*>(handle), reinterpret_cast<unsigned char*>(row));
}

int PNGFileBitDepth(const char* path) {
  // Signature (8 bytes), then the IHDR chunk: length, type, width, height, bit depth.
  unsigned char header[25];
  FILE* file = fopen(path, "rb");
  if (!file) return 8;
  size_t got = fread(header, 1, sizeof header, file);
  fclose(file);
  if (got != sizeof header || memcmp(header + 12, "IHDR", 4) != 0) return 8;
  return header[24];
}

void PNGFinalizeRead(void* handle) {
  auto* reader = static_cast<PNGReader*>(handle);
  // Reading the rest of the file checks the last chunks, so a truncated file is not taken as whole.
  if (reader->rowsRead == reader->height) png_read_end(reader->png, reader->endInfo);
  png_destroy_read_struct(&reader->png, &reader->info, &reader->endInfo);
  fclose(reader->file);
  delete reader;
}
