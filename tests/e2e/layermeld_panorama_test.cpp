// layermeld on a stitcher-style layer set cut from one photo: six overlapping RGBA layers, each re-exposed and
// tinted, with ragged alpha edges and noise under the transparent pixels, written as TIFF files of mixed depth and
// layout that carry their place in their position tags, blended in one command.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/layermeld_files.h"
#include "e2e/program_runner.h"
#include "image/tiff_fixture.h"
#include "patchmeld/raw_fixture.h"

namespace {

constexpr int kLayers = 6;

std::string Python() {
  const std::string python = "/usr/bin/python3";
  return std::system((python + " -c 'import numpy, PIL' 2>/dev/null").c_str()) == 0 ? python : std::string();
}

std::vector<double> NumbersAfter(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::vector<double> numbers;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream values(line.substr(key.size()));
    for (double value; values >> value;) numbers.push_back(value);
    break;
  }
  return numbers;
}

double RmsOfColours(const Planes& a, const Planes& b) {
  double sum = 0;
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < a.height; y++)
      for (int x = 0; x < a.width; x++) {
        const double d = a.at(x, y, c) - b.at(x, y, c);
        sum += d * d;
      }
  return std::sqrt(sum / (3.0 * a.width * a.height));
}

// How each layer is stored: as stitchers write them, 8 or 16 bits, strips or tiles, one plane or one per
// channel, LZW or deflate, the position in resolution units (offset = position x resolution).
struct LayerForm {
  int bits;
  int tileSize;  // 0: strips of rowsPerStrip rows
  int rowsPerStrip;
  uint16_t compression;
  bool separate;
  float resolution;
};
constexpr LayerForm kForms[kLayers] = {
    {8, 0, 16, COMPRESSION_LZW, false, 150},          {16, 64, 0, COMPRESSION_ADOBE_DEFLATE, false, 72},
    {8, 32, 0, COMPRESSION_ADOBE_DEFLATE, true, 1},   {16, 0, 7, COMPRESSION_LZW, true, 300},
    {16, 48, 0, COMPRESSION_LZW, false, 150},         {8, 0, 1, COMPRESSION_ADOBE_DEFLATE, false, 96},
};

