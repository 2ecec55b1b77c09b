// A strip of a TIFF image compressed through an in-memory libtiff handle, as libtiff would store it.
#include "image/tiff_strip_encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/fatal_error.h"

namespace {

// An in-memory file for libtiff: the bytes it writes, at the positions it seeks to.
struct MemoryFile {
  // EncodeTIFFStrip cuts the finished strip out of these bytes once the codec has written it.
  std::string bytes;
  uint64_t position = 0;
};

// Reports zero bytes, as at the end of a file; EncodeTIFFStrip opens its handle for writing only.
tmsize_t ReadMemory(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t WriteMemory(thandle_t handle, void* data, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  const uint64_t end = file->position + static_cast<uint64_t>(size);
  // A write inside the existing bytes overwrites them and keeps the size; one that ends past them
  // grows the string first, filling any gap with zeros. At position 8, 100 bytes need a size of
  // 108.
  if (end > file->bytes.size()) file->bytes.resize(end);
  memcpy(&file->bytes[file->position], data, static_cast<size_t>(size));
  file->position = end;
  return size;
}

// Moves the position alone: a seek past the end adds no bytes until WriteMemory runs. SEEK_SET
// needs no branch, as its offset is already absolute.
toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (whence == SEEK_CUR) offset += file->position;
  else if (whence == SEEK_END) offset += file->bytes.size();
  file->position = offset;
  return offset;
}

// Nothing to release, because the MemoryFile is a local of EncodeTIFFStrip.
int CloseMemory(thandle_t) { return 0; }
toff_t SizeMemory(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Zero declines memory mapping.
int MapMemory(thandle_t, void**, toff_t*) { return 0; }
void UnmapMemory(thandle_t, void*, toff_t) {}

// libtiff's complaint about an in-memory strip: nothing but memory can fail there.
int EncodeFailure(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
  char text[1024];
  // Text beyond 1023 characters is cut off.
  vsnprintf(text, sizeof text, format, arguments);
  FatalError("Failed to write TIFF file %s: %s: %s\n", static_cast<const std::string*>(user)->c_str(),
             module ? module : "strip", text);
}

// A nonzero result marks the warning as handled, so libtiff does not pass it on to its global
// handler and it is dropped.
int EncodeWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

void SetTIFFStripTags(TIFF* tiff, const TIFFStripFormat& format, uint32_t height, uint32_t rowsPerStrip) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, format.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, format.channels);
  if (format.alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, format.bitsPerSample);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format.sampleFormat);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, format.compression);
  // The predictor tag belongs to the codec, so libtiff knows it only after the compression is set;
  // without a codec that has one, setting it would be an error.
  if (format.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, format.predictor);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

std::string EncodeTIFFStrip(const TIFFStripFormat& format, std::vector<unsigned char>& samples, uint32_t rows,
                            const std::string& path) {
  MemoryFile file;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) FatalError("Failed to allocate buffer\n");
  TIFFOpenOptionsSetErrorHandlerExtR(options, EncodeFailure, const_cast<std::string*>(&path));
  TIFFOpenOptionsSetWarningHandlerExtR(options, EncodeWarning, nullptr);
  TIFF* tiff = TIFFClientOpenExt("strip", "w", &file, ReadMemory, WriteMemory, SeekMemory, CloseMemory, SizeMemory,
                                 MapMemory, UnmapMemory, options);
  // libtiff has copied the handlers by now. The pointer to `path` stays in use until the cleanup,
  // which the caller's reference outlives.
  TIFFOpenOptionsFree(options);
  if (!tiff) FatalError("Failed to write TIFF file %s: no strip encoder\n", path.c_str());
  // Height and rows per strip are equal, so the image is exactly one strip, number 0, even for a
  // shorter last strip of the real file.
  SetTIFFStripTags(tiff, format, rows, rows);
  if (TIFFWriteEncodedStrip(tiff, 0, samples.data(), static_cast<tmsize_t>(samples.size())) < 0)
    FatalError("Failed to write TIFF file %s: a strip was not encoded\n", path.c_str());
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  // Both arrays belong to the handle. The range must lie inside what was written: offset 8 and
  // count 100 need at least 108 bytes.
  if (!TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) || !TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !offsets || !counts || offsets[0] + counts[0] > file.bytes.size())
    FatalError("Failed to write TIFF file %s: a strip was not encoded\n", path.c_str());
  // Copied before the cleanup, which frees the arrays and may still write the directory into
  // `file`.
  std::string encoded = file.bytes.substr(static_cast<size_t>(offsets[0]), static_cast<size_t>(counts[0]));
  TIFFCleanup(tiff);
  return encoded;
}
