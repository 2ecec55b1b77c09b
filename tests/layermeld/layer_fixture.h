// Small RGBA layer files for the tests of layermeld, drawn from functions of the pixel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image_factory.h"
#include "image/image_test_support.h"
#include "layermeld/layer.h"

namespace layer_fixture {

using Channel = std::function<double(int x, int y)>;

// An 8-bit RGBA PNG of width x height: grey `colour` in all three channels, `alpha` 0 or 255.
inline void WriteLayer(const std::string& path, int width, int height, const Channel& colour, const Channel& alpha) {
  std::unique_ptr<StreamingGrid> writer = OpenOutputImageWithAlpha(OutputImageOptions{}, path.c_str(), width, height);
  ASSERT_TRUE(writer) << path;
  for (int y = 0; y < height; y++) {
    float* row = static_cast<float*>((*writer)[y]);
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < 3; c++) row[c * width + x] = static_cast<float>(colour(x, y));
      row[3 * width + x] = static_cast<float>(alpha(x, y));
    }
    writer->advance();
  }
}

inline Channel Constant(double value) {
  return [value](int, int) { return value; };
}

// A layer file of the given box, opaque and uniformly grey unless told otherwise, opened and scanned.
struct LayerPlacement {
  int x, y, width, height;
  Channel alpha = Constant(255);
  Channel colour = Constant(128);
};

inline std::vector<Layer> MakeLayers(const image_test::ScratchDir& scratch,
                                     const std::vector<LayerPlacement>& placements) {
  std::vector<Layer> layers;
  for (size_t k = 0; k < placements.size(); k++) {
    const std::string path = scratch.file("layer" + std::to_string(k) + ".png");
    WriteLayer(path, placements[k].width, placements[k].height, placements[k].colour, placements[k].alpha);
    layers.emplace_back(path, placements[k].x, placements[k].y);
  }
  return layers;
}

}  // namespace layer_fixture
