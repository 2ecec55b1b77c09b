// layermeld --wrap on a 360-degree layer set: re-exposed layers round a periodic scene, one straddling the wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "image/image_factory.h"
#include "patchmeld/raw_fixture.h"

namespace {

constexpr int kWidth = 480, kHeight = 160, kLayers = 4;

// An image as planes of floats: element (c * height + y) * width + x.
struct Planes {
  int width = 0, height = 0;
  std::vector<float> values;
  float at(int x, int y, int c) const {
    return values[(static_cast<size_t>(c) * height + y) * width + static_cast<size_t>(x)];
  }
};

Planes ReadPlanes(const std::string& path, int channels = 3) {
  Planes image;
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), image.width, image.height, alpha);
  EXPECT_TRUE(reader) << path;
  if (!reader) return image;
  image.values.resize(static_cast<size_t>(channels) * image.width * image.height);
  for (int y = 0; y < image.height; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int c = 0; c < channels; c++)
      for (int x = 0; x < image.width; x++)
        image.values[(static_cast<size_t>(c) * image.height + y) * image.width + x] = row[c * image.width + x];
    reader->advance();
  }
  return image;
}

// The mean absolute difference between columns a and b of an image, over its rows and channels.
double ColumnStep(const Planes& image, int a, int b) {
  double sum = 0;
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < image.height; y++) sum += std::fabs(image.at(a, y, c) - image.at(b, y, c));
  return sum / (3.0 * image.height);
}

// The scene: smooth colours that run on round the full circle, bright where the ends meet and
// dark where the layers overlap away from them (so that a blend that does not close the circle
// keeps the layers' exposure differences there). The layers: boxes of 160 columns every 120,
// each showing the scene times its own gain; the last one runs 40 columns past the right edge and
// shows the scene's first columns there, as a stitcher writes the shot that straddles the wrap.
class LayermeldWrap : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    scene.width = kWidth;
    scene.height = kHeight;
    scene.values.resize(static_cast<size_t>(3) * kWidth * kHeight);
    const double pi = std::acos(-1.0);
    for (int c = 0; c < 3; c++)
      for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
          const double turn = 2 * pi * x / kWidth;
          const double envelope = 0.15 + 0.85 * std::pow(0.5 + 0.5 * std::cos(turn), 4);
          const double colour = 120 + 50 * std::sin(3 * turn + 0.05 * y + c) + 30 * std::cos(5 * turn - 0.03 * y);
          scene.values[(static_cast<size_t>(c) * kHeight + y) * kWidth + x] = static_cast<float>(envelope * colour);
        }
    std::string positions;
    for (int k = 0; k < kLayers; k++) {
      const int left = 120 * k;
      const double gain = gains[k];
      layerPaths.push_back(Path("layer" + std::to_string(k) + ".float"));
      WriteRawImage<float>(layerPaths.back(), 160, kHeight, [&](int x, int y, int c) {
        return static_cast<float>(gain * scene.at((left + x) % kWidth, y, c));
      });
      positions += std::to_string(left) + " 0\n";
    }
    WriteTextFile(Path("positions.txt"), positions);
  }

  ProgramResult Blend(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--positions", Path("positions.txt"), "--canvas", "480x160"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.insert(all.end(), layerPaths.begin(), layerPaths.end());
    return RunProgram(LAYERMELD_PATH, all);
  }

  // An image's own steps beside the wrap: the largest mean absolute difference between
  // neighbouring columns among the ten pairs on either side of it.
  double StepsBeside(const Planes& image) const {
    double largest = 0;
    for (int x = 0; x < 10; x++)
      largest = std::max({largest, ColumnStep(image, x, x + 1), ColumnStep(image, kWidth - 2 - x, kWidth - 1 - x)});
    return largest;
  }

  const double gains[kLayers] = {0.8, 1.0, 1.15, 1.35};
  Planes scene;
  std::vector<std::string> layerPaths;
};

TEST_F(LayermeldWrap, NoStepWhereTheEndsMeet) {
  struct Result {
    double wrapStep, ownStep;
  };
  auto blend = [&](bool wrap, const char* name) {
    std::vector<std::string> arguments = {"-o", Path(name)};
    if (wrap) arguments.push_back("--wrap");
    ProgramResult run = Blend(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    Planes result = ReadPlanes(Path(name));
    return Result{ColumnStep(result, kWidth - 1, 0), StepsBeside(result)};
  };
  const Result wrapped = blend(true, "wrapped.float"), flat = blend(false, "flat.float");
  // The exposure step at the wrap: the straddling layer's gain against the first layer's, on the
  // scene's mean brightness at the two ends.
  double endMean = 0;
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < kHeight; y++) endMean += 0.5 * (scene.at(0, y, c) + scene.at(kWidth - 1, y, c));
  endMean /= 3.0 * kHeight;
  const double exposureStep = (gains[kLayers - 1] - gains[0]) * endMean;
  printf("Step between the last and the first column: %.2f with --wrap, %.2f without (the exposure step %.2f); "
         "the largest steps between neighbouring columns beside it %.2f and %.2f, the scene's %.2f\n",
         wrapped.wrapStep, flat.wrapStep, exposureStep, wrapped.ownStep, flat.ownStep, StepsBeside(scene));
  EXPECT_LE(wrapped.wrapStep, wrapped.ownStep);
  EXPECT_GT(flat.wrapStep, 0.5 * exposureStep);
}

// The seam between the straddling layer and the first runs through the middle of their overlap,
// columns 0 to 39; the saved seams reload to the same panorama, and every thread count gives the
// same bits.
TEST_F(LayermeldWrap, SeamsWrapAndReloadAndThreadsAgree) {
  ProgramResult first =
      Blend({"-o", Path("first.float"), "--wrap", "--save-seams", Path("seams.png"), "--threads", "1"});
  ASSERT_EQ(first.status, 0) << first.err;
  Planes seams = ReadPlanes(Path("seams.png"));
  for (int y = 20; y < kHeight - 20; y++) {
    EXPECT_EQ(seams.at(5, y, 0), 3) << y;
    EXPECT_EQ(seams.at(35, y, 0), 0) << y;
    EXPECT_EQ(seams.at(kWidth - 5, y, 0), 3) << y;
  }
  ProgramResult reloaded = Blend({"-o", Path("reloaded.float"), "--wrap", "--load-seams", Path("seams.png")});
  ASSERT_EQ(reloaded.status, 0) << reloaded.err;
  EXPECT_EQ(ReadFileBytes(Path("reloaded.float")), ReadFileBytes(Path("first.float")));
  for (const char* threads : {"2", "3"}) {
    ProgramResult run = Blend({"-o", Path("threads.float"), "--wrap", "--threads", threads});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(Path("threads.float")), ReadFileBytes(Path("first.float"))) << threads << " threads";
  }
  // Out-of-core, the wrapped blend is the in-core one to float rounding.
  ProgramResult outOfCore = Blend({"-o", Path("ooc.float"), "--wrap", "--inCoreRes", "128"});
  ASSERT_EQ(outOfCore.status, 0) << outOfCore.err;
  Planes inCore = ReadPlanes(Path("first.float")), stored = ReadPlanes(Path("ooc.float"));
  double sum = 0;
  for (size_t i = 0; i < inCore.values.size(); i++) sum += std::pow(inCore.values[i] - stored.values[i], 2);
  EXPECT_LT(std::sqrt(sum / static_cast<double>(inCore.values.size())), 0.02);
}

}  // namespace
