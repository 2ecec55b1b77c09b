// HD Photo (JPEG XR) image streams: the half-float writer and reader and the format's function triples.
#include "image/wdp_image.h"

#include <new>

#include "image/jxr_codec.h"
#include "support/fatal_error.h"

namespace {

// The working range 0..255 is stored as 0..1; both directions round in half precision.
constexpr float kWorkingRange = 255.0f;

// The width is kept beside the encoder because a row arrives as a bare pointer without its length.
struct WDPWriteHandle {
  WDPWriteHandle(const char* path, int width, int height) : encoder(path, width, height), width(width) {}
  JxrEncoder encoder;
  int width;
};

struct WDPReadHandle {
  explicit WDPReadHandle(const char* path) : decoder(path) {}
  JxrDecoder decoder;
};

}  // namespace

// The caller owns the returned handle until WDPFinalizeWrite deletes it.
void* WDPInitWrite(const char* path, int width, int height, int /*quality*/) {
  auto* handle = new (std::nothrow) WDPWriteHandle(path, width, height);
  if (!handle) FatalError("Failed to allocate buffer\n");
  return handle;
}

void WDPWriteRow(half* row, void* handle) {
  auto* writer = static_cast<WDPWriteHandle*>(handle);
  size_t values = static_cast<size_t>(writer->width) * 3;
  // 255 becomes 1 and 127.5 becomes 0.5; values above 255 are not clamped and pass 1. A black row
  // stays zero, so the stream can send the same buffer repeatedly.
  for (size_t i = 0; i < values; i++) row[i] = half(static_cast<float>(row[i]) / kWorkingRange);
  writer->encoder.writeRow(row);
}

void WDPFinalizeWrite(void* handle) {
  auto* writer = static_cast<WDPWriteHandle*>(handle);
  // Finishes the file while the encoder still exists, after the last row.
  writer->encoder.finish();
  delete writer;
}

void* WDPInitRead(const char* path, int* width, int* height) {
  auto* handle = new (std::nothrow) WDPReadHandle(path);
  if (!handle) FatalError("Failed to allocate buffer\n");
  *width = handle->decoder.width();
  *height = handle->decoder.height();
  return handle;
}

void WDPReadRow(half* row, void* handle) {
  auto* reader = static_cast<WDPReadHandle*>(handle);
  reader->decoder.readRow(row);
  size_t values = static_cast<size_t>(reader->decoder.width()) * 3;
  // The product must fit a half, whose largest finite value is 65504: a stored 300 would give
  // 76500 and become infinity.
  for (size_t i = 0; i < values; i++) row[i] = half(static_cast<float>(row[i]) * kWorkingRange);
}

// The cast restores the real type, so that the decoder's destructor runs.
void WDPFinalizeRead(void* handle) { delete static_cast<WDPReadHandle*>(handle); }
