// layermeld's output files: the TIFF depth, compression and BigTIFF options read back by libtiff, and the seam file
// of a blend of more than 255 layers, which holds 16-bit labels and loads again.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/layermeld_files.h"
#include "e2e/program_runner.h"
#include "e2e/stitcher_layer_set.h"
#include "patchmeld/raw_fixture.h"

namespace {

// A smooth scene with some texture, as 8-bit values.
Planes SyntheticScene(int width, int height) {
  Planes scene;
  scene.width = width;
  scene.height = height;
  scene.channels = 3;
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        scene.values.push_back(static_cast<float>(
            std::nearbyint(70 + 25 * c + 0.4 * x + 0.3 * y + 18 * std::sin(0.37 * x + c) * std::cos(0.23 * y))));
  return scene;
}

class LayermeldOutputs : public ScratchDirectoryTest {
 protected:
  // The layers of `set` as TIFF files placed by their tags, all in one form.
  std::vector<std::string> WriteLayers(const std::vector<CutLayer>& set, const LayerForm& form) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < set.size(); k++) {
      paths.push_back(Path("layer" + std::to_string(k) + ".tif"));
      EXPECT_TRUE(WriteLayerTIFF(set[k], form, paths.back())) << paths.back();
    }
    return paths;
  }
  ProgramResult Blend(std::vector<std::string> arguments, const std::vector<std::string>& layers) {
    arguments.insert(arguments.end(), layers.begin(), layers.end());
    return RunProgram(LAYERMELD_PATH, arguments);
  }
};

// Each choice of depth, compression and file form gives the TIFF file it names, which libtiff reads whole, holding
// the float panorama's picture to within the rounding of its depth, and alpha 0 or full as coverage says.
TEST_F(LayermeldOutputs, TIFFOptionsGiveReadableFilesOfTheirForm) {
  const std::vector<CutLayer> set = CutLayerSet(SyntheticScene(120, 80), 3, 2, 0.3, 4, 3);
  const std::vector<std::string> layers = WriteLayers(set, {16, 0, 8, COMPRESSION_LZW, false, 1});
  struct Case {
    const char* what;
    std::vector<std::string> options;
    uint16_t bits, sampleFormat, compression;
    bool bigTIFF;
  };
  const Case cases[] = {
      {"default: the layers' 16 bits, LZW", {}, 16, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false},
      {"8-bit, uncompressed", {"--depth", "8", "--compression", "none"}, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false},
      {"8-bit, deflate",
       {"--depth", "8", "--compression", "deflate"},
       8,
       SAMPLEFORMAT_UINT,
       COMPRESSION_ADOBE_DEFLATE,
       false},
      {"16-bit, deflate, BigTIFF",
       {"--depth", "16", "--compression", "deflate", "--bigtiff"},
       16,
       SAMPLEFORMAT_UINT,
       COMPRESSION_ADOBE_DEFLATE,
       true},
      {"float, LZW", {"--depth", "float", "--compression", "lzw"}, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW, false},
      {"float, BigTIFF", {"--depth", "float", "--bigtiff"}, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, true},
  };
  ProgramResult reference = Blend({"-o", Path("reference.tif"), "--depth", "float"}, layers);
  ASSERT_EQ(reference.status, 0) << reference.err;
  std::vector<double> truth;
  ASSERT_TRUE(ReadTIFFSamples(Path("reference.tif"), truth));
  ASSERT_EQ(truth.size(), 4u * 120 * 80);
  long long uncovered = 0;
  for (size_t i = 3; i < truth.size(); i += 4) uncovered += truth[i] == 0;
  EXPECT_GT(uncovered, 0) << "the ragged outer edges leave pixels uncovered, so the panorama has alpha";
  for (const Case& test : cases) {
    std::vector<std::string> arguments = {"-o", Path("pano.tif")};
    arguments.insert(arguments.end(), test.options.begin(), test.options.end());
    ProgramResult run = Blend(arguments, layers);
    ASSERT_EQ(run.status, 0) << test.what << "\n" << run.err;
    const TIFFFields fields = ReadTIFFFields(Path("pano.tif"));
    EXPECT_EQ(fields.width, 120u) << test.what;
    EXPECT_EQ(fields.height, 80u) << test.what;
    EXPECT_EQ(fields.bits, test.bits) << test.what;
    EXPECT_EQ(fields.sampleFormat, test.sampleFormat) << test.what;
    EXPECT_EQ(fields.compression, test.compression) << test.what;
    EXPECT_EQ(fields.bigTIFF, test.bigTIFF) << test.what;
    EXPECT_EQ(fields.samplesPerPixel, 4) << test.what;
    EXPECT_EQ(fields.extraSample, EXTRASAMPLE_UNASSALPHA) << test.what;
    std::vector<double> samples;
    ASSERT_TRUE(ReadTIFFSamples(Path("pano.tif"), samples)) << test.what;
    ASSERT_EQ(samples.size(), truth.size()) << test.what;
    // Integer samples hold the float values rounded to their step (1 level, or 1/257 of one), within 0..255.
    const double step = test.bits == 8 ? 1.0 : test.bits == 16 ? 1.0 / 257 : 0.0;
    double worst = 0;
    for (size_t i = 0; i < samples.size(); i++) {
      const double expected = std::min(255.0, std::max(0.0, truth[i]));
      worst = std::max(worst, std::fabs(samples[i] - expected));
    }
    EXPECT_LE(worst, step / 2 + 1e-4) << test.what;
  }
}