// The layer set, made once: the layers as cut (PNG) and as stored (TIFF), their places, and the truth of coverage.
class LayermeldPanorama : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    const std::string python = Python();
    if (python.empty()) GTEST_SKIP() << "needs Python with numpy and PIL (Debian python3-numpy, python3-pil)";
    const std::string command = QuoteForShell(python) + " " + QuoteForShell(std::string(SCRIPT_DIR) + "/make_layer_set.py") +
                                " " + QuoteForShell(std::string(PHOTO_DIR) + "/coffee.png") + " " + QuoteForShell(dir);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    scene = ReadPlanes(std::string(PHOTO_DIR) + "/coffee.png");
    std::istringstream positions(ReadFileBytes(Path("positions.txt")));
    for (int k = 0; k < kLayers; k++) {
      pngPaths.push_back(Path("layer" + std::to_string(k) + ".png"));
      layers.push_back(ReadPlanes(pngPaths.back()));
      ASSERT_EQ(layers.back().channels, 4);
      int x = 0, y = 0;
      ASSERT_TRUE(positions >> x >> y);
      placeX.push_back(x);
      placeY.push_back(y);
      layerPaths.push_back(Path("layer" + std::to_string(k) + ".tif"));
      ASSERT_TRUE(WriteLayerTIFF(k, layerPaths.back())) << layerPaths.back();
    }
  }

  // Layer k in its form: 16-bit samples are the 8-bit ones times 257, so both files hold the same picture.
  bool WriteLayerTIFF(int k, const std::string& path) const {
    const Planes& layer = layers[static_cast<size_t>(k)];
    const LayerForm& form = kForms[k];
    tiff_test::Layout layout;
    layout.width = layer.width;
    layout.height = layer.height;
    layout.samplesPerPixel = 4;
    layout.extraSample = EXTRASAMPLE_UNASSALPHA;
    layout.bitsPerSample = form.bits;
    layout.tileSize = form.tileSize;
    layout.rowsPerStrip = form.rowsPerStrip;
    layout.compression = form.compression;
    layout.separate = form.separate;
    layout.hasPosition = true;
    layout.resolution = form.resolution;
    layout.xPosition = static_cast<float>(placeX[static_cast<size_t>(k)] / form.resolution);
    layout.yPosition = static_cast<float>(placeY[static_cast<size_t>(k)] / form.resolution);
    const double scale = form.bits == 16 ? 257 : 1;
    std::vector<double> samples;
    for (int y = 0; y < layer.height; y++)
      for (int x = 0; x < layer.width; x++)
        for (int c = 0; c < 4; c++) samples.push_back(layer.at(x, y, c) * scale);
    return tiff_test::WriteTIFF(path, layout, samples);
  }

  bool LayerCovers(int k, int x, int y) const {
    const Planes& layer = layers[static_cast<size_t>(k)];
    const int u = x - placeX[static_cast<size_t>(k)], v = y - placeY[static_cast<size_t>(k)];
    return u >= 0 && v >= 0 && u < layer.width && v < layer.height && layer.at(u, v, 3) > 0;
  }
  bool Covered(int x, int y) const {
    for (int k = 0; k < kLayers; k++)
      if (LayerCovers(k, x, y)) return true;
    return false;
  }
  float LayerColour(int k, int x, int y, int c) const {
    return layers[static_cast<size_t>(k)].at(x - placeX[static_cast<size_t>(k)], y - placeY[static_cast<size_t>(k)], c);
  }

  // The TIFF layers, placed by their tags alone.
  ProgramResult Blend(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), layerPaths.begin(), layerPaths.end());
    return RunProgram(LAYERMELD_PATH, arguments);
  }

  Planes scene;
  std::vector<std::string> pngPaths, layerPaths;
  std::vector<Planes> layers;
  std::vector<int> placeX, placeY;
};

