// A stitcher-style layer set cut in memory from one scene: overlapping RGBA crops, each re-exposed and tinted, with
// ragged alpha edges and noise under the transparent pixels, and the files a stitcher would store them in.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/layermeld_files.h"
#include "image/image_factory.h"
#include "image/tiff_fixture.h"

// One crop of the scene: its place, its gain per channel, and its pixels (RGB 0..255 and alpha 0 or 255).
struct CutLayer {
  int x = 0, y = 0;
  double gains[3] = {1, 1, 1};
  Planes pixels;
  bool Covers(int canvasX, int canvasY) const {
    const int u = canvasX - x, v = canvasY - y;
    return u >= 0 && v >= 0 && u < pixels.width && v < pixels.height && pixels.at(u, v, 3) > 0;
  }
  float Colour(int canvasX, int canvasY, int c) const { return pixels.at(canvasX - x, canvasY - y, c); }
};

// Normal numbers from the generator's own bits, the same with every standard library.
class SceneRandom {
 public:
  explicit SceneRandom(uint32_t seed) : bits(seed) {}
  double Uniform(double low, double high) { return low + (high - low) * Unit(); }
  double Normal() {
    const double u = 1.0 - Unit(), v = Unit();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
  int Byte() { return static_cast<int>(bits() >> 24); }

 private:
  double Unit() { return bits() / 4294967296.0; }
  std::mt19937 bits;
};

// The picture at half its size, each pixel the mean of a 2 x 2 block, rounded as an 8-bit file would hold it.
inline Planes HalfSize(const Planes& picture) {
  Planes half;
  half.width = picture.width / 2;
  half.height = picture.height / 2;
  half.channels = picture.channels;
  half.values.resize(static_cast<size_t>(half.channels) * half.width * half.height);
  for (int c = 0; c < half.channels; c++)
    for (int y = 0; y < half.height; y++)
      for (int x = 0; x < half.width; x++) {
        const double sum = picture.at(2 * x, 2 * y, c) + picture.at(2 * x + 1, 2 * y, c) +
                           picture.at(2 * x, 2 * y + 1, c) + picture.at(2 * x + 1, 2 * y + 1, c);
        half.values[(static_cast<size_t>(c) * half.height + y) * half.width + x] =
            static_cast<float>(std::nearbyint(sum / 4));
      }
  return half;
}

// How far each of the n pixels of an edge lies clear: a smooth random walk scaled into 1..depth + 1.
inline std::vector<int> RaggedEdge(int n, int depth, SceneRandom& random) {
  std::vector<double> walk(static_cast<size_t>(n));
  double at = 0;
  for (double& step : walk) step = at += random.Normal();
  const double low = *std::min_element(walk.begin(), walk.end());
  const double high = *std::max_element(walk.begin(), walk.end()) - low;
  std::vector<int> clear;
  for (double step : walk) clear.push_back(1 + (high > 0 ? static_cast<int>((step - low) / high * depth) : 0));
  return clear;
}

// The scene cut into columns x rows tiles, each grown into its neighbours by `overlap` of a tile, each
// given a gain of 0.7 to 1.3 times a tint of 0.93 to 1.07 per channel, its edges ragged `depth` pixels deep.
inline std::vector<CutLayer> CutLayerSet(const Planes& scene, int columns, int rows, double overlap, int depth,
                                         uint32_t seed) {
  SceneRandom random(seed);
  const double tileW = static_cast<double>(scene.width) / columns, tileH = static_cast<double>(scene.height) / rows;
  const double growW = tileW * overlap / 2, growH = tileH * overlap / 2;
  std::vector<CutLayer> layers;
  for (int row = 0; row < rows; row++)
    for (int column = 0; column < columns; column++) {
      CutLayer layer;
      const int x0 = std::max(0, static_cast<int>(column * tileW - growW));
      const int x1 = std::min(scene.width, static_cast<int>((column + 1) * tileW + growW));
      const int y0 = std::max(0, static_cast<int>(row * tileH - growH));
      const int y1 = std::min(scene.height, static_cast<int>((row + 1) * tileH + growH));
      const int w = x1 - x0, h = y1 - y0;
      layer.x = x0;
      layer.y = y0;
      const double gain = random.Uniform(0.7, 1.3);
      for (double& channel : layer.gains) channel = gain * random.Uniform(0.93, 1.07);
      const std::vector<int> left = RaggedEdge(h, depth, random), right = RaggedEdge(h, depth, random);
      const std::vector<int> top = RaggedEdge(w, depth, random), bottom = RaggedEdge(w, depth, random);
      Planes& pixels = layer.pixels;
      pixels.width = w;
      pixels.height = h;
      pixels.channels = 4;
      pixels.values.resize(4 * static_cast<size_t>(w) * h);
      auto sample = [&](int u, int v, int c) -> float& {
        return pixels.values[(static_cast<size_t>(c) * h + v) * w + static_cast<size_t>(u)];
      };
      for (int v = 0; v < h; v++)
        for (int u = 0; u < w; u++) {
          const bool inside = u >= left[static_cast<size_t>(v)] && u < w - right[static_cast<size_t>(v)] &&
                              v >= top[static_cast<size_t>(u)] && v < h - bottom[static_cast<size_t>(u)];
          for (int c = 0; c < 3; c++)
            sample(u, v, c) =
                inside
                    ? static_cast<float>(std::min(255.0, std::nearbyint(scene.at(x0 + u, y0 + v, c) * layer.gains[c])))
                    : static_cast<float>(random.Byte());
          sample(u, v, 3) = inside ? 255.0f : 0.0f;
        }
      layers.push_back(std::move(layer));
    }
  return layers;
}

// How a layer is stored as a stitcher writes it: 8 or 16 bits, strips or tiles, one plane or one per channel,
// LZW or deflate, its position in resolution units (offset = position x resolution), the canvas size or none.
struct LayerForm {
  int bits;
  int tileSize;  // 0: strips of rowsPerStrip rows
  int rowsPerStrip;
  uint16_t compression;
  bool separate;
  float resolution;
};

// The layer as an RGBA TIFF placed `shiftX`, `shiftY` further on; 16-bit samples are the 8-bit ones times 257,
// so that every form holds the same picture. False when libtiff refused.
inline bool WriteLayerTIFF(const CutLayer& layer, const LayerForm& form, const std::string& path, int shiftX = 0,
                           int shiftY = 0, uint32_t canvasWidth = 0, uint32_t canvasHeight = 0) {
  const Planes& pixels = layer.pixels;
  tiff_test::Layout layout;
  layout.width = pixels.width;
  layout.height = pixels.height;
  layout.samplesPerPixel = 4;
  layout.extraSample = EXTRASAMPLE_UNASSALPHA;
  layout.bitsPerSample = form.bits;
  layout.tileSize = form.tileSize;
  layout.rowsPerStrip = form.rowsPerStrip;
  layout.compression = form.compression;
  layout.separate = form.separate;
  layout.hasPosition = true;
  layout.resolution = form.resolution;
  layout.xPosition = static_cast<float>((layer.x + shiftX) / form.resolution);
  layout.yPosition = static_cast<float>((layer.y + shiftY) / form.resolution);
  layout.canvasWidth = canvasWidth;
  layout.canvasHeight = canvasHeight;
  const double scale = form.bits == 16 ? 257 : 1;
  std::vector<double> samples;
  samples.reserve(pixels.values.size());
  for (int y = 0; y < pixels.height; y++)
    for (int x = 0; x < pixels.width; x++)
      for (int c = 0; c < 4; c++) samples.push_back(pixels.at(x, y, c) * scale);
  return tiff_test::WriteTIFF(path, layout, samples);
}

// The layer as an 8-bit RGBA PNG through the project's writer, whose mean line on standard output is dropped.
inline void WriteLayerPNG(const CutLayer& layer, const std::string& path) {
  const Planes& pixels = layer.pixels;
  testing::internal::CaptureStdout();
  {
    std::unique_ptr<StreamingGrid> writer =
        OpenOutputImageWithAlpha(OutputImageOptions{}, path.c_str(), pixels.width, pixels.height);
    ASSERT_TRUE(writer) << path;
    const size_t plane = static_cast<size_t>(pixels.width);
    for (int y = 0; y < pixels.height; y++) {
      float* row = static_cast<float*>((*writer)[y]);
      for (int c = 0; c < 4; c++)
        for (int x = 0; x < pixels.width; x++) row[c * plane + static_cast<size_t>(x)] = pixels.at(x, y, c);
      writer->advance();
    }
  }
  testing::internal::GetCapturedStdout();
}
