// layermeld on a stitcher-style layer set cut from one photo: six overlapping RGBA layers, each re-exposed and
// tinted, with ragged alpha edges and noise under the transparent pixels, blended in one command.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "image/image_factory.h"
#include "patchmeld/raw_fixture.h"

namespace {

constexpr int kLayers = 6;

// An image as planes of floats: element (c * height + y) * width + x, with alpha as channel 3.
struct Planes {
  int width = 0, height = 0, channels = 0;
  std::vector<float> values;
  float at(int x, int y, int c) const {
    return values[(static_cast<size_t>(c) * height + y) * width + static_cast<size_t>(x)];
  }
};

Planes ReadPlanes(const std::string& path) {
  Planes image;
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), image.width, image.height, alpha);
  EXPECT_TRUE(reader) << path;
  if (!reader) return image;
  image.channels = alpha ? 4 : 3;
  image.values.resize(static_cast<size_t>(image.channels) * image.width * image.height);
  for (int y = 0; y < image.height; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int c = 0; c < image.channels; c++)
      for (int x = 0; x < image.width; x++)
        image.values[(static_cast<size_t>(c) * image.height + y) * image.width + x] = row[c * image.width + x];
    reader->advance();
  }
  return image;
}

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

// The layer set, made once: the layers as read back, their places, and the truth of coverage.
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
      layerPaths.push_back(Path("layer" + std::to_string(k) + ".png"));
      layers.push_back(ReadPlanes(layerPaths.back()));
      ASSERT_EQ(layers.back().channels, 4);
      int x = 0, y = 0;
      ASSERT_TRUE(positions >> x >> y);
      placeX.push_back(x);
      placeY.push_back(y);
    }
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

  ProgramResult Blend(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--positions", Path("positions.txt")};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.insert(all.end(), layerPaths.begin(), layerPaths.end());
    return RunProgram(LAYERMELD_PATH, all);
  }

  Planes scene;
  std::vector<std::string> layerPaths;
  std::vector<Planes> layers;
  std::vector<int> placeX, placeY;
};

TEST_F(LayermeldPanorama, BlendIsSeamlessKeepsColourAndMarksUncoveredPixels) {
  ProgramResult run = Blend({"-o", Path("pano.png"), "--save-seams", Path("seams.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Planes pano = ReadPlanes(Path("pano.png"));
  const Planes seams = ReadPlanes(Path("seams.png"));
  ASSERT_EQ(pano.channels, 4) << "some pixels are uncovered, so the PNG has alpha";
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

// The saved seams, loaded again, give the same panorama; patchmeld and relumine on the same seams agree.
TEST_F(LayermeldPanorama, SavedSeamsReproduceTheBlendAndAgreeWithPatchmeldAndRelumine) {
  ProgramResult first = Blend({"-o", Path("pano.png"), "--save-seams", Path("seams.png")});
  ASSERT_EQ(first.status, 0) << first.err;
  ProgramResult again = Blend({"-o", Path("again.png"), "--load-seams", Path("seams.png")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  const Planes pano = ReadPlanes(Path("pano.png"));
  const Planes reloaded = ReadPlanes(Path("again.png"));
  EXPECT_EQ(pano.values, reloaded.values);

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
                                                   Path("relumine.png"), "--width", "600", "--height", "400", "--noPad",
                                                   "--average", values[0], values[1], values[2]});
  ASSERT_EQ(solve.status, 0) << solve.err;
  const Planes twoSteps = ReadPlanes(Path("relumine.png"));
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
  ProgramResult inCore = Blend({"-o", Path("in.png")});
  ASSERT_EQ(inCore.status, 0) << inCore.err;
  ProgramResult outOfCore = Blend({"-o", Path("out.png"), "--inCoreRes", "128", "--temp", dir});
  ASSERT_EQ(outOfCore.status, 0) << outOfCore.err;
  EXPECT_NE(outOfCore.out.find("(out-of-core)"), std::string::npos) << outOfCore.out;
  const double rms = RmsOfColours(ReadPlanes(Path("in.png")), ReadPlanes(Path("out.png")));
  printf("in-core against out-of-core: RMS %.4f\n", rms);
  EXPECT_LT(rms, 0.1);
}

}  // namespace
