// The compositor end to end on raw typed inputs: the gradient files it writes, its size and mean colour, its refusals.
#include "patchmeld/composite_gradients.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/text_match.h"
#include "image/image_factory.h"
#include "patchmeld/raw_fixture.h"
#include "support/verbosity.h"

namespace {

// The primary template is only declared, so a sample type without a specialisation below fails to
// compile instead of getting a wrong file extension. Prepare appends the extension to the names of
// both gradient files.
template <class Sample>
struct SampleName;
template <>
struct SampleName<short> {
  static constexpr const char* extension = "int16";
};
template <>
struct SampleName<int> {
  static constexpr const char* extension = "int";
};
template <>
struct SampleName<half> {
  static constexpr const char* extension = "half";
};
template <>
struct SampleName<float> {
  static constexpr const char* extension = "float";
};
template <>
struct SampleName<double> {
  static constexpr const char* extension = "double";
};

// An input image: its size, where it is placed, the raw type it is stored in, and its colours.
struct TestImage {
  // x and y are the composite coordinates of the image's top left pixel. They may be negative or
  // lie beyond the composite, in which case only part of the image, or none of it, can show.
  int width, height, x, y;
  std::string extension;
  // Takes coordinates within the image, not the composite, plus the channel;
  // ExpectedComposite::Color subtracts the placement before calling it.
  ImageFunction color;
};

// A whole compositing job. `labelValue` is channel 0 of the label image at (x, y).
struct Job {
  int labelWidth, labelHeight;
  std::function<int(int x, int y)> labelValue;
  std::vector<TestImage> images;
  // When this is false no positions file is passed, yet ExpectedComposite still uses each image's
  // x and y, so a job that leaves it false must place its images at 0, 0.
  bool writePositions = false;
  int lScale = 1;
  bool noPad = false;
  bool hFill = false;
};

// Integer colours small enough that every difference is exact in every sample type.
double Ramp(int x, int y, int c) { return 10 * c + 3 * x + 7 * y + (x * y) % 5; }
double Bowl(int x, int y, int c) { return 200 - 2 * c - (x - 2) * (x - 2) - y * y; }
double Stripes(int x, int y, int c) { return (x % 3) * 40 + (y % 2) * 9 + c; }

// What a job must produce, worked out from the composite itself: the colour C of a pixel is that
// of the image its label names, where that image covers it, and black elsewhere. A gradient sample
// is the difference of C between the two pixels, except that no difference is taken between two
// different images, and with hFill none unless both pixels belong to the same image.
struct ExpectedComposite {
  // Without noPad the composite gains one column on the right and one row at the bottom, so a 7 x
  // 5 label image gives 8 x 6. Owner reports the added pixels as unlabelled, which makes them
  // black.
  explicit ExpectedComposite(const Job& job)
      : job(job),
        width(job.noPad ? job.labelWidth : job.labelWidth + 1),
        height(job.noPad ? job.labelHeight : job.labelHeight + 1) {}

