// patchmeld on the files stitchers and paint programs make: TIFF inputs, position tags, 16-bit and palette labels, alpha.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "image/image_test_support.h"
#include "patchmeld/raw_fixture.h"

namespace {

using image_test::Quoted;
using image_test::RunQuietly;

class PatchmeldFormats : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    convert = image_test::ImageMagick();
    if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
    photo = std::string(PHOTO_DIR) + "/chelsea.png";
  }

  // Runs convert with `arguments` (quoted by the caller where needed) in the scratch directory.
  void Convert(const std::string& arguments) {
    ASSERT_TRUE(RunQuietly("cd " + Quoted(dir) + " && " + Quoted(convert) + " " + arguments)) << arguments;
  }

  // The two gradient files of a run, as bytes; empty after a failed run.
  std::string Gradients(const std::string& images, const std::string& labels, std::vector<std::string> extra = {}) {
    WriteTextFile(Path("list.txt"), images);
    std::vector<std::string> arguments = {"--in", "list.txt", "--labels", labels, "--outX", "x.float", "--outY", "y.float"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ProgramResult run = RunProgram(PATCHMELD_PATH, arguments, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // Warnings of the label image's coverage may come; nothing else.
    for (size_t start = 0; start < run.err.size(); start = run.err.find('\n', start) + 1)
      EXPECT_EQ(run.err.compare(start, 9, "Warning: "), 0) << run.err;
    if (run.status != 0) return std::string();
    return ReadFileBytes(Path("x.float")) + ReadFileBytes(Path("y.float"));
  }

  std::string convert;
  std::string photo;
};

// A photo as TIFF (8-bit LZW, 16-bit deflate in tiles, float, RGBA with opaque alpha) gives the
// gradients of the same pixels as PNG; float differs only by the rounding of v / 255 x 255.
TEST_F(PatchmeldFormats, TIFFInputsGiveTheGradientsOfTheSamePixels) {
  Convert(Quoted(photo) + " -depth 8 photo.png");
  Convert("-size 451x300 xc:black -depth 8 labels.png");
  const std::string reference = Gradients("photo.png\n", "labels.png");
  ASSERT_FALSE(reference.empty());
  for (const char* variant : {"-depth 8 -compress lzw photo.tif", "-depth 16 -compress zip -define tiff:tile-geometry=64x64 photo.tif",
                              "-depth 8 -alpha opaque -compress lzw photo.tif", "-depth 16 -interlace plane photo.TIFF"}) {
    SCOPED_TRACE(variant);
    Convert("photo.png " + std::string(variant));
    std::string name = std::string(variant).find("TIFF") != std::string::npos ? "photo.TIFF" : "photo.tif";
    EXPECT_EQ(Gradients(name + "\n", "labels.png"), reference);
  }
  Convert("photo.png -define quantum:format=floating-point -depth 32 -compress zip photo.tif");
  Gradients("photo.png\n", "labels.png");
  std::vector<double> fromPNG = ReadGradientFile<float>(Path("x.float"), 451, 301);
  Gradients("photo.tif\n", "labels.png");
  std::vector<double> fromFloat = ReadGradientFile<float>(Path("x.float"), 451, 301);
  ASSERT_EQ(fromFloat.size(), fromPNG.size());
  for (size_t i = 0; i < fromPNG.size(); i++) ASSERT_NEAR(fromFloat[i], fromPNG[i], 1e-4) << i;
}

// A cropped shot whose position tags say +150+60 lands where a position list would put it.
TEST_F(PatchmeldFormats, PositionTagsOfACroppedTIFFPlaceIt) {
  Convert(Quoted(photo) + " -crop 120x90+150+60 +repage -depth 8 crop.png");
  Convert("crop.png -density 72 -units PixelsPerInch -page +150+60 -compress lzw crop.tif");
  Convert("-size 451x300 xc:black -depth 8 labels.png");
  WriteTextFile(Path("positions.txt"), "150 60\n");
  const std::string listed = Gradients("crop.png\n", "labels.png", {"--positions", "positions.txt"});
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(Gradients("crop.tif\n", "labels.png"), listed);
  // A position list, when given, wins over the tags.
  WriteTextFile(Path("origin.txt"), "0 0\n");
  EXPECT_NE(Gradients("crop.tif\n", "labels.png", {"--positions", "origin.txt"}), listed);
  EXPECT_EQ(Gradients("crop.tif\n", "labels.png", {"--positions", "origin.txt"}),
            Gradients("crop.png\n", "labels.png"));
}

// Labels in three bands, as raw int numbers 0, 1, 2: the reference every other label image must match.
int Band(int x) { return x < 150 ? 0 : x < 300 ? 1 : 2; }

// A 16-bit grey label PNG reads its values above 255 (0, 256, 512 with --lScale 256), and a
// paint program's palette image its palette indices (whatever colours the palette holds).
TEST_F(PatchmeldFormats, SixteenBitAndPaletteLabelImagesGiveTheirNumbers) {
  Convert(Quoted(photo) + " -depth 8 a.png");
  Convert(Quoted(photo) + " -flop -depth 8 b.png");
  Convert(Quoted(photo) + " -negate -depth 8 c.png");
  const std::string images = "a.png\nb.png\nc.png\n";
  WriteRawImage<int>(Path("bands.int"), 451, 300, [](int x, int, int) { return Band(x); });
  const std::string reference = Gradients(images, "bands.int");
  ASSERT_FALSE(reference.empty());

  std::vector<unsigned char> deep;
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 451; x++) {
      int value = Band(x) * 256 + (x + y) % 256;  // 0..255 more stays in the band
      deep.insert(deep.end(), {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)});
    }
  image_test::WriteBytes(Path("deep.raw"), deep);
  Convert("-size 451x300 -depth 16 -endian LSB gray:deep.raw -define png:color-type=0 -define png:bit-depth=16 deep.png");
  EXPECT_EQ(Gradients(images, "deep.png", {"--lScale", "256"}), reference);

  std::string python = image_test::PythonWithPIL();
  if (python.empty()) GTEST_SKIP() << "Python's PIL is not installed (Debian package python3-pil)";
  std::vector<unsigned char> indices, palette(768, 0);
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 451; x++) indices.push_back(static_cast<unsigned char>(Band(x)));
  const unsigned char colours[3][3] = {{250, 20, 20}, {20, 250, 20}, {20, 20, 250}};
  for (int i = 0; i < 3; i++)
    for (int c = 0; c < 3; c++) palette[static_cast<size_t>(3 * i + c)] = colours[i][c];
  image_test::WriteBytes(Path("indices.raw"), indices);
  image_test::WriteBytes(Path("palette.raw"), palette);
  ASSERT_TRUE(RunQuietly(Quoted(python) + " " + Quoted(image_test::PILTool()) + " encode P 451 300 " +
                         Quoted(Path("indices.raw")) + " " + Quoted(Path("painted.png")) + " " +
                         Quoted(Path("palette.raw"))));
  EXPECT_EQ(Gradients(images, "painted.png"), reference);
}

