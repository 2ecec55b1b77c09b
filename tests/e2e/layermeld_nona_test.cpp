// Layers remapped by Hugin's nona from a small project blend without error; skipped when nona is not installed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/layermeld_files.h"
#include "e2e/program_runner.h"
#include "image/image_factory.h"
#include "patchmeld/raw_fixture.h"

namespace {

std::string FindNona() {
  return std::system("command -v nona >/dev/null 2>&1") == 0 ? std::string("nona") : std::string();
}

// Columns [left, left + width) and rows [top, top + height) of `source` written as an RGB PNG.
void WriteCrop(const std::string& source, const std::string& path, int left, int top, int width, int height) {
  int sourceWidth = 0, sourceHeight = 0;
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(source.c_str(), sourceWidth, sourceHeight, alpha);
  ASSERT_TRUE(reader);
  testing::internal::CaptureStdout();
  {
    std::unique_ptr<StreamingGrid> writer = OpenOutputImage(100, path.c_str(), width, height);
    ASSERT_TRUE(writer);
    for (int y = 0; y < top + height; y++) {
      if (y >= top) {
        const float* in = static_cast<const float*>((*reader)[y]);
        float* out = static_cast<float*>((*writer)[y - top]);
        for (int c = 0; c < 3; c++)
          for (int x = 0; x < width; x++) out[c * width + x] = in[c * sourceWidth + left + x];
        writer->advance();
      }
      reader->advance();
    }
  }
  testing::internal::GetCapturedStdout();
}

// Alpha plane of an RGBA file, row by row.
std::vector<float> AlphaOf(const std::string& path, int& width, int& height) {
  bool alpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), width, height, alpha);
  std::vector<float> values;
  if (!reader || !alpha) return values;
  for (int y = 0; y < height; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    values.insert(values.end(), row + 3 * width, row + 4 * width);
    reader->advance();
  }
  return values;
}

class LayermeldNona : public ScratchDirectoryTest {};

// Two rectilinear shots 30 degrees apart remapped onto a 250 x 150 canvas in nona's two multi-file forms: PNG_m
// writes canvas-sized layers, transparent off the shot; TIFF_m with r:CROP writes each layer cropped to its shot,
// its place in the position tags and the canvas in the full-size tags, as stitchers hand layers to blenders. Both
// blend without a word on standard error, transparent exactly where no shot is, each seam label naming a layer
// that covers its pixel.
TEST_F(LayermeldNona, RemappedLayersBlend) {
  const std::string nona = FindNona();
  if (nona.empty()) GTEST_SKIP() << "needs Hugin's nona (Debian hugin-tools)";
  const std::string photo = std::string(PHOTO_DIR) + "/coffee.png";
  // Two 150 x 150 shots of 50 degrees, 30 degrees apart: about 90 pixels apart in the photo.
  WriteCrop(photo, Path("left.png"), 100, 100, 150, 150);
  WriteCrop(photo, Path("right.png"), 190, 100, 150, 150);
  struct Form {
    const char* name;    // nona's output form
    const char* prefix;  // of the layers' names
    const char* extension;
  };
  const Form forms[] = {{"PNG_m", "full", "png"}, {"TIFF_m c:LZW r:CROP", "crop", "tif"}};
  for (const Form& form : forms) {
    WriteTextFile(Path(std::string(form.prefix) + ".pto"), std::string("p f0 w250 h150 v80 n\"") + form.name +
                                                               "\" E0 R0\n"
                                                               "m g1 i0\n"
                                                               "i w150 h150 f0 v50 r0 p0 y-15 Eev0 n\"left.png\"\n"
                                                               "i w150 h150 f0 v50 r0 p0 y15 Eev0 n\"right.png\"\n");
    const std::string remap =
        "cd " + QuoteForShell(dir) + " && " + nona + " -o " + form.prefix + " " + form.prefix + ".pto >nona.log 2>&1";
    ASSERT_EQ(std::system(remap.c_str()), 0) << form.name << "\n" << ReadFileBytes(Path("nona.log"));
  }
  // The cropped layers really are cropped, placed by their tags on the canvas their size tags give.
  for (const char* name : {"crop0000.tif", "crop0001.tif"}) {
    const TIFFFields fields = ReadTIFFFields(Path(name));
    EXPECT_LT(fields.width, 250u) << name;
    const ImagePlacement placement = ReadImagePlacement(Path(name).c_str());
    EXPECT_TRUE(placement.hasPosition) << name;
    EXPECT_TRUE(placement.hasCanvasSize) << name;
    EXPECT_EQ(placement.canvasWidth, 250) << name;
    EXPECT_EQ(placement.canvasHeight, 150) << name;
  }
  ASSERT_GT(ReadImagePlacement(Path("crop0001.tif").c_str()).x, 0) << "the right shot lies right of the left one";

  // Where each shot lies on the canvas, from the canvas-sized layers.
  int width = 0, height = 0;
  const std::vector<float> shots[2] = {AlphaOf(Path("full0000.png"), width, height),
                                       AlphaOf(Path("full0001.png"), width, height)};
  ASSERT_EQ(width, 250);
  ASSERT_EQ(height, 150);
  for (const Form& form : forms) {
    const std::string first = std::string(form.prefix) + "0000." + form.extension;
    const std::string second = std::string(form.prefix) + "0001." + form.extension;
    ProgramResult blend =
        RunProgram(LAYERMELD_PATH, {"-o", "pano.tif", "--save-seams", "seams.png", first, second}, dir);
    ASSERT_EQ(blend.status, 0) << form.name << "\n" << blend.err;
    EXPECT_EQ(blend.err, "") << form.name;
    EXPECT_NE(blend.out.find("Canvas: 250 x 150 at 0, 0, 2 layers\n"), std::string::npos) << form.name << "\n"
                                                                                          << blend.out;
    int panoWidth = 0, panoHeight = 0, seamWidth = 0, seamHeight = 0;
    const std::vector<float> pano = AlphaOf(Path("pano.tif"), panoWidth, panoHeight);
    const std::vector<int> labels = ReadLabels(Path("seams.png"), seamWidth, seamHeight);
    ASSERT_EQ(pano.size(), shots[0].size()) << form.name;
    ASSERT_EQ(labels.size(), shots[0].size()) << form.name;
    long long wrongAlpha = 0, wrongLabels = 0, uncovered = 0, labelled[2] = {0, 0};
    for (size_t i = 0; i < pano.size(); i++) {
      const bool covered = shots[0][i] > 0 || shots[1][i] > 0;
      uncovered += !covered;
      wrongAlpha += pano[i] != (covered ? 255.0f : 0.0f);
      const int label = labels[i];
      if (!covered) {
        wrongLabels += label != 255;
      } else if (label < 0 || label > 1 || !(shots[label][i] > 0)) {
        wrongLabels++;
      } else {
        labelled[label]++;
      }
    }
    EXPECT_GT(uncovered, 0) << form.name << ": the remapped shots leave corners of the canvas uncovered";
    EXPECT_EQ(wrongAlpha, 0) << form.name;
    EXPECT_EQ(wrongLabels, 0) << form.name;
    // The shots are alike in size and the seam runs through the middle of their overlap: each keeps over 40%.
    const long long covered = static_cast<long long>(pano.size()) - uncovered;
    EXPECT_GT(labelled[0], covered * 2 / 5) << form.name;
    EXPECT_GT(labelled[1], covered * 2 / 5) << form.name;
  }
}

}  // namespace