  // Returns the index of the image that a pixel's label names, or -1 for none. The padding is
  // ruled out first because labelValue is defined only inside the label image.
  int Owner(int x, int y) const {
    if (x >= job.labelWidth || y >= job.labelHeight) return -1;
    // Integer division groups the labels: with lScale 3, label 5 gives 1 and label 6 gives 2,
    // which names nothing in a list of two. Division truncates toward zero, so -1 / 3 would give
    // 0; the job with negative labels keeps lScale at 1, where -5 stays negative and is rejected.
    int index = job.labelValue(x, y) / job.lScale;
    return index >= 0 && index < static_cast<int>(job.images.size()) ? index : -1;
  }
  double Color(int x, int y, int c) const {
    int owner = Owner(x, y);
    if (owner < 0) return 0.0;
    const TestImage& image = job.images[static_cast<size_t>(owner)];
    int ix = x - image.x, iy = y - image.y;
    // An owner does not guarantee a colour: a labelled pixel that its image does not reach is
    // black, but it still belongs to that image in Difference and Mean.
    if (ix < 0 || ix >= image.width || iy < 0 || iy >= image.height) return 0.0;
    return image.color(ix, iy, c);
  }
  double Difference(int x0, int y0, int x1, int y1, int c) const {
    int a = Owner(x0, y0), b = Owner(x1, y1);
    // Without hFill a pair with one unlabelled pixel still counts, with black on that side:
    // stepping from colour 18 into the padding gives -18. With hFill the same pair gives 0, as
    // does a pair of two unlabelled pixels.
    bool taken = job.hFill ? (a >= 0 && a == b) : !(a >= 0 && b >= 0 && a != b);
    return taken ? Color(x1, y1, c) - Color(x0, y0, c) : 0.0;
  }
  // Averages the composite's colour in one channel. The divisor depends on hFill: a fully labelled
  // 7 x 5 job with padding divides by all 48 pixels without it, and by the 35 labelled ones with
  // it. If hFill is set and nothing is labelled, the result is 0 / 0, a NaN.
  double Mean(int c) const {
    double sum = 0.0;
    long long pixels = 0;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        if (Owner(x, y) >= 0 || !job.hFill) pixels++;
        sum += Color(x, y, c);
      }
    return sum / static_cast<double>(pixels);
  }

  // Held by reference, so the job must outlive this object; Check builds both within one call.
  const Job& job;
  int width, height;
};

// Tests call Check, which writes a job's inputs with Prepare, runs the compositor with Run and
// compares the results with ExpectedComposite. Options stay in the fixture between calls, so a
// test may check several variants of a job in the same directory, each run replacing the files of
// the one before.
template <class Sample>
class CompositeGradientsTest : public ScratchDirectoryTest {
 protected:
  // Writes the job's files and sets the options to them.
  void Prepare(const Job& job) {
    std::string list, positions;
    for (size_t i = 0; i < job.images.size(); i++) {
      const TestImage& image = job.images[i];
      std::string path = Path("image" + std::to_string(i) + "." + image.extension);
      // The extension must agree with the type written here. Anything other than the four names
      // tested falls through to int.
      if (image.extension == "float") WriteRawImage<float>(path, image.width, image.height, image.color);
      else if (image.extension == "int16") WriteRawImage<short>(path, image.width, image.height, image.color);
      else if (image.extension == "double") WriteRawImage<double>(path, image.width, image.height, image.color);
      else if (image.extension == "half") WriteRawImage<half>(path, image.width, image.height, image.color);
      else WriteRawImage<int>(path, image.width, image.height, image.color);
      // Paths are separated by blanks and a tab after even indices and by a newline after odd
      // ones, so the list reader has to accept several names on a line as well as several lines.
      list += path + (i % 2 ? "\n" : " \t ");
      positions += std::to_string(image.x) + " " + std::to_string(image.y) + "\n";
    }
    WriteTextFile(Path("list.txt"), list);
    // Channels 1 and 2 hold 1001 and 1002, which name no image in any of these jobs, so taking the
    // label from the wrong channel would turn the composite black and fail the comparison.
    WriteRawImage<int>(Path("labels.int"), job.labelWidth, job.labelHeight,
                       [&](int x, int y, int c) { return c == 0 ? job.labelValue(x, y) : 1000 + c; });
    Set(options.in, Path("list.txt"));
    Set(options.labels, Path("labels.int"));
    Set(options.outX, Path(std::string("x.") + SampleName<Sample>::extension));
    Set(options.outY, Path(std::string("y.") + SampleName<Sample>::extension));
    // The positions option is only ever switched on here, never off, so within one test a job
    // without positions must not follow a job that has them. The flags below are assigned on every
    // call and need no such care.
    if (job.writePositions) {
      WriteTextFile(Path("positions.txt"), positions);
      Set(options.positions, Path("positions.txt"));
    }
    options.lScale.value = job.lScale;
    options.noPad.set = job.noPad;
    options.hFill.set = job.hFill;
  }
  // Sets the value together with the flag that marks the option as given, as the command line
  // would.
  static void Set(cmdLineString& option, const std::string& value) {
    option.value = value;
    option.set = true;
  }
  // Runs the compositor, keeping what it prints.
  int Run() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = CompositeGradients<Sample>(options, colorMean, width, height);
    // Moves what stdio still buffers into the capture before it is read back.
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  // Runs a job and compares both gradient files, the size and the mean with what it must produce.
  void Check(const Job& job) {
    Prepare(job);
    // A failed assertion returns from Check only, not from the test that called it. It stops here
    // because the gradient files cannot be compared after a failed run.
    ASSERT_EQ(Run(), 0) << err;
    ExpectedComposite expected(job);
    EXPECT_EQ(width, expected.width);
    EXPECT_EQ(height, expected.height);
    // The results are the entry's to print, once the run has succeeded.
    EXPECT_EQ(out, "");
    // X has one sample fewer per row and Y one row fewer than the composite: an 8 x 6 composite
    // has 7 x 6 samples in X and 8 x 5 in Y.
    const int P = expected.width, Q = expected.height;
    std::vector<double> xs = ReadGradientFile<Sample>(options.outX.value, P - 1, Q);
    std::vector<double> ys = ReadGradientFile<Sample>(options.outY.value, P, Q - 1);
    // Shared by both files, so a thoroughly wrong result reports its first ten mismatches instead
    // of thousands.
    int wrong = 0;
    for (int y = 0; y < Q; y++)
      for (int x = 0; x < P; x++)
        for (int c = 0; c < 3; c++) {
          if (x < P - 1) {
            double want = expected.Difference(x, y, x + 1, y, c);
            // Samples are stored by row with three channels interleaved. With P = 8, channel 1 at
            // (2, 1) is at (1 * 7 + 2) * 3 + 1 = 28 in X, and at (1 * 8 + 2) * 3 + 1 = 31 in Y,
            // whose rows are one sample longer.
            double got = xs[static_cast<size_t>((y * (P - 1) + x) * 3 + c)];
            // Exact comparison is right here because the test colours are small integers; the mean
            // below is a quotient and needs a tolerance.
            if (got != want && wrong++ < 10) ADD_FAILURE() << "X at " << x << "," << y << "," << c << ": " << got << " != " << want;
          }
          if (y < Q - 1) {
            double want = expected.Difference(x, y, x, y + 1, c);
            double got = ys[static_cast<size_t>((y * P + x) * 3 + c)];
            if (got != want && wrong++ < 10) ADD_FAILURE() << "Y at " << x << "," << y << "," << c << ": " << got << " != " << want;
          }
        }
    for (int c = 0; c < 3; c++) EXPECT_NEAR(colorMean[c], expected.Mean(c), 1e-9) << c;
  }

