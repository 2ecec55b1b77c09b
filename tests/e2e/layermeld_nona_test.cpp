// Layers remapped by Hugin's nona from small projects the test writes blend seamlessly; skipped without nona.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

class LayermeldNona : public ScratchDirectoryTest {
 protected:
  // Writes the project `name`.pto and runs nona on it in the scratch directory, its output named `output`. One
  // thread: on pictures this small nona's thread pool costs more time than the remapping.
  void RunNona(const std::string& nona, const std::string& name, const std::string& project,
               const std::string& output) {
    WriteTextFile(Path(name + ".pto"), project);
    const std::string command = "cd " + QuoteForShell(dir) + " && OMP_NUM_THREADS=1 " + nona + " -o " + output + " " +
                                name + ".pto >nona.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << name << "\n" << ReadFileBytes(Path("nona.log"));
  }
};

// Two rectilinear shots 30 degrees apart, the right one half a stop brighter, remapped onto a 250 x 150 canvas in
// nona's two multi-file forms: PNG_m writes canvas-sized layers, transparent off the shot; TIFF_m with r:CROP
// writes each layer cropped to its shot, its place in the position tags and the canvas in the full-size tags, as
// stitchers hand layers to blenders. Both blend without a word on standard error, transparent exactly where no shot
// is, each seam label naming a layer that covers its pixel, and without the exposure step across the seam.
TEST_F(LayermeldNona, RemappedLayersBlend) {
  const std::string nona = FindNona();
  if (nona.empty()) GTEST_SKIP() << "needs Hugin's nona (Debian hugin-tools)";
  // The two shots, taken by nona from the photo seen as a 90-degree view: 50 degrees wide, 30 degrees apart.
  const std::string photo = std::string(PHOTO_DIR) + "/coffee.png";
  struct Shot {
    const char* name;
    const char* yaw;  // of the photo seen from the shot
  };
  for (const Shot& shot : {Shot{"left", "15"}, Shot{"right", "-15"}})
    ASSERT_NO_FATAL_FAILURE(
        RunNona(nona, shot.name,
                std::string("p f0 w150 h150 v50 n\"PNG\" E0 R0\nm g1 i0\ni w600 h400 f0 v90 r0 p0 y") + shot.yaw +
                    " Eev0 n\"" + photo + "\"\n",
                std::string(shot.name) + ".png"));
  struct Remap {
    const char* form;    // nona's output form
    const char* prefix;  // of the layers' names
    const char* extension;
    const char* exposure;  // of the right shot, in stops
  };
  const Remap remaps[] = {
      {"PNG_m", "full", "png", "0.5"}, {"TIFF_m c:LZW r:CROP", "crop", "tif", "0.5"}, {"PNG_m", "even", "png", "0"}};
  for (const Remap& remap : remaps)
    ASSERT_NO_FATAL_FAILURE(RunNona(nona, remap.prefix,
                                    std::string("p f0 w250 h150 v80 n\"") + remap.form + "\" E0 R0\n" +
                                        "m g1 i0\n"
                                        "i w150 h150 f0 v50 r0 p0 y-15 Eev0 n\"left.png\"\n"
                                        "i w150 h150 f0 v50 r0 p0 y15 Eev" +
                                        remap.exposure + " n\"right.png\"\n",
                                    remap.prefix));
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

  // The shots on the whole canvas, as remapped (the right one brighter) and at one exposure.
  const Planes shots[2] = {ReadPlanes(Path("full0000.png")), ReadPlanes(Path("full0001.png"))};
  const Planes even[2] = {ReadPlanes(Path("even0000.png")), ReadPlanes(Path("even0001.png"))};
  for (const Planes* layer : {&shots[0], &shots[1], &even[0], &even[1]}) {
    ASSERT_EQ(layer->channels, 4);
    ASSERT_EQ(layer->width, 250);
    ASSERT_EQ(layer->height, 150);
  }
  for (const Remap& remap : remaps) {
    if (remap.exposure == std::string("0")) continue;
    const std::string first = std::string(remap.prefix) + "0000." + remap.extension;
    const std::string second = std::string(remap.prefix) + "0001." + remap.extension;
    ProgramResult blend =
        RunProgram(LAYERMELD_PATH, {"-o", "pano.tif", "--save-seams", "seams.png", first, second}, dir);
    ASSERT_EQ(blend.status, 0) << remap.form << "\n" << blend.err;
    EXPECT_EQ(blend.err, "") << remap.form;
    EXPECT_NE(blend.out.find("Canvas: 250 x 150 at 0, 0, 2 layers\n"), std::string::npos) << remap.form << "\n"
                                                                                          << blend.out;
    const Planes pano = ReadPlanes(Path("pano.tif"));
    int seamWidth = 0, seamHeight = 0;
    const std::vector<int> labels = ReadLabels(Path("seams.png"), seamWidth, seamHeight);
    ASSERT_EQ(pano.channels, 4) << remap.form;
    ASSERT_EQ(pano.width, 250) << remap.form;
    ASSERT_EQ(pano.height, 150) << remap.form;
    ASSERT_EQ(labels.size(), 250u * 150) << remap.form;
    auto label = [&](int x, int y) { return labels[static_cast<size_t>(y) * 250 + static_cast<size_t>(x)]; };
    long long wrongAlpha = 0, wrongLabels = 0, uncovered = 0, labelled[2] = {0, 0};
    for (int y = 0; y < 150; y++)
      for (int x = 0; x < 250; x++) {
        const bool covers[2] = {shots[0].at(x, y, 3) > 0, shots[1].at(x, y, 3) > 0};
        const bool covered = covers[0] || covers[1];
        uncovered += !covered;
        wrongAlpha += pano.at(x, y, 3) != (covered ? 255.0f : 0.0f);
        const int k = label(x, y);
        if (!covered) {
          wrongLabels += k != 255;
        } else if (k < 0 || k > 1 || !covers[k]) {
          wrongLabels++;
        } else {
          labelled[k]++;
        }
      }
    EXPECT_GT(uncovered, 0) << remap.form << ": the remapped shots leave corners of the canvas uncovered";
    EXPECT_EQ(wrongAlpha, 0) << remap.form;
    EXPECT_EQ(wrongLabels, 0) << remap.form;
    // The shots are alike in size and the seam runs through the middle of their overlap: each keeps over 40%.
    const long long covered = 250LL * 150 - uncovered;
    EXPECT_GT(labelled[0], covered * 2 / 5) << remap.form;
    EXPECT_GT(labelled[1], covered * 2 / 5) << remap.form;

    // Across the seam the blend steps no more than the shots at one exposure do there, while the plain cut of the
    // remapped shots steps far more.
    double blendStep = 0, evenStep = 0, plainStep = 0;
    long long steps = 0;
    for (int y = 0; y + 1 < 150; y++)
      for (int x = 0; x + 1 < 250; x++)
        for (int direction = 0; direction < 2; direction++) {
          const int bx = x + (direction == 0), by = y + (direction == 1);
          const int a = label(x, y), b = label(bx, by);
          if (a == b || a > 1 || b > 1) continue;
          steps++;
          for (int c = 0; c < 3; c++) {
            blendStep += std::fabs(pano.at(bx, by, c) - pano.at(x, y, c));
            evenStep += std::fabs(even[b].at(bx, by, c) - even[a].at(x, y, c));
            plainStep += std::fabs(shots[b].at(bx, by, c) - shots[a].at(x, y, c));
          }
        }
    ASSERT_GT(steps, 100) << remap.form;
    printf("%s: mean step across the seam: blend %.2f, one exposure %.2f, plain cut %.2f (%lld pairs)\n", remap.form,
           blendStep / (3.0 * steps), evenStep / (3.0 * steps), plainStep / (3.0 * steps), steps);
    EXPECT_LE(blendStep, evenStep) << remap.form;
    EXPECT_GT(plainStep, 2 * evenStep) << remap.form << ": half a stop must show in the plain cut";
  }
}

}  // namespace
