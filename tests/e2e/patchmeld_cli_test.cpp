// patchmeld as a user runs it: usage text, refusals and their statuses, the lines it prints and the files it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "patchmeld/raw_fixture.h"

namespace {

// Starts the built patchmeld in child processes and compares its exit status, both output streams
// and its files with exact expectations. The fixture writes a tiny set of photos whose pixels are
// formulas, so a test can work out a gradient or an average from Ramp and Flat instead of from
// stored files. Inputs and outputs go by bare names, which resolve because the program is started
// in the scratch directory. Usage rebuilds the help text around the one value in it that depends
// on the command line.
std::string Usage(int lScale) {
  return std::string("Usage ") + PATCHMELD_PATH +
         ":\n"
         "\t--in <input image list>\n"
         "\t--outX <output X gradient>\n"
         "\t--outY <output Y gradient>\n"
         "\t--labels <label image>\n"
         "\t[--positions <position list>]\n"
         "\t[--lScale <label index scale>=" +
         std::to_string(lScale) +
         "]\n"
         "\t[--hFill]\n"
         "\t[--noPad]\n"
         "\t[--wrap]\n"
         "\t[--progress]\n";
}

// The last term bends the plane, so differences change from pixel to pixel and one taken at the
// wrong place is likely to show. The values are small whole numbers, exact in float, which is why
// the gradients can be compared with EXPECT_EQ.
double Ramp(int x, int y, int c) { return 10 * c + 3 * x + 7 * y + (x * y) % 5; }
// Constant within a channel, so differences inside it are 0 and its edges against black show the
// full 50 + 20c.
double Flat(int, int, int c) { return 50 + 20 * c; }

TEST(PatchmeldCommandLine, UsageWhenARequiredOptionIsMissing) {
  struct Case {
    std::vector<std::string> arguments;
    // The scale the usage text must show: the second case passes --lScale 4 and expects 4 there,
    // so options are read before the missing ones are reported.
    int lScale;
    std::string missing;
  } cases[] = {
      {{}, 1, "Missing required options --in, --outX, --outY, --labels\n"},
      {{"--lScale", "4"}, 4, "Missing required options --in, --outX, --outY, --labels\n"},
      {{"--in", "list.txt", "--outX", "x.float", "--outY", "y.float", "--hFill", "--noPad"}, 1,
       "Missing required option --labels\n"},
  };
  for (const Case& c : cases) {
    ProgramResult result = RunProgram(PATCHMELD_PATH, c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Usage(c.lScale));
    EXPECT_EQ(result.err, c.missing);
  }
}

class PatchmeldRun : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    // A 6 x 4 composite: image 0 left of column 3, image 1 from it on.
    WriteRawImage<float>(Path("left.float"), 8, 7, Ramp);
    WriteRawImage<double>(Path("right.double"), 3, 3, Flat);
    // Column 3 is given to image 1 although that image starts at column 4. With row 0 of columns 4
    // and 5 this makes 4 + 2 = 6 labelled but uncovered pixels, the number in the warning.
    WriteRawImage<int>(Path("labels.int"), 6, 4, [](int x, int, int) { return x < 3 ? 0 : 1; });
    WriteTextFile(Path("list.txt"), "left.float\nright.double\n");
    // Image 0 above and left of the composite, image 1 running off its right edge.
    WriteTextFile(Path("positions.txt"), "-2 -3\n4 1\n");
  }
  ProgramResult Run(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"--in", "list.txt", "--labels", "labels.int", "--positions", "positions.txt"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunProgram(PATCHMELD_PATH, arguments, dir);
  }
};