  PatchmeldOptions options;
  double colorMean[3] = {0.0, 0.0, 0.0};
  int width = 0, height = 0;
  std::string out, err;
};

using SampleTypes = testing::Types<short, int, half, float, double>;
// Instantiates every TYPED_TEST below once for each of the five sample types.
TYPED_TEST_SUITE(CompositeGradientsTest, SampleTypes);

// With a single image hFill matters only at the padding: in row 0, channel 0, the last X sample is
// 0 - Ramp(6, 0, 0) = -18 without hFill and 0 with it. With noPad both settings must give the same
// files.
TYPED_TEST(CompositeGradientsTest, OnePhotoIsItsOwnDifferencesWithAndWithoutPaddingAndHFill) {
  for (bool noPad : {false, true})
    for (bool hFill : {false, true}) {
      SCOPED_TRACE(testing::Message() << "noPad " << noPad << " hFill " << hFill);
      Job job{7, 5, [](int, int) { return 0; }, {{7, 5, 0, 0, "float", Ramp}}};
      job.noPad = noPad;
      job.hFill = hFill;
      this->Check(job);
    }
}

TYPED_TEST(CompositeGradientsTest, TwoPhotosMeetAlongAWavySeamWithoutADifference) {
  for (bool hFill : {false, true}) {
    SCOPED_TRACE(testing::Message() << "hFill " << hFill);
    // The seam starts at column 3 in even rows and column 4 in odd ones, since (y * y) % 4 is 0 or
    // 1. Column 3 therefore changes image from row to row, so the seam is crossed in Y as well as
    // in X.
    Job job{9, 6, [](int x, int y) { return x < 3 + (y * y) % 4 ? 0 : 1; },
            {{9, 6, 0, 0, "float", Bowl}, {9, 6, 0, 0, "int16", Stripes}}};
    job.hFill = hFill;
    this->Check(job);
  }
}

