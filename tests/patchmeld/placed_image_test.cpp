// Images placed anywhere on the composite: what each composite row sees of them, and when their files close.
#include "patchmeld/placed_image.h"

#include <gtest/gtest.h>

#include <string>

#include "patchmeld/raw_fixture.h"

namespace {

// Writes images whose samples spell out their own coordinates, so pixel (2, 1) of channel 1 is
// 121, then places them on a composite and checks which sample each composite pixel shows. An
// image is opened, optionally wrapped, clipped to the composite and then stepped down row by row.
// After each step Pixel can be asked about that row and the one below it. The tests also follow
// when the reader closes and when the held rows are dropped, and how files that cannot be opened
// are reported.
double Code(int x, int y, int c) { return 100 * y + 10 * x + c; }

class PlacedImageTest : public ScratchDirectoryTest {};

TEST_F(PlacedImageTest, EachRowSeesThePixelAndItsLowerNeighbourWhereverTheImageSits) {
  const int P = 6, Q = 5;  // the composite
  const int W = 4, H = 5;  // the image
  WriteRawImage<float>(Path("code.float"), W, H, Code);
  struct Case {
    const char* where;
    int x, y;
    bool shown;
  } cases[] = {
      {"at the origin", 0, 0, true},
      {"left of and above the composite", -2, -3, true},
      {"one row above", 1, -1, true},
      {"only its last row shown", 0, -4, true},
      {"running off the right and bottom", 3, 2, true},
      {"entirely above", 0, -5, false},
      {"entirely left", -4, 0, false},
      {"entirely right", 6, 1, false},
      {"entirely below", 0, 5, false},
      {"far away", -2000000000, 2000000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    PlacedImage<float> image;
    // These colours are negative and Code never is, so an uncovered pixel cannot be mistaken for
    // an image sample.
    image.outside = {-1.0f, -2.0f, -3.0f};
    image.Open(Path("code.float"), c.x, c.y);
    EXPECT_EQ(image.width, W);
    EXPECT_EQ(image.height, H);
    image.ClipTo(P, Q);
    // Clipping already drops the reader of an image that shows nothing, before any row is stepped
    // to.
    EXPECT_EQ(image.HasReader(), c.shown);
    for (int r = 0; r < Q; r++) {
      image.StepToRow(r);
      // The last composite row has no lower neighbour, so only the row itself is checked there.
      for (int py = r; py <= r + 1 && py < Q; py++)
        for (int px = 0; px < P; px++) {
          long long ix = static_cast<long long>(px) - c.x, iy = static_cast<long long>(py) - c.y;
          bool covered = ix >= 0 && ix < W && iy >= 0 && iy < H;
          auto color = image.Pixel(px, py);
          for (int ch = 0; ch < 3; ch++) {
            double expected = covered ? Code(static_cast<int>(ix), static_cast<int>(iy), ch) : -1.0 - ch;
            EXPECT_EQ(color[static_cast<size_t>(ch)], expected) << "row " << r << " pixel " << px << "," << py;
          }
        }
    }
    // The reader has closed once the last shown row was taken; rows stay only while the image is still under way.
    EXPECT_FALSE(image.HasReader());
    // An image is still under way if it reaches the composite's last row. At y = 0 it ends at 0 +
    // 5 = 5 and keeps its rows; at y = -1 it ends at 4 and has let them go.
    EXPECT_EQ(image.HoldsRows(), c.shown && c.y + H >= Q);
  }
}

TEST_F(PlacedImageTest, WithoutClippingEveryRowIsRead) {
  WriteRawImage<float>(Path("code.float"), 3, 2, Code);
  PlacedImage<float> image;
  image.Open(Path("code.float"), 0, 0);
  // The first step takes row 0 and its lower neighbour. That is the whole 2-row image, so the
  // reader is closed already.
  image.StepToRow(0);
  EXPECT_FALSE(image.HasReader());
  EXPECT_EQ(image.Pixel(2, 1)[1], Code(2, 1, 1));
  image.StepToRow(1);
  EXPECT_EQ(image.Pixel(1, 1)[2], Code(1, 1, 2));
  // Stepping past the bottom releases the rows, and Pixel then falls back to the outside colour, 0
  // by default.
  image.StepToRow(2);
  EXPECT_FALSE(image.HoldsRows());
  EXPECT_EQ(image.Pixel(1, 1)[2], 0.0f);
}

TEST_F(PlacedImageTest, LabelImagesReadIntegers) {
  // Channel 0 holds x - 2y, which is negative in part of row 1: pixel (0, 1) gives -2. Negative
  // labels must keep their sign when 16-bit samples are read as int.
  WriteRawImage<short>(Path("labels.int16"), 3, 2, [](int x, int y, int c) { return c == 0 ? x - 2 * y : 0; });
  PlacedImage<int> label;
  label.Open(Path("labels.int16"), 0, 0);
  label.StepToRow(0);
  EXPECT_EQ(label.Pixel(2, 0)[0], 2);
  EXPECT_EQ(label.Pixel(0, 1)[0], -2);
  EXPECT_EQ(label.Pixel(1, 1)[0], -1);
}

TEST_F(PlacedImageTest, AnImageThatCannotBeOpenedIsNamed) {
  // This file exists, so its refusal comes from the extension and not from a failed open.
  WriteTextFile(Path("photo.bmp"), "BM");
  struct Case {
    std::string path, message;
  } cases[] = {
      {Path("photo.bmp"), "^Unsupported input file extension: bmp in " + Path("photo.bmp") + " \\(supported: [a-z0-9, ]+\\)\n$"},
      {Path("missing.float"), "missing.float"},
      {Path("noextension"), "^Unsupported input file extension: .* in " + Path("noextension") + " \\(supported: "},
  };
  for (const Case& c : cases) {
    PlacedImage<float> image;
    // A failed Open ends the process, so gtest runs it in a child and matches the message, a
    // regular expression, against the child's standard error.
    EXPECT_EXIT(image.Open(c.path, 0, 0), testing::ExitedWithCode(1), c.message);
  }
}

// On a composite whose rows wrap around, an image running past one side goes on at the other.
TEST_F(PlacedImageTest, OnWrappedRowsAnImageGoesOnAcrossTheEdge) {
  const int P = 6, Q = 3;  // the composite
  const int W = 4, H = 3;  // the image
  WriteRawImage<float>(Path("code.float"), W, H, Code);
  struct Case {
    const char* where;
    int x;
    // With 6 columns and x = 4, composite column 0 shows image column 0 - 4 + 6 = 2. At x = 7,
    // column 1 shows 1 - 7 + 6 = 0, the same as at x = 1.
    int imageColumn[P];  // what each composite column shows, -1 for nothing
  } cases[] = {
      {"past the right edge", 4, {2, 3, -1, -1, 0, 1}},
      {"left of the left edge", -1, {1, 2, 3, -1, -1, 0}},
      {"inside", 1, {-1, 0, 1, 2, 3, -1}},
      {"a whole turn to the right", 7, {-1, 0, 1, 2, 3, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    PlacedImage<float> image;
    image.outside = {-1.0f, -2.0f, -3.0f};
    image.Open(Path("code.float"), c.x, 0);
    image.WrapAround(P);
    image.ClipTo(P, Q);
    // Wrapped, even the image at x = 7 is shown, though without wrapping one at x = 6 lies
    // entirely outside this width.
    ASSERT_TRUE(image.HasReader());
    for (int r = 0; r < Q; r++) {
      image.StepToRow(r);
      for (int px = 0; px < P; px++) {
        const int ix = c.imageColumn[px];
        // Covers and Pixel have to agree: where nothing is shown, channel 1 reads the outside
        // value -2.
        EXPECT_EQ(image.Covers(px, r), ix >= 0) << px;
        EXPECT_EQ(image.Pixel(px, r)[1], ix >= 0 ? Code(ix, r, 1) : -2.0) << px;
      }
    }
  }
}

}  // namespace