// 300 layers: the saved seams are a 16-bit grey PNG whose labels reach past 255, with 65535 where no layer covers,
// every label naming a layer that covers its pixel; loaded again they give the same panorama.
TEST_F(LayermeldOutputs, SeamsOfMoreThan255LayersAreSixteenBitAndLoadAgain) {
  constexpr int kColumns = 20, kRows = 15, kWidth = 200, kHeight = 150;
  const std::vector<CutLayer> set = CutLayerSet(SyntheticScene(kWidth, kHeight), kColumns, kRows, 0.4, 1, 5);
  ASSERT_EQ(set.size(), static_cast<size_t>(kColumns * kRows));
  const std::vector<std::string> layers = WriteLayers(set, {8, 0, 4, COMPRESSION_NONE, false, 1});
  ProgramResult saved = Blend({"-o", Path("pano.tif"), "--save-seams", Path("seams.png")}, layers);
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.err, "");
  const PNGHeader header = ReadPNGHeader(Path("seams.png"));
  EXPECT_EQ(header.bitDepth, 16);
  EXPECT_EQ(header.colourType, 0) << "grey";
  int width = 0, height = 0;
  const std::vector<int> labels = ReadLabels(Path("seams.png"), width, height);
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  ASSERT_EQ(labels.size(), static_cast<size_t>(kWidth) * kHeight);
  long long wrong = 0, uncovered = 0;
  int highest = -1;
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
      const int label = labels[static_cast<size_t>(y) * kWidth + x];
      bool covered = false;
      for (const CutLayer& layer : set) covered = covered || layer.Covers(x, y);
      uncovered += !covered;
      if (!covered) {
        wrong += label != 65535;
      } else if (label < 0 || label >= static_cast<int>(set.size()) || !set[static_cast<size_t>(label)].Covers(x, y)) {
        wrong++;
      } else {
        highest = std::max(highest, label);
      }
    }
  EXPECT_GT(uncovered, 0) << "the outer layers' clear edges leave the canvas border uncovered";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(highest, kColumns * kRows - 1) << "the last layer keeps pixels of its own";

  ProgramResult loaded = Blend({"-o", Path("again.tif"), "--load-seams", Path("seams.png")}, layers);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.err, "") << "every loaded label names a covering layer";
  std::vector<double> first, again;
  ASSERT_TRUE(ReadTIFFSamples(Path("pano.tif"), first));
  ASSERT_TRUE(ReadTIFFSamples(Path("again.tif"), again));
  EXPECT_EQ(first, again);
}

}  // namespace