// Where the chosen photo's alpha is 0 the pixel is unlabelled: the same gradients as a label
// image that names no photo there. Partly covered pixels stay labelled.
TEST_F(PatchmeldFormats, TransparentPixelsOfTheChosenPhotoAreUnlabelled) {
  Convert(Quoted(photo) + " -depth 8 opaque.png");
  // Alpha 0 left of column 100 and in rows 200 and below, 1 (of 255) elsewhere in column 100, opaque beyond.
  Convert("opaque.png -alpha set -channel A -fx 'i<100 || j>=200 ? 0 : (i==100 ? 1/255 : 1)' +channel -depth 8 "
          "PNG32:margin.png");
  Convert("margin.png -compress lzw margin.tif");
  WriteRawImage<int>(Path("zeros.int"), 451, 300, [](int, int, int) { return 0; });
  WriteRawImage<int>(Path("cut.int"), 451, 300, [](int x, int y, int) { return x < 100 || y >= 200 ? 1 : 0; });
  for (const char* extra : {"", "--hFill"}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> options;
    if (*extra) options.push_back(extra);
    const std::string reference = Gradients("opaque.png\n", "cut.int", options);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(Gradients("margin.png\n", "zeros.int", options), reference);
    EXPECT_EQ(Gradients("margin.tif\n", "zeros.int", options), reference);
    EXPECT_NE(Gradients("opaque.png\n", "zeros.int", options), reference);
  }
}

}  // namespace