TEST_F(LayermeldPanorama, BlendIsSeamlessKeepsColourAndMarksUncoveredPixels) {
  ProgramResult run = Blend({"-o", Path("pano.tif"), "--save-seams", Path("seams.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Canvas: 600 x 400 at 0, 0, 6 layers\n"), std::string::npos) << run.out;
  // Some layers are 16-bit, so the panorama is; some pixels are uncovered, so it has alpha.
  const TIFFFields fields = ReadTIFFFields(Path("pano.tif"));
  EXPECT_EQ(fields.bits, 16);
  EXPECT_EQ(fields.sampleFormat, SAMPLEFORMAT_UINT);
  EXPECT_EQ(fields.samplesPerPixel, 4);
  EXPECT_EQ(fields.extraSamples, 1);
  EXPECT_EQ(fields.extraSample, EXTRASAMPLE_UNASSALPHA);
  const PNGHeader seamForm = ReadPNGHeader(Path("seams.png"));
  EXPECT_EQ(seamForm.bitDepth, 8) << "six layers: 8-bit labels";
  EXPECT_EQ(seamForm.colourType, 0) << "grey";
  const Planes pano = ReadPlanes(Path("pano.tif"));
  const Planes seams = ReadPlanes(Path("seams.png"));
  ASSERT_EQ(pano.channels, 4);
  ASSERT_EQ(pano.width, 600);
  ASSERT_EQ(pano.height, 400);
  ASSERT_EQ(seams.width, 600);
  ASSERT_EQ(seams.height, 400);

  // Alpha 0 exactly on uncovered pixels; every label names a layer covering its pixel.
  long long uncovered = 0, wrongAlpha = 0, wrongLabels = 0;
  double plainSum[3] = {0, 0, 0}, blendSum[3] = {0, 0, 0};
  long long covered = 0;
  for (int y = 0; y < 400; y++)
    for (int x = 0; x < 600; x++) {
      const int label = static_cast<int>(seams.at(x, y, 0));
      if (!Covered(x, y)) {
        uncovered++;
        if (pano.at(x, y, 3) != 0) wrongAlpha++;
        if (label != 255) wrongLabels++;
        continue;
      }
      if (pano.at(x, y, 3) != 255) wrongAlpha++;
      if (label >= kLayers || !LayerCovers(label, x, y)) {
        wrongLabels++;
        continue;
      }
      covered++;
      for (int c = 0; c < 3; c++) {
        plainSum[c] += LayerColour(label, x, y, c);
        blendSum[c] += pano.at(x, y, c);
      }
    }
  EXPECT_GT(uncovered, 1000) << "the ragged outer edges leave pixels uncovered";
  EXPECT_EQ(wrongAlpha, 0);
  EXPECT_EQ(wrongLabels, 0);
  // Colour kept: the covered mean of the blend is the plain cut's within 2 grey levels.
  for (int c = 0; c < 3; c++) {
    printf("Covered mean, channel %d: blend %.3f, plain cut %.3f\n", c, blendSum[c] / covered, plainSum[c] / covered);
    EXPECT_NEAR(blendSum[c] / covered, plainSum[c] / covered, 2.0) << "channel " << c;
  }

  // Seamless: across the seams the blend steps no more than the scene itself does there (scaled
  // by the exposure ratio of the two), while the plain cut steps far more.
  double blendStep = 0, sceneStep = 0, plainStep = 0;
  long long steps = 0;
  for (int y = 0; y + 1 < 400; y++)
    for (int x = 0; x + 1 < 600; x++)
      for (int direction = 0; direction < 2; direction++) {
        const int bx = x + (direction == 0), by = y + (direction == 1);
        const int a = static_cast<int>(seams.at(x, y, 0)), b = static_cast<int>(seams.at(bx, by, 0));
        if (a == b || a >= kLayers || b >= kLayers) continue;
        steps++;
        for (int c = 0; c < 3; c++) {
          const double ratio = blendSum[c] / (plainSum[c] > 0 ? plainSum[c] : 1);
          blendStep += std::fabs(pano.at(bx, by, c) - pano.at(x, y, c));
          sceneStep += ratio * std::fabs(scene.at(bx, by, c) - scene.at(x, y, c));
          plainStep += std::fabs(LayerColour(b, bx, by, c) - LayerColour(a, x, y, c));
        }
      }
  ASSERT_GT(steps, 1000);
  blendStep /= 3.0 * steps;
  sceneStep /= 3.0 * steps;
  plainStep /= 3.0 * steps;
  printf("Mean step across the seams: blend %.2f, scene %.2f, plain cut %.2f (%lld pairs)\n", blendStep, sceneStep,
         plainStep, steps);
  EXPECT_LE(blendStep, sceneStep);
  EXPECT_GT(plainStep, 2 * sceneStep) << "the layers' exposures must differ for the test to mean anything";
}

// The tags place each TIFF layer where the position list places its PNG twin, whatever the layer's
// depth, tiling, planes, compression and resolution: the two panoramas are one.
TEST_F(LayermeldPanorama, PositionTagsPlaceTheLayersAsThePositionListDoes) {
  ProgramResult tagged = Blend({"-o", Path("tagged.tif")});
  ASSERT_EQ(tagged.status, 0) << tagged.err;
  std::vector<std::string> listed = {"-o", Path("listed.tif"), "--depth", "16", "--positions", Path("positions.txt")};
  listed.insert(listed.end(), pngPaths.begin(), pngPaths.end());
  ProgramResult fromList = RunProgram(LAYERMELD_PATH, listed);
  ASSERT_EQ(fromList.status, 0) << fromList.err;
  EXPECT_EQ(NumbersAfter(tagged.out, "Covered Average:"), NumbersAfter(fromList.out, "Covered Average:"));
  const Planes a = ReadPlanes(Path("tagged.tif")), b = ReadPlanes(Path("listed.tif"));
  ASSERT_EQ(a.values.size(), b.values.size());
  float worst = 0;
  for (size_t i = 0; i < a.values.size(); i++) worst = std::max(worst, std::fabs(a.values[i] - b.values[i]));
  EXPECT_EQ(worst, 0) << "largest difference between the panoramas of the tagged and the listed layers";
}

// The saved seams, loaded again, give the same panorama; patchmeld and relumine on the same seams agree.
TEST_F(LayermeldPanorama, SavedSeamsReproduceTheBlendAndAgreeWithPatchmeldAndRelumine) {
  ProgramResult first = Blend({"-o", Path("pano.tif"), "--save-seams", Path("seams.png")});
  ASSERT_EQ(first.status, 0) << first.err;
  ProgramResult again = Blend({"-o", Path("again.tif"), "--load-seams", Path("seams.png")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  const Planes pano = ReadPlanes(Path("pano.tif"));
  const Planes reloaded = ReadPlanes(Path("again.tif"));
  EXPECT_EQ(pano.values, reloaded.values);

  // patchmeld reads the same layers, placed by the list the tags were written from.
  std::string list;
  for (const std::string& path : layerPaths) list += path + "\n";
  WriteTextFile(Path("layers.txt"), list);
  ProgramResult composite =
      RunProgram(PATCHMELD_PATH, {"--in", Path("layers.txt"), "--positions", Path("positions.txt"), "--labels",
                                  Path("seams.png"), "--outX", Path("x.float"), "--outY", Path("y.float"), "--hFill",
                                  "--noPad"});
  ASSERT_EQ(composite.status, 0) << composite.err;
  std::vector<double> average = NumbersAfter(composite.out, "Average:");
  ASSERT_EQ(average.size(), 3u) << composite.out;
  char values[3][32];
  for (int c = 0; c < 3; c++) snprintf(values[c], sizeof values[c], "%.6f", average[c]);
  ProgramResult solve = RunProgram(RELUMINE_PATH, {"--inX", Path("x.float"), "--inY", Path("y.float"), "--out",
                                                   Path("relumine.tif"), "--depth", "16", "--width", "600", "--height",
                                                   "400", "--noPad", "--average", values[0], values[1], values[2]});
  ASSERT_EQ(solve.status, 0) << solve.err;
  const Planes twoSteps = ReadPlanes(Path("relumine.tif"));
  const double rms = RmsOfColours(pano, twoSteps);
  printf("layermeld against patchmeld + relumine on the saved seams: RMS %.4f\n", rms);
  // The same gradients and the same solver: only float rounding may differ (gradients 1% off in one
  // of them give 0.47).
  EXPECT_LT(rms, 0.05);
  // The covered mean layermeld prints is patchmeld's mean of the labelled pixels.
  std::vector<double> covered = NumbersAfter(first.out, "Covered Average:");
  ASSERT_EQ(covered.size(), 3u) << first.out;
  for (int c = 0; c < 3; c++) EXPECT_NEAR(covered[c], average[c], 1e-4);
}

// Out of core the blend is the same picture, within the solver's out-of-core accuracy.
TEST_F(LayermeldPanorama, OutOfCoreBlendMatchesInCore) {
  ProgramResult inCore = Blend({"-o", Path("in.tif")});
  ASSERT_EQ(inCore.status, 0) << inCore.err;
  ProgramResult outOfCore = Blend({"-o", Path("out.tif"), "--inCoreRes", "128", "--temp", dir});
  ASSERT_EQ(outOfCore.status, 0) << outOfCore.err;
  EXPECT_NE(outOfCore.out.find("(out-of-core)"), std::string::npos) << outOfCore.out;
  const double rms = RmsOfColours(ReadPlanes(Path("in.tif")), ReadPlanes(Path("out.tif")));
  printf("in-core against out-of-core: RMS %.4f\n", rms);
  EXPECT_LT(rms, 0.1);
}

}  // namespace
