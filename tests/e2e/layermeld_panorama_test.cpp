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
#include "e2e/stitcher_layer_set.h"
#include "patchmeld/raw_fixture.h"

namespace {

constexpr int kLayers = 6;
// The canvas: the coffee photo at half size, so that a blend takes a few tens of milliseconds.
constexpr int kWidth = 300, kHeight = 200;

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

// How each layer is stored: mixed depths, strips and tiles, one plane or one per channel, LZW and deflate, and
// resolutions that put the positions in fractions of an inch.
constexpr LayerForm kForms[kLayers] = {
    {8, 0, 16, COMPRESSION_LZW, false, 150},        {16, 64, 0, COMPRESSION_ADOBE_DEFLATE, false, 72},
    {8, 32, 0, COMPRESSION_ADOBE_DEFLATE, true, 1}, {16, 0, 7, COMPRESSION_LZW, true, 300},
    {16, 48, 0, COMPRESSION_LZW, false, 150},       {8, 0, 1, COMPRESSION_ADOBE_DEFLATE, false, 96},
};

// The layer set cut from the coffee photo as six TIFF files placed by their tags, and the truth of coverage.
class LayermeldPanorama : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    scene = HalfSize(ReadPlanes(std::string(PHOTO_DIR) + "/coffee.png"));
    ASSERT_EQ(scene.width, kWidth);
    ASSERT_EQ(scene.height, kHeight);
    // Seed 9 spreads the exposures widely: the plain cut steps three times as far as the scene across the seams.
    layers = CutLayerSet(scene, 3, 2, 0.3, 8, 9);
    ASSERT_EQ(layers.size(), static_cast<size_t>(kLayers));
    std::string positions;
    for (int k = 0; k < kLayers; k++) {
      const CutLayer& layer = layers[static_cast<size_t>(k)];
      layerPaths.push_back(Path("layer" + std::to_string(k) + ".tif"));
      ASSERT_TRUE(WriteLayerTIFF(layer, kForms[k], layerPaths.back())) << layerPaths.back();
      positions += std::to_string(layer.x) + " " + std::to_string(layer.y) + "\n";
    }
    WriteTextFile(Path("positions.txt"), positions);
  }

  bool LayerCovers(int k, int x, int y) const { return layers[static_cast<size_t>(k)].Covers(x, y); }
  bool Covered(int x, int y) const {
    for (int k = 0; k < kLayers; k++)
      if (LayerCovers(k, x, y)) return true;
    return false;
  }
  float LayerColour(int k, int x, int y, int c) const { return layers[static_cast<size_t>(k)].Colour(x, y, c); }

  // The TIFF layers, placed by their tags alone.
  ProgramResult Blend(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), layerPaths.begin(), layerPaths.end());
    return RunProgram(LAYERMELD_PATH, arguments);
  }

  Planes scene;
  std::vector<CutLayer> layers;
  std::vector<std::string> layerPaths;
};