// Some labelled pixels are not covered by their image and must be black: column 0 in rows 0 and 1,
// because image 2 starts at column 1; column 4 in rows 2 to 5, because image 1 starts at column 5;
// and row 6 from column 4 on, because image 3 starts at (9, 8).
TYPED_TEST(CompositeGradientsTest, PlacedPhotosShowOnlyTheirVisiblePart) {
  // Image 0 above and left of the composite, image 1 running off its right and bottom edges,
  // image 2 above it beyond the row before the first, image 3 only beside and below it.
  Job job{8, 7,
          [](int x, int y) { return y < 2 ? 2 : (x < 4 ? 0 : (y == 6 ? 3 : 1)); },
          {{10, 10, -2, -3, "float", Ramp},
           {6, 9, 5, 2, "double", Bowl},
           {8, 6, 1, -4, "half", Stripes},
           {5, 5, 9, 8, "float", Ramp}},
          true};
  this->Check(job);
  job.noPad = true;
  this->Check(job);
}

TYPED_TEST(CompositeGradientsTest, LabelScaleDividesLabelValues) {
  // With lScale 3, values 0-2 name image 0, 3-5 image 1, 6 and more no image.
  Job job{6, 6, [](int x, int y) { return (x + 2 * y) % 8; },
          {{6, 6, 0, 0, "float", Ramp}, {6, 6, 0, 0, "float", Bowl}}};
  job.lScale = 3;
  this->Check(job);
  // Labels 6 and 7 leave unlabelled pixels among the labelled ones, so this second run must turn
  // the differences across those borders from plus or minus a colour into 0.
  job.hFill = true;
  this->Check(job);
}

TYPED_TEST(CompositeGradientsTest, UnlabelledAndOutOfRangeLabelsCountAsBlack) {
  // Negative labels, labels beyond the list, and an empty list.
  Job job{5, 4, [](int x, int y) { return x == 2 ? -5 : (y == 1 ? 7 : 0); }, {{5, 4, 0, 0, "float", Stripes}}};
  this->Check(job);
  // Label 0 names nothing when the list is empty. The run must still succeed, with all samples and
  // the mean at 0.
  Job empty{4, 3, [](int, int) { return 0; }, {}};
  this->Check(empty);
}

TYPED_TEST(CompositeGradientsTest, OneRowAndOneColumnCompositesWriteTheirFiles) {
  struct Case {
    int width, height;
    bool noPad;
  } cases[] = {{5, 1, true}, {1, 5, true}, {1, 1, true}, {1, 1, false}, {4, 1, false}};
  // Without padding a single row leaves no Y samples and a single column no X samples, so those
  // files are expected to exist but hold nothing. With padding 1 x 1 becomes 2 x 2 and 4 x 1
  // becomes 5 x 2, and both files have samples.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " noPad " << c.noPad);
    Job job{c.width, c.height, [](int, int) { return 0; }, {{c.width, c.height, 0, 0, "float", Bowl}}};
    job.noPad = c.noPad;
    this->Check(job);
  }
}

TYPED_TEST(CompositeGradientsTest, ProgressCountsTheRows) {
  Job job{2, 2, [](int, int) { return 0; }, {{2, 2, 0, 0, "float", Ramp}}};
  this->Prepare(job);
  this->options.progress.set = true;
  ASSERT_EQ(this->Run(), 0);
  // This flag lives outside the fixture, so it is cleared to keep later tests from printing
  // progress.
  progressReport = false;
  EXPECT_EQ(this->out, "");
  // Three composite rows: a line each time another 5% is done, the last with the whole time.
  EXPECT_TRUE(ContainsPattern(this->err,
                              "^Compositing   33%  0:00 elapsed  0:00 left\n"
                              "Compositing   67%  0:00 elapsed  0:00 left\n"
                              "Compositing  100%  0:00 elapsed\n$"))
      << this->err;
}

