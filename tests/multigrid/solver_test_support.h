// Photos, their forward-difference gradient files and solve sizes for the solver tests.
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "multigrid/solve_drivers.h"

namespace solver_test {

// An RGB image, pixel-interleaved, values 0 .. 255.
struct Photo {
  int width = 0, height = 0;
  std::vector<float> rgb;
  float at(int x, int y, int c) const { return rgb[(static_cast<size_t>(y) * width + x) * 3 + c]; }
};

inline Photo LoadPhoto(const std::string& path) {
  Photo photo;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return photo;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return photo;
  photo.width = static_cast<int>(image.width);
  photo.height = static_cast<int>(image.height);
  photo.rgb.assign(bytes.begin(), bytes.end());
  return photo;
}

inline Photo Coffee() { return LoadPhoto(std::string(PHOTO_DIR) + "/coffee.png"); }

inline Photo Crop(const Photo& photo, int x0, int y0, int width, int height) {
  Photo crop;
  crop.width = width;
  crop.height = height;
  crop.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) crop.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = photo.at(x0 + x, y0 + y, c);
  return crop;
}

// A smooth colour pattern with some texture, integer valued.
inline Photo Synthetic(int width, int height) {
  Photo photo;
  photo.width = width;
  photo.height = height;
  photo.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) {
        double v = 128 + 60 * std::sin(0.05 * x * (c + 1) + 0.03 * y) + 40 * std::cos(0.11 * y - 0.07 * x * c) +
                   ((x * 7 + y * 13 + c * 5) % 17);
        photo.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<float>(std::floor(v));
      }
  return photo;
}

// The solve size of a working size n: the first of minMGRes, 2 minMGRes, 4 minMGRes, ... that
// reaches n, then stepped back by 2 (v / minMGRes) while it stays above n.
inline int SolveSize(int n, int minMGRes) {
  long long v = minMGRes;
  while (v < n) v *= 2;
  long long step = 2 * (v / minMGRes);
  while (v - step > n) v -= step;
  return static_cast<int>(v);
}

// The solve width is also rounded up to a multiple of 4, the width a level row is relaxed in.
inline int SolveWidth(int n, int minMGRes) { return (SolveSize(n, minMGRes) + 3) / 4 * 4; }

// The two gradient files of a photo as the compositor lays them out: X holds Hp rows of Wp - 1
// pixels, Y holds Hp - 1 rows of Wp pixels, three interleaved samples per pixel. With `padded`
// the working size is one larger than the photo, which steps to 0 in the extra column and row.
template <class Sample>
struct GradientFiles {
  int workingWidth = 0, workingHeight = 0;
  std::vector<Sample> x, y;

  GradientFiles(const Photo& photo, bool padded) {
    workingWidth = photo.width + (padded ? 1 : 0);
    workingHeight = photo.height + (padded ? 1 : 0);
    auto value = [&](int px, int py, int c) -> float {
      return (px < photo.width && py < photo.height) ? photo.at(px, py, c) : 0.0f;
    };
    x.resize(static_cast<size_t>(workingWidth - 1) * workingHeight * 3);
    y.resize(static_cast<size_t>(workingWidth) * (workingHeight - 1) * 3);
    for (int row = 0; row < workingHeight; row++)
      for (int col = 0; col + 1 < workingWidth; col++)
        for (int c = 0; c < 3; c++)
          x[(static_cast<size_t>(row) * (workingWidth - 1) + col) * 3 + c] =
              static_cast<Sample>(value(col + 1, row, c) - value(col, row, c));
    for (int row = 0; row + 1 < workingHeight; row++)
      for (int col = 0; col < workingWidth; col++)
        for (int c = 0; c < 3; c++)
          y[(static_cast<size_t>(row) * workingWidth + col) * 3 + c] =
              static_cast<Sample>(value(col, row + 1, c) - value(col, row, c));
  }

  int xRowBytes() const { return (workingWidth - 1) * 3 * static_cast<int>(sizeof(Sample)); }
  int yRowBytes() const { return workingWidth * 3 * static_cast<int>(sizeof(Sample)); }
  MemoryBackedGrid XGrid() { return MemoryBackedGrid(x.data(), xRowBytes(), workingHeight); }
  MemoryBackedGrid YGrid() { return MemoryBackedGrid(y.data(), yRowBytes(), workingHeight - 1); }
};

