// Layers remapped by Hugin's nona from a small project blend without error; skipped when nona is not installed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// nona's multi-file PNG output: one canvas-sized RGBA layer per shot, transparent off the shot.
// (Its TIFF_m output, cropped with position tags, is the stitchers' usual form.)
TEST_F(LayermeldNona, RemappedLayersBlend) {
  const std::string nona = FindNona();
  if (nona.empty()) GTEST_SKIP() << "needs Hugin's nona (Debian hugin-tools)";
  const std::string photo = std::string(PHOTO_DIR) + "/coffee.png";
  WriteCrop(photo, Path("left.png"), 0, 50, 300, 300);
  WriteCrop(photo, Path("right.png"), 250, 50, 300, 300);
  // Two rectilinear shots 30 degrees apart on a 500 x 300 rectilinear canvas.
  WriteTextFile(Path("job.pto"),
                "p f0 w500 h300 v80 n\"PNG_m\" E0 R0\n"
                "m g1 i0\n"
                "i w300 h300 f0 v50 r0 p0 y-15 Eev0 n\"left.png\"\n"
                "i w300 h300 f0 v50 r0 p0 y15 Eev0 n\"right.png\"\n");
  const std::string remap = "cd " + QuoteForShell(dir) + " && " + nona + " -m PNG_m -o layer job.pto >nona.log 2>&1";
  ASSERT_EQ(std::system(remap.c_str()), 0) << ReadFileBytes(Path("nona.log"));

  ProgramResult blend = RunProgram(LAYERMELD_PATH, {"-o", "pano.png", "layer0000.png", "layer0001.png"}, dir);
  ASSERT_EQ(blend.status, 0) << blend.err;
  EXPECT_EQ(blend.err, "");
  EXPECT_NE(blend.out.find("Canvas: 500 x 300 at 0, 0, 2 layers\n"), std::string::npos) << blend.out;

  // The panorama is transparent exactly where neither remapped shot is.
  int width = 0, height = 0;
  std::vector<float> first = AlphaOf(Path("layer0000.png"), width, height);
  std::vector<float> second = AlphaOf(Path("layer0001.png"), width, height);
  std::vector<float> pano = AlphaOf(Path("pano.png"), width, height);
  ASSERT_EQ(width, 500);
  ASSERT_EQ(height, 300);
  ASSERT_EQ(first.size(), pano.size());
  ASSERT_EQ(second.size(), pano.size());
  long long wrong = 0, uncovered = 0;
  for (size_t i = 0; i < pano.size(); i++) {
    const bool covered = first[i] > 0 || second[i] > 0;
    uncovered += !covered;
    wrong += pano[i] != (covered ? 255.0f : 0.0f);
  }
  EXPECT_GT(uncovered, 0) << "the remapped shots leave corners of the canvas uncovered";
  EXPECT_EQ(wrong, 0);
}

}  // namespace
