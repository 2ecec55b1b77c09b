// The row-streamed image writer: planar float rows in, converted interleaved samples out to a format triple.
#pragma once

#include <Imath/half.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "grid/row_sums.h"
#include "grid/streaming_grid.h"
#include "image/clamped_samples.h"
#include "support/fatal_error.h"

// Rounds to the nearest 32-bit integer, halves away from zero. NaN gives 0 and values beyond the
// 32-bit range saturate, so that no input can reach an undefined conversion.
inline int32_t RoundToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(std::round(value));
}

// Whether a writer of these samples clamps to the working range 0..255 first: the image depths
// of 8 and 16 bits per sample, whose stored range is that range scaled.
template <class Sample>
constexpr bool ClampsToWorkingRange() {
  return std::is_same_v<Sample, unsigned char> || std::is_same_v<Sample, uint16_t>;
}

// One working value, already clamped where the writer clamps, as it is stored in the file. Integer
// samples round to nearest, so a file's mean is the mean that was written, not half a level less.
template <class Sample>
inline Sample ToFileSample(double value) {
  if constexpr (std::is_same_v<Sample, unsigned char>) {
    // The clamp has already put every number in [0, 255]; NaN is the one value left outside.
    return std::isnan(value) ? 0 : static_cast<unsigned char>(value + 0.5);
  } else if constexpr (std::is_same_v<Sample, uint16_t>) {
    // 0..255 stored as 0..65535 (value x 257).
    if (std::isnan(value)) return 0;
    double scaled = value * 257.0 + 0.5;
    return scaled >= 65535.0 ? 65535 : scaled <= 0.0 ? 0 : static_cast<uint16_t>(scaled);
  } else if constexpr (std::is_same_v<Sample, short>) {
    // The low 16 bits of the rounded 32-bit value, without saturation.
    return static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(RoundToInt32(value))));
  } else if constexpr (std::is_same_v<Sample, int>) {
    return RoundToInt32(value);
  } else if constexpr (std::is_same_v<Sample, half>) {
    return half(static_cast<float>(value));
  } else {
    static_assert(std::is_floating_point_v<Sample>, "unsupported file sample type");
    return static_cast<Sample>(value);
  }
}

// A writer takes rows of paddedWidth pixels for paddedHeight rows, as three planes of floats (a
// fourth, alpha as coverage, for a writer made with four channels), and sends the top-left
// width x height pixels to the file as interleaved samples. When it is destroyed it completes the
// file and prints the mean of each colour channel written.
template <class Sample, class Real>
class WriteImageStream : public StreamingGrid {
  static_assert(std::is_same_v<Real, float>, "image writers work on float rows only");

 public:
  using InitFunction = void* (*)(const char* path, int width, int height, int quality);
  using RowFunction = void (*)(Sample* row, void* handle);
  using FinalizeFunction = void (*)(void* handle);

  WriteImageStream(InitFunction init, RowFunction row, FinalizeFunction finalize, const char* path,
                   int paddedWidth, int paddedHeight, int width, int height, int quality, int channels = 3)
      : channels(channels),
        quality(quality),
        paddedWidth(paddedWidth),
        paddedHeight(paddedHeight),
        width(width),
        height(height),
        initFn(init),
        rowFn(row),
        finalizeFn(finalize) {
    if (width < 0 || height < 0 || paddedWidth < width || paddedHeight < height)
      FatalError("Invalid output image size %d x %d (padded %d x %d): %s\n", width, height, paddedWidth,
                 paddedHeight, path);
    if (channels != 3 && channels != 4) FatalError("Output image must have 3 or 4 channels, not %d: %s\n", channels, path);
    if (static_cast<long long>(paddedWidth) * channels * sizeof(float) > INT_MAX)
      FatalError("Output image too wide: %d pixels: %s\n", paddedWidth, path);
    sampleRow = new (std::nothrow) Sample[static_cast<size_t>(width) * channels];
    workingRow = new (std::nothrow) float[static_cast<size_t>(paddedWidth) * channels];
    if (!workingRow) FatalError("Failed to allocate buffer\n");
    if (!sampleRow) FatalError("Failed to allocate pixels\n");
    if constexpr (ClampsToWorkingRange<Sample>()) {
      clampedPlane = new (std::nothrow) float[static_cast<size_t>(width)];
      convertedPlane = new (std::nothrow) Sample[static_cast<size_t>(width)];
      if (!clampedPlane || !convertedPlane) FatalError("Failed to allocate buffer\n");
    }
    handle = initFn(path, width, height, quality);
  }