// Sets up a complete, valid float job of two 3 x 3 images with every label 0, so that only image 0
// shows. Each test then replaces just the files or options it is about.
class CompositeGradientsCases : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the paths used below lie in the directory it provides.
    ScratchDirectoryTest::SetUp();
    WriteRawImage<float>(Path("a.float"), 3, 3, Ramp);
    WriteRawImage<float>(Path("b.float"), 3, 3, Bowl);
    WriteRawImage<int>(Path("labels.int"), 3, 3, [](int, int, int) { return 0; });
    WriteTextFile(Path("list.txt"), Path("a.float") + "\n" + Path("b.float") + "\n");
    options.in.value = Path("list.txt");
    options.labels.value = Path("labels.int");
    options.outX.value = Path("x.float");
    options.outY.value = Path("y.float");
    options.in.set = options.labels.set = options.outX.set = options.outY.set = true;
  }
  int Run(std::string& err) {
    double mean[3] = {0, 0, 0};
    int width = 0, height = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = CompositeGradients<float>(options, mean, width, height);
    fflush(stdout);
    // The text is dropped, but the call is needed to end the capture and restore stdout.
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  // For runs that must end the process.
  void RunToTheEnd() {
    // Left uninitialised because nothing reads them: the call is expected to exit the process.
    // EXPECT_EXIT runs this in a child process, so the test itself goes on.
    double mean[3];
    int width, height;
    CompositeGradients<float>(options, mean, width, height);
  }
  PatchmeldOptions options;
};

// The differences 40000, 40001 and 40002 do not fit in 16 bits and must wrap: 40000 - 65536 =
// -25536, then -25535 and -25534. Saturation would give 32767 three times.
TEST_F(CompositeGradientsCases, SixteenBitGradientsKeepTheLowBitsOfLargeDifferences) {
  WriteRawImage<float>(Path("step.float"), 2, 1, [](int x, int, int c) { return x == 0 ? 0.0 : 40000.0 + c; });
  WriteRawImage<int>(Path("labels.int"), 2, 1, [](int, int, int) { return 0; });
  WriteTextFile(Path("list.txt"), Path("step.float"));
  options.outX.value = Path("x.int16");
  options.outY.value = Path("y.int16");
  options.noPad.set = true;
  double mean[3];
  int width, height;
  testing::internal::CaptureStdout();
  ASSERT_EQ(CompositeGradients<short>(options, mean, width, height), 0);
  testing::internal::GetCapturedStdout();
  std::string bytes = ReadFileBytes(options.outX.value);
  // The single X pixel needs only 6 bytes, three samples of two, yet the file is 512 bytes long.
  // The samples are at its start.
  ASSERT_EQ(bytes.size(), 512u);
  short samples[3];
  memcpy(samples, bytes.data(), sizeof samples);
  EXPECT_EQ(samples[0], -25536);
  EXPECT_EQ(samples[1], -25535);
  EXPECT_EQ(samples[2], -25534);
  // One row without padding has no vertical neighbours, so the Y file exists with length 0.
  EXPECT_EQ(FileLength(options.outY.value), 0);
}

