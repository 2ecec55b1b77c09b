// The row-streamed image reader: interleaved samples in from a format triple, planar int or float rows out.
#pragma once

#include <Imath/half.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "grid/streaming_grid.h"
#include "support/fatal_error.h"

// One file sample as a working value. Unsigned 16-bit samples (image files of 16 bits per
// sample) span 0..65535, which a float reader maps onto the working range 0..255 (value / 257);
// an int reader keeps the stored number, as a label index must. Integer working values truncate
// toward zero; a float beyond the 32-bit range saturates and NaN gives 0, so no file can reach an
// undefined conversion.
template <class Real, class Sample>
inline Real ToWorkingValue(Sample sample) {
  if constexpr (std::is_same_v<Real, float> && std::is_same_v<Sample, uint16_t>) {
    return static_cast<float>(sample) / 257.0f;
  } else if constexpr (std::is_same_v<Real, float>) {
    return static_cast<float>(sample);
  } else {
    static_assert(std::is_same_v<Real, int>, "readers work on int or float rows only");
    if constexpr (std::is_integral_v<Sample>) {
      return sample;
    } else {
      double value;
      if constexpr (std::is_same_v<Sample, double>) value = sample;
      else value = static_cast<float>(sample);  // half widens to float first
      if (std::isnan(value)) return 0;
      if (value >= 2147483647.0) return INT_MAX;
      if (value <= -2147483648.0) return INT_MIN;
      return static_cast<int>(value);
    }
  }
}

// A reader presents an image file row by row as three planes (four with alpha) of Real. Row 0
// is ready as soon as the reader exists; each advance() reads the row that becomes current.
template <class Sample, class Real>
class ReadImageStream : public StreamingGrid {
 public:
  using InitFunction = void* (*)(const char* path, int* width, int* height);
  using RowFunction = void (*)(Sample* row, void* handle);
  using FinalizeFunction = void (*)(void* handle);

  // The image size is stored in the stream and also left in *outWidth and *outHeight. A format
  // whose init step returns no handle has printed why; the process then ends naming the file.
  ReadImageStream(InitFunction init, RowFunction row, FinalizeFunction finalize, const char* path,
                  int* outWidth, int* outHeight, bool hasAlpha)
      : hasAlpha(hasAlpha), initFn(init), rowFn(row), finalizeFn(finalize) {
    handle = initFn(path, &width, &height);
    if (!handle) FatalError("Failed to read: %s\n", path);
    if (width < 0 || height < 0) FatalError("Invalid image size %d x %d: %s\n", width, height, path);
    if (static_cast<long long>(width) * channels() * sizeof(Real) > INT_MAX)
      FatalError("Image too wide: %d pixels: %s\n", width, path);
    *outWidth = width;
    *outHeight = height;
    size_t values = static_cast<size_t>(width) * channels();
    sampleRow = new (std::nothrow) Sample[values];
    workingRow = new (std::nothrow) Real[values];
    if (!workingRow) FatalError("Failed to allocate buffer\n");
    if (!sampleRow) FatalError("Failed to allocate pixels\n");
    if (height > 0) readRow();
  }

  ReadImageStream(InitFunction init, RowFunction row, FinalizeFunction finalize, const char* path,
                  int& outWidth, int& outHeight, bool hasAlpha)
      : ReadImageStream(init, row, finalize, path, &outWidth, &outHeight, hasAlpha) {}

  ~ReadImageStream() override {
    delete[] workingRow;
    workingRow = nullptr;
    delete[] sampleRow;
    sampleRow = nullptr;
    finalizeFn(handle);
    handle = nullptr;
  }

  ReadImageStream(const ReadImageStream&) = delete;
  ReadImageStream& operator=(const ReadImageStream&) = delete;

  int rows() const override { return height; }
  int rowSize() const override { return width * channels() * static_cast<int>(sizeof(Real)); }

  void* operator[](int row) override {
    if (row != currentRow) FatalError("Index out of bounds: %d != %d\n", row, currentRow);
    return workingRow;
  }

  // After the last row nothing is read: the file is never asked for a row beyond its end.
  void advance() override {
    currentRow++;
    if (currentRow < height) readRow();
  }

 private:
  int channels() const { return hasAlpha ? 4 : 3; }

  void readRow() {
    rowFn(sampleRow, handle);
    if (hasAlpha) Deinterleave<4>();
    else Deinterleave<3>();
  }

  // The file's interleaved samples as planes of working values; a fixed channel count lets each
  // plane's loop run over whole vectors.
  template <int kChannels>
  void Deinterleave() {
    for (int c = 0; c < kChannels; c++) {
      Real* plane = workingRow + static_cast<size_t>(c) * width;
      const Sample* samples = sampleRow + c;
      for (int x = 0; x < width; x++) plane[x] = ToWorkingValue<Real>(samples[static_cast<size_t>(kChannels) * x]);
    }
  }

  void* handle = nullptr;
  Sample* sampleRow = nullptr;
  Real* workingRow = nullptr;
  bool hasAlpha;
  int currentRow = 0;
  int width = 0;
  int height = 0;
  InitFunction initFn;
  RowFunction rowFn;
  FinalizeFunction finalizeFn;
};