TEST_F(LayermeldPanorama, BlendIsSeamlessKeepsColourAndMarksUncoveredPixels) {
  ProgramResult run = Blend({"-o", Path("pano.tif"), "--save-seams", Path("seams.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(
      run.out.find("Canvas: " + std::to_string(kWidth) + " x " + std::to_string(kHeight) + " at 0, 0, 6 layers\n"),
      std::string::npos)
      << run.out;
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
  ASSERT_EQ(pano.width, kWidth);
  ASSERT_EQ(pano.height, kHeight);
  ASSERT_EQ(seams.width, kWidth);
  ASSERT_EQ(seams.height, kHeight);

  // Alpha 0 exactly on uncovered pixels; every label names a layer covering its pixel.
  long long uncovered = 0, wrongAlpha = 0, wrongLabels = 0;
  double plainSum[3] = {0, 0, 0}, blendSum[3] = {0, 0, 0}, sceneSum[3] = {0, 0, 0};
  long long covered = 0;
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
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
        sceneSum[c] += scene.at(x, y, c);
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
  // The mean it reports is the plain cut's, taken from the pixels the seams pick.
  const std::vector<double> reported = NumbersAfter(run.out, "Covered Average:");
  ASSERT_EQ(reported.size(), 3u) << run.out;
  for (int c = 0; c < 3; c++) EXPECT_NEAR(reported[c], plainSum[c] / covered, 1e-3) << "channel " << c;

  // Seamless: across the seams the blend steps no more than the scene itself does there (scaled by the
  // blend's exposure of the scene), while the plain cut steps far more.
  double blendStep = 0, sceneStep = 0, plainStep = 0;
  long long steps = 0;
  for (int y = 0; y + 1 < kHeight; y++)
    for (int x = 0; x + 1 < kWidth; x++)
      for (int direction = 0; direction < 2; direction++) {
        const int bx = x + (direction == 0), by = y + (direction == 1);
        const int a = static_cast<int>(seams.at(x, y, 0)), b = static_cast<int>(seams.at(bx, by, 0));
        if (a == b || a >= kLayers || b >= kLayers) continue;
        steps++;
        for (int c = 0; c < 3; c++) {
          const double ratio = blendSum[c] / (sceneSum[c] > 0 ? sceneSum[c] : 1);
          blendStep += std::fabs(pano.at(bx, by, c) - pano.at(x, y, c));
          sceneStep += ratio * std::fabs(scene.at(bx, by, c) - scene.at(x, y, c));
          plainStep += std::fabs(LayerColour(b, bx, by, c) - LayerColour(a, x, y, c));
        }
      }
  ASSERT_GT(steps, 500);
  blendStep /= 3.0 * steps;
  sceneStep /= 3.0 * steps;
  plainStep /= 3.0 * steps;
  printf("Mean step across the seams: blend %.2f, scene %.2f, plain cut %.2f (%lld pairs)\n", blendStep, sceneStep,
         plainStep, steps);
  EXPECT_LE(blendStep, sceneStep);
  EXPECT_GT(plainStep, 2 * sceneStep) << "the layers' exposures must differ for the test to mean anything";
}

// The tags place each TIFF layer where a position list places its PNG twin, whatever the layer's depth, tiling,
// planes, compression and resolution; the canvas size tags give the canvas as --canvas does. The panoramas are one.
TEST_F(LayermeldPanorama, PlaceAndCanvasTagsPlaceTheLayersAsTheListAndCanvasOptionDo) {
  struct Case {
    const char* what;
    int shiftX, shiftY;      // where the layers lie on the canvas beyond their cut
    uint32_t width, height;  // canvas size tags; 0: none, the canvas is the layers' union
  };
  const Case cases[] = {{"position tags", 0, 0, 0, 0}, {"position and canvas size tags", 23, 9, 340, 215}};
  for (int k = 0; k < kLayers; k++)
    WriteLayerPNG(layers[static_cast<size_t>(k)], Path("twin" + std::to_string(k) + ".png"));
  for (const Case& test : cases) {
    std::vector<std::string> tagged = {"-o", Path("tagged.tif")}, listed = {"-o", Path("listed.tif"), "--depth", "16"};
    std::string positions;
    for (int k = 0; k < kLayers; k++) {
      const CutLayer& layer = layers[static_cast<size_t>(k)];
      tagged.push_back(Path("placed" + std::to_string(k) + ".tif"));
      ASSERT_TRUE(WriteLayerTIFF(layer, kForms[k], tagged.back(), test.shiftX, test.shiftY, test.width, test.height));
      positions += std::to_string(layer.x + test.shiftX) + " " + std::to_string(layer.y + test.shiftY) + "\n";
    }
    WriteTextFile(Path("shifted.txt"), positions);
    listed.insert(listed.end(), {"--positions", Path("shifted.txt")});
    // The size tags give a canvas whose corner is the origin of the positions.
    if (test.width)
      listed.insert(listed.end(),
                    {"--canvas", std::to_string(test.width) + "x" + std::to_string(test.height), "--offset", "0,0"});
    for (int k = 0; k < kLayers; k++) listed.push_back(Path("twin" + std::to_string(k) + ".png"));
    ProgramResult fromTags = RunProgram(LAYERMELD_PATH, tagged);
    ASSERT_EQ(fromTags.status, 0) << test.what << "\n" << fromTags.err;
    ProgramResult fromList = RunProgram(LAYERMELD_PATH, listed);
    ASSERT_EQ(fromList.status, 0) << test.what << "\n" << fromList.err;
    const int width = test.width ? static_cast<int>(test.width) : kWidth,
              height = test.height ? static_cast<int>(test.height) : kHeight;
    const std::string canvas =
        "Canvas: " + std::to_string(width) + " x " + std::to_string(height) + " at 0, 0, 6 layers\n";
    EXPECT_NE(fromTags.out.find(canvas), std::string::npos) << test.what << "\n" << fromTags.out;
    EXPECT_EQ(NumbersAfter(fromTags.out, "Covered Average:"), NumbersAfter(fromList.out, "Covered Average:"))
        << test.what;
    const Planes a = ReadPlanes(Path("tagged.tif")), b = ReadPlanes(Path("listed.tif"));
    ASSERT_EQ(a.width, width) << test.what;
    ASSERT_EQ(a.height, height) << test.what;
    ASSERT_EQ(a.values.size(), b.values.size()) << test.what;
    float worst = 0;
    for (size_t i = 0; i < a.values.size(); i++) worst = std::max(worst, std::fabs(a.values[i] - b.values[i]));
    EXPECT_EQ(worst, 0) << test.what
                        << ": largest difference between the panoramas of the tagged and the listed layers";
    // The layers lie where the tags say: the canvas rows and columns before the shift are uncovered.
    long long opaque = 0;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        if (a.at(x, y, 3) != 0 && (x <= test.shiftX || y <= test.shiftY)) opaque++;
    EXPECT_EQ(opaque, 0) << test.what;
  }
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
  ProgramResult composite = RunProgram(
      PATCHMELD_PATH, {"--in", Path("layers.txt"), "--positions", Path("positions.txt"), "--labels", Path("seams.png"),
                       "--outX", Path("x.float"), "--outY", Path("y.float"), "--hFill", "--noPad"});
  ASSERT_EQ(composite.status, 0) << composite.err;
  std::vector<double> average = NumbersAfter(composite.out, "Average:");
  ASSERT_EQ(average.size(), 3u) << composite.out;
  char values[3][32];
  for (int c = 0; c < 3; c++) snprintf(values[c], sizeof values[c], "%.6f", average[c]);
  ProgramResult solve =
      RunProgram(RELUMINE_PATH, {"--inX", Path("x.float"), "--inY", Path("y.float"), "--out", Path("relumine.tif"),
                                 "--depth", "16", "--width", std::to_string(kWidth), "--height",
                                 std::to_string(kHeight), "--noPad", "--average", values[0], values[1], values[2]});
  ASSERT_EQ(solve.status, 0) << solve.err;
  const Planes twoSteps = ReadPlanes(Path("relumine.tif"));
  const double rms = RmsOfColours(pano, twoSteps);
  printf("layermeld against patchmeld + relumine on the saved seams: RMS %.4f\n", rms);
  // The same gradients and the same solver: only float rounding may differ (layermeld's x gradients made
  // 1% larger give 0.28, within the 0.5 a user would notice, so the bound is tighter).
  EXPECT_LT(rms, 0.05);
  // The covered mean layermeld prints is patchmeld's mean of the labelled pixels.
  std::vector<double> covered = NumbersAfter(first.out, "Covered Average:");
  ASSERT_EQ(covered.size(), 3u) << first.out;
  for (int c = 0; c < 3; c++) EXPECT_NEAR(covered[c], average[c], 1e-4);
}

// In core and out of core, the panorama's mean over the whole canvas is the covered mean it reports (float
// output, which keeps the values the fill takes below 0 and above 255), and the two are the same picture
// within the out-of-core solver's accuracy.
TEST_F(LayermeldPanorama, CanvasMeanIsTheCoveredMeanInCoreAndOutOfCore) {
  ProgramResult inCore = Blend({"-o", Path("in.tif"), "--depth", "float"});
  ASSERT_EQ(inCore.status, 0) << inCore.err;
  ProgramResult outOfCore = Blend({"-o", Path("out.tif"), "--depth", "float", "--inCoreRes", "64", "--temp", dir});
  ASSERT_EQ(outOfCore.status, 0) << outOfCore.err;
  EXPECT_NE(inCore.out.find("(in-core)"), std::string::npos) << inCore.out;
  EXPECT_NE(outOfCore.out.find("(out-of-core)"), std::string::npos) << outOfCore.out;
  const Planes a = ReadPlanes(Path("in.tif")), b = ReadPlanes(Path("out.tif"));
  ASSERT_EQ(a.width, kWidth);
  ASSERT_EQ(b.width, kWidth);
  for (const ProgramResult* run : {&inCore, &outOfCore}) {
    const std::vector<double> reported = NumbersAfter(run->out, "Covered Average:");
    ASSERT_EQ(reported.size(), 3u) << run->out;
    const Planes& pano = run == &inCore ? a : b;
    for (int c = 0; c < 3; c++) {
      double sum = 0;
      for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) sum += pano.at(x, y, c);
      EXPECT_NEAR(sum / (kWidth * kHeight), reported[c], 1e-3) << "channel " << c << "\n" << run->out;
    }
  }
  const double rms = RmsOfColours(a, b);
  printf("in-core against out-of-core: RMS %.4f\n", rms);
  EXPECT_LT(rms, 0.05);
}

}  // namespace