// Bad lists and positions make the compositor return 1, unlike the images and labels in the later
// tests, which end the process. The whole of stderr is compared, so an extra line would fail too.
TEST_F(CompositeGradientsCases, UnreadableListsReturnOneAndWriteNothing) {
  struct Case {
    std::string list, positions, positionText, message;
  } cases[] = {
      {Path("missing.txt"), "", "", "Failed to read: " + Path("missing.txt") + "\n\tNo such file or directory\n"},
      {dir, "", "", "Failed to read: " + dir + "\n\ta directory, not a text file\n"},
      {"/dev/zero", "", "", "Failed to read: /dev/zero\n\tnot a regular file\n"},
      {Path("list.txt"), Path("nowhere.txt"), "",
       "Failed to read: " + Path("nowhere.txt") + "\n\tNo such file or directory\n"},
      {Path("list.txt"), Path("short.txt"), "1 2\n",
       "Too few positions in " + Path("short.txt") + ": 1 pairs for 2 images\n"},
      {Path("list.txt"), Path("long.txt"), "1 2\n3 4\n5 6\n",
       "Too many positions in " + Path("long.txt") + ": 3 pairs for 2 images\n"},
      {Path("list.txt"), Path("odd.txt"), "1 2\n3\n",
       "Bad position in " + Path("odd.txt") + " line 2: \"3\" (want two whole numbers: x y)\n"},
      {Path("list.txt"), Path("words.txt"), "# x y\n1 2 three 4\n",
       "Bad position in " + Path("words.txt") + " line 2: \"1 2 three 4\" (want two whole numbers: x y)\n"},
  };
  for (const Case& c : cases) {
    options.in.value = c.list;
    // An empty name switches the option off again for that case.
    options.positions.set = !c.positions.empty();
    options.positions.value = c.positions;
    // nowhere.txt has no text and so is never created, which is what makes its case a missing
    // file.
    if (!c.positionText.empty()) WriteTextFile(c.positions, c.positionText);
    std::string err;
    EXPECT_EQ(Run(err), 1) << c.message;
    EXPECT_EQ(err, c.message);
    // An existing empty file has length 0, so -1 here means that no file was created at all.
    EXPECT_EQ(FileLength(options.outX.value), -1);
    EXPECT_EQ(FileLength(options.outY.value), -1);
  }
}

TEST_F(CompositeGradientsCases, CommentsAndBlankLinesOfBothListsAreSkipped) {
  WriteTextFile(Path("list.txt"), "# two shots\n" + Path("a.float") + "\n\n  # the second\n" + Path("b.float") + "\n");
  WriteTextFile(Path("positions.txt"), "# x y\n1 0\n\n0 -1\n");
  options.positions.value = Path("positions.txt");
  options.positions.set = true;
  std::string err;
  ASSERT_EQ(Run(err), 0) << err;
  // With both images labelled 0, only image 0 at (1, 0) shows: column 0 is black.
  std::vector<double> xs = ReadGradientFile<float>(options.outX.value, 3, 4);
  // The 3 x 3 job is padded to 4 x 4, so X is 3 x 4. The first sample steps from black into the
  // image and equals 10 * c; index 3 + c is the next pixel of row 0, where Ramp rises by 3.
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(xs[static_cast<size_t>(c)], Ramp(0, 0, c));
    EXPECT_EQ(xs[static_cast<size_t>(3 + c)], Ramp(1, 0, c) - Ramp(0, 0, c));
  }
}

TEST_F(CompositeGradientsCases, NamesOfAnyLengthAreOpened) {
  // A path of more than 600 characters, through nested directories.
  std::string path = dir;
  for (int level = 0; level < 6; level++) {
    // Six levels of 111 characters and the 12 of the file name make 678 on top of the base
    // directory, while each single name stays within the usual limit of 255.
    path += "/" + std::string(110, static_cast<char>('a' + level));
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  }
  path += "/photo.float";
  ASSERT_GT(path.size(), 600u);
  WriteRawImage<float>(path, 3, 3, Stripes);
  WriteTextFile(Path("list.txt"), path);
  std::string err;
  ASSERT_EQ(Run(err), 0) << err;
  std::vector<double> ys = ReadGradientFile<float>(options.outY.value, 4, 3);
  // Index 3 + c is the pixel at (1, 0), where Stripes goes from an even to an odd row and rises by
  // 9.
  for (int c = 0; c < 3; c++) EXPECT_EQ(ys[static_cast<size_t>(3 + c)], Stripes(1, 1, c) - Stripes(1, 0, c));
}