inline void PhotoMean(const Photo& photo, double mean[3]) {
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (int y = 0; y < photo.height; y++)
      for (int x = 0; x < photo.width; x++) sum += photo.at(x, y, c);
    mean[c] = sum / (static_cast<double>(photo.width) * photo.height);
  }
}

// RMS difference over the photo's area between a planar solution (row width `stride`) and the photo.
inline double RmsError(const float* solution, int stride, const Photo& photo) {
  double sum = 0;
  for (int y = 0; y < photo.height; y++)
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < photo.width; x++) {
        double d = solution[(static_cast<size_t>(3) * y + c) * stride + x] - photo.at(x, y, c);
        sum += d * d;
      }
  return std::sqrt(sum / (3.0 * photo.width * photo.height));
}

// RMS difference over the top-left width x height of two planar solutions of row width `stride`.
inline double RmsDifference(const float* a, const float* b, int stride, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; y++)
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < width; x++) {
        size_t i = (static_cast<size_t>(3) * y + c) * stride + x;
        double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
      }
  return std::sqrt(sum / (3.0 * width * height));
}

template <class Sample>
inline bool WriteSamples(const std::string& path, const std::vector<Sample>& samples) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool written = fwrite(samples.data(), sizeof(Sample), samples.size(), file) == samples.size();
  return fclose(file) == 0 && written;
}

inline SolveParams Params(int iterations, const double average[3]) {
  SolveParams params;
  params.iterations = iterations;
  for (int c = 0; c < 3; c++) params.average[c] = average[c];
  return params;
}

inline SolveGeometry Geometry(const Photo& photo, int solveWidth, int solveHeight) {
  SolveGeometry geometry;
  geometry.imageWidth = photo.width;
  geometry.imageHeight = photo.height;
  geometry.solveWidth = solveWidth;
  geometry.solveHeight = solveHeight;
  return geometry;
}

// Solves the photo out-of-core from its padded gradient files, written as x.grad and y.grad into
// `directory` (and removed after), with the photo's mean requested (exactly, or predicted before
// the last pass with predictedMean); returns the writer's rows.
template <class Sample, class Storage>
std::vector<float> SolveOutOfCoreFromFiles(const Photo& photo, const std::string& directory, int iterations,
                                           int inCoreRes, int& solveWidth, int& solveHeight, int verbosity = 0,
                                           bool progress = false, bool predictedMean = false) {
  GradientFiles<Sample> files(photo, true);
  const std::string xPath = directory + "/x.grad", yPath = directory + "/y.grad";
  if (!WriteSamples(xPath, files.x) || !WriteSamples(yPath, files.y)) return {};
  solveWidth = SolveWidth(files.workingWidth, 64);
  solveHeight = SolveSize(files.workingHeight, 64);
  std::vector<float> rows(static_cast<size_t>(solveWidth) * solveHeight * 3, -1.0f);
  {
    MultiStreamIOClient xSource(xPath.c_str(), files.xRowBytes(), files.workingHeight, false, true);
    MultiStreamIOClient ySource(yPath.c_str(), files.yRowBytes(), files.workingHeight - 1, false, true);
    MemoryBackedGrid writer(rows.data(), solveWidth * 12, solveHeight);
    double mean[3];
    PhotoMean(photo, mean);
    SolveParams params = Params(iterations, mean);
    params.inCoreRes = inCoreRes;
    params.fullOOC = std::is_same<Storage, float>::value;
    params.verbosity = verbosity;
    params.progress = progress;
    params.predictedMean = predictedMean;
    SolveOutOfCore<Sample>(params, Geometry(photo, solveWidth, solveHeight), &xSource, &ySource, &writer);
  }
  remove(xPath.c_str());
  remove(yPath.c_str());
  return rows;
}

// The channel means over the photo's area of a planar solution of row width `stride`.
inline void SolutionMean(const float* solution, int stride, const Photo& photo, double mean[3]) {
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (int y = 0; y < photo.height; y++)
      for (int x = 0; x < photo.width; x++) sum += solution[(static_cast<size_t>(3) * y + c) * stride + x];
    mean[c] = sum / (static_cast<double>(photo.width) * photo.height);
  }
}

}  // namespace solver_test