  WriteImageStream(InitFunction init, RowFunction row, FinalizeFunction finalize, const char* path, int width,
                   int height, int quality, int channels = 3)
      : WriteImageStream(init, row, finalize, path, width, height, width, height, quality, channels) {}

  // Completes the file. Rows the consumer never delivered are written black, so the file always
  // holds the promised image size.
  ~WriteImageStream() override {
    if (currentRow < height) {
      std::memset(static_cast<void*>(sampleRow), 0, sizeof(Sample) * channels * static_cast<size_t>(width));
      for (; currentRow < height; currentRow++) rowFn(sampleRow, handle);
    }
    delete[] workingRow;
    workingRow = nullptr;
    delete[] sampleRow;
    sampleRow = nullptr;
    delete[] clampedPlane;
    delete[] convertedPlane;
    finalizeFn(handle);
    handle = nullptr;
    double mean[3];
    for (int c = 0; c < 3; c++) mean[c] = channelSum[c] * (1.0 / height) * (1.0 / width);
    printf("Average: %f %f %f\n", mean[0], mean[1], mean[2]);
  }

  WriteImageStream(const WriteImageStream&) = delete;
  WriteImageStream& operator=(const WriteImageStream&) = delete;

  int rows() const override { return paddedHeight; }
  int rowSize() const override { return paddedWidth * channels * static_cast<int>(sizeof(float)); }

  void* operator[](int row) override {
    if (row != currentRow) FatalError("Index out of bounds: %d != %d\n", row, currentRow);
    return workingRow;
  }

  void advance() override {
    if (currentRow < height) {
      // A plane at a time, so that each plane's conversion runs over whole vectors; each channel's
      // sum adds its values in an order fixed by the width alone.
      for (int c = 0; c < channels; c++) {
        const float* plane = workingRow + static_cast<size_t>(c) * paddedWidth;
        Sample* samples = sampleRow + c;
        if constexpr (ClampsToWorkingRange<Sample>()) {
          // Clamped into one plane, summed from there (the mean of what the file holds), turned
          // into samples side by side and spread into the interleaved row.
          ::ClampToWorkingRange(plane, clampedPlane, width);
          if (c < 3) channelSum[c] += SumFloats(clampedPlane, width);
          ClampedToSamples(clampedPlane, convertedPlane, width);
          for (int x = 0; x < width; x++) samples[static_cast<size_t>(channels) * x] = convertedPlane[x];
        } else {
          // Wider samples keep the values as they are; only an alpha plane (coverage) is clamped.
          const bool alpha = c == 3;
          for (int x = 0; x < width; x++) {
            double value = plane[x];
            if (alpha) value = ClampToWorkingRange(value);
            samples[static_cast<size_t>(channels) * x] = ToFileSample<Sample>(value);
          }
          if (!alpha) channelSum[c] += SumFloats(plane, width);
        }
      }
      rowFn(sampleRow, handle);
    }
    currentRow++;
  }

 private:
  // 0..255, NaN kept (the file sample turns it into 0).
  static double ClampToWorkingRange(double value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

  void* handle = nullptr;
  Sample* sampleRow = nullptr;
  // An image depth's plane clamped and its samples, before they are spread into sampleRow.
  float* clampedPlane = nullptr;
  Sample* convertedPlane = nullptr;
  float* workingRow = nullptr;
  int currentRow = 0;
  int channels;
  int quality;
  int paddedWidth;
  int paddedHeight;
  int width;
  int height;
  double channelSum[3] = {0, 0, 0};
  InitFunction initFn;
  RowFunction rowFn;
  FinalizeFunction finalizeFn;
};