TEST_F(CompositeGradientsCases, AnInputThatCannotBeOpenedIsNamedAndEarlierOutputsStay) {
  WriteTextFile(options.outX.value, "earlier X");
  WriteTextFile(options.outY.value, "earlier Y");
  struct Case {
    std::string name, list, labels, message;
  } cases[] = {
      {"missing image", Path("a.float") + " " + Path("gone.float"), Path("labels.int"), "gone.float"},
      {"unknown type", Path("photo.bmp"), Path("labels.int"), "Unsupported input file extension: bmp in " + Path("photo.bmp")},
      {"missing labels", Path("a.float"), Path("nolabels.int"), "nolabels.int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(Path("bad_list.txt"), c.list);
    options.in.value = Path("bad_list.txt");
    options.labels.value = c.labels;
    // The last argument is a pattern searched for in the child's stderr. The child shares the file
    // system, so the parent can check below that the earlier outputs kept their bytes; the same
    // two files must survive all three cases.
    EXPECT_EXIT(RunToTheEnd(), testing::ExitedWithCode(1), c.message);
    EXPECT_EQ(ReadFileBytes(options.outX.value), "earlier X");
    EXPECT_EQ(ReadFileBytes(options.outY.value), "earlier Y");
  }
}

TEST_F(CompositeGradientsCases, AFailureDuringTheRowsRemovesThePartialFiles) {
  // A PNG cut short: its first rows decode, a later one fails while the gradients are written.
  const int size = 96;
  {
    std::unique_ptr<StreamingGrid> writer = OpenOutputImage(100, Path("noise.png").c_str(), size, size);
    ASSERT_TRUE(writer);
    unsigned state = 12345;
    for (int y = 0; y < size; y++) {
      float* row = static_cast<float*>((*writer)[y]);
      // Unsigned arithmetic wraps, which makes this a repeatable generator; its top 8 bits give
      // values from 0 to 255. Such noise hardly compresses, which keeps the PNG large.
      for (int i = 0; i < 3 * size; i++) row[i] = static_cast<float>((state = state * 1103515245u + 12345u) >> 24);
      writer->advance();
    }
  }
  // The writer was destroyed at the end of the block above, so the file is finished before it is
  // read and cut.
  std::string png = ReadFileBytes(Path("noise.png"));
  ASSERT_GT(png.size(), 4000u);
  WriteTextFile(Path("noise.png"), png.substr(0, png.size() / 2));
  WriteRawImage<int>(Path("labels.int"), size, size, [](int, int, int) { return 0; });
  WriteTextFile(Path("list.txt"), Path("noise.png"));
  WriteTextFile(options.outX.value, "earlier X");
  EXPECT_EXIT(RunToTheEnd(), testing::ExitedWithCode(1), "noise.png");
  EXPECT_EQ(ReadFileBytes(options.outX.value), "earlier X");
  // There was no Y file before the run, so none may exist after it, whereas the X file must still
  // hold its earlier bytes.
  EXPECT_EQ(FileLength(options.outY.value), -1);
  // Nothing but the inputs and the earlier file is left in the directory.
  std::string command = "ls -A '" + dir + "' | grep -v -e '^a.float$' -e '^b.float$' -e '^labels.int$' "
                        "-e '^list.txt$' -e '^noise.png$' -e '^x.float$' | wc -l";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Starts at -1 so that a count that could not be read is not mistaken for an empty directory.
  int leftovers = -1;
  EXPECT_EQ(fscanf(pipe, "%d", &leftovers), 1);
  pclose(pipe);
  EXPECT_EQ(leftovers, 0);
}

// Label 9 names neither of the two images, so with hFill no pixel counts and the mean is 0 / 0.
// The run must still return 0, and because mean starts at zero the NaNs can only come from the
// compositor.
TEST_F(CompositeGradientsCases, HFillWithoutALabelledPixelHasNoMean) {
  WriteRawImage<int>(Path("labels.int"), 3, 3, [](int, int, int) { return 9; });
  options.hFill.set = true;
  double mean[3] = {0, 0, 0};
  int width = 0, height = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(CompositeGradients<float>(options, mean, width, height), 0);
  testing::internal::GetCapturedStdout();
  for (double component : mean) EXPECT_TRUE(std::isnan(component));
}

}  // namespace