TEST_F(PatchmeldRun, WritesTheGradientsOfThePlacedImages) {
  ProgramResult result = Run({"--outX", "x.float", "--outY", "y.float"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Both are mistakes the composite shows as black, but the run goes on.
  EXPECT_EQ(result.err,
            "Warning: the label image labels.int is 6 x 4, but the photos extend over 9 x 7 (from -2, -3 to 7, 4)\n"
            "Warning: 6 pixels of labels.int name a photo that does not cover them (the first, at 3, 0, names photo "
            "1, right.double): they are black in the composite\n");
  // Image 1 covers columns 4 and 5 of rows 1 to 3 only; column 3 and row 0 of its part are black.
  double sum[3] = {0, 0, 0};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 6; x++)
      for (int c = 0; c < 3; c++) sum[c] += x < 3 ? Ramp(x + 2, y + 3, c) : (x >= 4 && y >= 1 ? Flat(0, 0, c) : 0.0);
  char average[128];
  // The divisor is the padded grid, (6 + 1) x (4 + 1) = 35, not the 24 pixels of the composite:
  // the black padding adds to the count but nothing to the sum.
  snprintf(average, sizeof average, "Average: %f %f %f\n", sum[0] / 35, sum[1] / 35, sum[2] / 35);
  EXPECT_EQ(result.out, std::string("Input Size: 6 x 4\n") + average);

  // Padding makes the grid 7 x 5. X holds the 6 differences along each of its 5 rows, Y the 4
  // differences down each of its 7 columns.
  std::vector<double> xs = ReadGradientFile<float>(Path("x.float"), 6, 5);
  std::vector<double> ys = ReadGradientFile<float>(Path("y.float"), 7, 4);
  auto X = [&](int x, int y, int c) { return xs[static_cast<size_t>((y * 6 + x) * 3 + c)]; };
  auto Y = [&](int x, int y, int c) { return ys[static_cast<size_t>((y * 7 + x) * 3 + c)]; };
  for (int c = 0; c < 3; c++) {
    // Composite pixel (x, y) shows image 0 at (x + 2, y + 3), so this is pixel (1, 0) minus pixel
    // (0, 0). For channel 0 it is 34 - 28 = 6.
    EXPECT_EQ(X(0, 0, c), Ramp(3, 3, c) - Ramp(2, 3, c));  // inside image 0, shifted by (-2, -3)
    EXPECT_EQ(Y(1, 2, c), Ramp(3, 6, c) - Ramp(3, 5, c));
    // Columns 2 and 3 carry different labels, so the difference is dropped to 0. The next check
    // has the same label on both sides, and there the jump from black is kept.
    EXPECT_EQ(X(2, 1, c), 0.0);                            // the seam between the two images
    EXPECT_EQ(X(3, 2, c), Flat(0, 0, c));                  // image 1 starts at column 4
    EXPECT_EQ(Y(4, 0, c), Flat(0, 0, c));                  // and at row 1
    EXPECT_EQ(X(5, 2, c), -Flat(0, 0, c));                 // the padding column
    EXPECT_EQ(Y(0, 3, c), -Ramp(2, 6, c));                 // the padding row
    EXPECT_EQ(X(1, 4, c), 0.0);                            // inside the padding row
  }
}

TEST_F(PatchmeldRun, ProgressAndOneRowComposites) {
  WriteRawImage<int>(Path("row.int"), 5, 1, [](int, int, int) { return 0; });
  ProgramResult result = RunProgram(PATCHMELD_PATH,
                                    {"--in", "list.txt", "--labels", "row.int", "--outX", "x.half", "--outY", "y.half",
                                     "--noPad", "--progress"},
                                    dir);
  ASSERT_EQ(result.status, 0) << result.err;
  char average[128];
  // With --noPad the mean is over the 5 pixels themselves.
  snprintf(average, sizeof average, "Average: %f %f %f\n", (Ramp(0, 0, 0) + Ramp(1, 0, 0) + Ramp(2, 0, 0) + Ramp(3, 0, 0) + Ramp(4, 0, 0)) / 5,
           (Ramp(0, 0, 1) + Ramp(1, 0, 1) + Ramp(2, 0, 1) + Ramp(3, 0, 1) + Ramp(4, 0, 1)) / 5,
           (Ramp(0, 0, 2) + Ramp(1, 0, 2) + Ramp(2, 0, 2) + Ramp(3, 0, 2) + Ramp(4, 0, 2)) / 5);
  EXPECT_EQ(result.out, std::string("Input Size: 5 x 1\n") + average);
  EXPECT_EQ(result.err.substr(result.err.find("Compositing  100%")), "Compositing  100%  0:00 elapsed\n");
  // Four differences of three 2-byte halves are 24 bytes, filled up to a 512-byte block. One
  // unpadded row has no vertical differences, so the Y file is empty.
  EXPECT_EQ(FileLength(Path("x.half")), 512);
  EXPECT_EQ(FileLength(Path("y.half")), 0);
}

TEST_F(PatchmeldRun, AnInputThatCannotBeOpenedIsNamedAndEarlierFilesStay) {
  // Stand for the results of an earlier run: a program that opened its outputs before checking its
  // inputs would truncate them.
  WriteTextFile(Path("x.float"), "earlier X");
  WriteTextFile(Path("y.float"), "earlier Y");
  struct Case {
    std::string list, labels, named;
  } cases[] = {
      {"left.float\ngone.png\n", "labels.int", "gone.png"},
      {"left.float\nright.tif\n", "labels.int", "right.tif"},
      {"left.float\nright.double\n", "absent.int", "absent.int"},
  };
  for (const Case& c : cases) {
    WriteTextFile(Path("bad_list.txt"), c.list);
    ProgramResult result = RunProgram(PATCHMELD_PATH,
                                      {"--in", "bad_list.txt", "--labels", c.labels, "--outX", "x.float", "--outY",
                                       "y.float"},
                                      dir);
    EXPECT_EQ(result.status, 1) << c.named;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_EQ(ReadFileBytes(Path("x.float")), "earlier X");
    EXPECT_EQ(ReadFileBytes(Path("y.float")), "earlier Y");
  }
}

}  // namespace
