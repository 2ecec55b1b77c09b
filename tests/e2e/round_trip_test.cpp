// patchmeld then relumine as a user runs them: a photo integrated back from its own gradients, a
// seamless composite, the statistics and verbose reports, and gradient files of the wrong shape.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/text_match.h"
#include "image/image_factory.h"
#include "image/image_test_support.h"
#include "patchmeld/raw_fixture.h"
#include "support/file_extension.h"

namespace {

// Runs patchmeld and relumine one after the other in a scratch directory and compares what comes
// out with the picture that went in. A test writes photos, a list and a label image, calls
// Patchmeld, which leaves x and y gradient files named by extension, then calls Relumine with the
// same extension to integrate them. Gradients do not hold the overall level, so a test either
// passes the mean of the expected picture or removes a constant before comparing. Refused runs are
// checked for their exact message and for leaving no output behind. Picture is the form in which
// results and expectations meet.
bool FileExists(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file) fclose(file);
  return file != nullptr;
}

// An image as interleaved channels: element (y * width + x) * 3 + c.
struct Picture {
  int width = 0, height = 0;
  std::vector<double> values;
  double at(int x, int y, int c) const { return values[(static_cast<size_t>(y) * width + x) * 3 + c]; }
  // The plain mean of one channel, used as the --average argument and to check the line the writer
  // prints. The picture must not be empty, or this divides 0 by 0.
  double Mean(int c) const {
    double sum = 0;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) sum += at(x, y, c);
    return sum / (static_cast<double>(width) * height);
  }
};

Picture ReadPicture(const std::string& path) {
  Picture picture;
  bool hasAlpha = false;
  auto reader = OpenInputImage<float>(path.c_str(), picture.width, picture.height, hasAlpha);
  // A function that returns a value cannot use ASSERT, so a failed open is recorded here and a
  // picture without values is returned.
  EXPECT_TRUE(reader) << path;
  if (!reader) return picture;
  picture.values.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  for (int y = 0; y < picture.height; y++) {
    // A row from the reader holds its channels one after another, all of channel 0 first, while
    // Picture interleaves them: sample (x, c) moves from c * width + x to x * 3 + c.
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int x = 0; x < picture.width; x++)
      for (int c = 0; c < 3; c++)
        picture.values[(static_cast<size_t>(y) * picture.width + x) * 3 + c] = row[c * picture.width + x];
    reader->advance();
  }
  return picture;
}

// Root mean square of a - b - offset[c] over the pixels that `keep` accepts.
template <class Keep>
double RmsDifference(const Picture& a, const Picture& b, const double offset[3], Keep keep) {
  // Walks the size of a, so b must be at least as large. Each kept pixel counts three times, once
  // per channel.
  double sum = 0;
  long long count = 0;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      if (!keep(x, y)) continue;
      for (int c = 0; c < 3; c++) {
        double d = a.at(x, y, c) - b.at(x, y, c) - offset[c];
        sum += d * d;
        count++;
      }
    }
  // If keep accepts no pixel this is 0 / 0, a NaN, and an EXPECT_LT on it fails rather than
  // passing on nothing.
  return std::sqrt(sum / static_cast<double>(count));
}

// With no offset allowed for, a result at the wrong overall level counts as error. The solve must
// therefore have been given the right --average.
double RmsDifference(const Picture& a, const Picture& b) {
  const double none[3] = {0, 0, 0};
  return RmsDifference(a, b, none, [](int, int) { return true; });
}

class RoundTrip : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    photo = ReadPicture(std::string(PHOTO_DIR) + "/coffee.png");
    // The tests write 600 and 400 as literals for label images and solves. A fatal failure in
    // SetUp keeps the test body from running with a photo of another size.
    ASSERT_EQ(photo.width, 600);
    ASSERT_EQ(photo.height, 400);
  }

  // Writes `picture` shifted by offset[c] as a raw float image.
  void WriteShifted(const std::string& name, const Picture& picture, const double offset[3]) {
    // Raw floats carry shifted values below 0 or above 255 as they are, which several tests rely
    // on.
    WriteRawImage<float>(Path(name), picture.width, picture.height,
                         [&](int x, int y, int c) { return picture.at(x, y, c) + offset[c]; });
  }

  ProgramResult Patchmeld(const std::string& list, const std::string& labels, const std::string& extension,
                          std::vector<std::string> extra = {}) {
    // The outputs are named by extension alone, so each call replaces the gradients of an earlier
    // call with the same extension. The extension also chooses how the samples are stored.
    std::vector<std::string> arguments = {"--in", Path(list), "--outX", Path("x." + extension), "--outY",
                                          Path("y." + extension), "--labels", Path(labels)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunProgram(PATCHMELD_PATH, arguments, dir);
  }

  ProgramResult Relumine(const std::string& extension, const std::string& out, int width, int height,
                         const Picture* meanOf, std::vector<std::string> extra = {}) {
    // The size is passed on the command line and need not match the gradients, which the tests of
    // refused shapes make use of. --temp keeps the out-of-core data inside the scratch directory.
    std::vector<std::string> arguments = {"--inX",   Path("x." + extension), "--inY",  Path("y." + extension),
                                          "--out",   Path(out),              "--width", std::to_string(width),
                                          "--height", std::to_string(height), "--temp", dir};
    // Integration leaves a constant per channel open, and the mean of the expected picture settles
    // it. A null meanOf leaves the option out, for tests that measure the constant themselves or
    // expect a refusal.
    if (meanOf) {
      arguments.push_back("--average");
      for (int c = 0; c < 3; c++) arguments.push_back(std::to_string(meanOf->Mean(c)));
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunProgram(RELUMINE_PATH, arguments, dir);
  }

  Picture photo;
};

TEST_F(RoundTrip, PhotoComesBackFromItsGradients) {
  const double zero[3] = {0, 0, 0};
  WriteShifted("photo.float", photo, zero);
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 600, 400, [](int, int, int) { return 0; });
  struct Case {
    const char* extension;
    // An --inCoreRes of 128 is far below 600 x 400 and sends the solve out-of-core. An empty list
    // keeps the default of 1024 and solves in memory.
    std::vector<std::string> extra;
  } cases[] = {
      {"float", {}},
      {"half", {}},
      {"int16", {}},
      {"float", {"--inCoreRes", "128"}},
      {"half", {"--inCoreRes", "128"}},
      {"int16", {"--inCoreRes", "128", "--fullOOC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + (c.extra.empty() ? " in-core" : " out-of-core"));
    // The gradients are written anew for each case, since the storage type changes with the
    // extension.
    ASSERT_EQ(Patchmeld("list.txt", "labels.int", c.extension).status, 0);
    // A float output shows the solver's own error (about 0.002 in-core, 0.005 with half storage).
    ProgramResult run = Relumine(c.extension, "out.float", 600, 400, &photo, c.extra);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture result = ReadPicture(Path("out.float"));
    // Leaves a few times the solver error named above as room, and is still far below one grey
    // level.
    EXPECT_LT(RmsDifference(result, photo), 0.02);
  }
}

// A 360-degree image: a crop of the photo whose last `blend` columns fade into the columns just
// before its first, so that its last column runs on into its first.
Picture PeriodicPicture(const Picture& photo, int width, int height, int blend) {
  Picture periodic;
  periodic.width = width;
  periodic.height = height;
  periodic.values.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) {
        // Column x shows photo column blend + x, so the photo must be at least blend + width
        // columns wide.
        double value = photo.at(blend + x, y, c);
        if (x >= width - blend) {
          // The weight rises from 1 / (blend + 1) to blend / (blend + 1). With width 302 and blend
          // 40, column 262 takes 1/41 of photo column 0, and column 301 takes 40/41 of photo
          // column 39, the left neighbour of column 40, which is shown at x = 0.
          double t = (x - (width - blend) + 1.0) / (blend + 1.0);
          value = (1 - t) * value + t * photo.at(blend + x - width, y, c);
        }
        periodic.values[(static_cast<size_t>(y) * width + x) * 3 + c] = std::round(value);
      }
  return periodic;
}

// --wrap on both programs: the image comes back, in-core and out-of-core, padded or not (its
// height, 128, is a solve height, so that unpadded gradients leave no row below it without
// gradients), and files written for the other shape are refused.
TEST_F(RoundTrip, WrappedPhotoComesBackFromItsGradients) {
  const double zero[3] = {0, 0, 0};
  const int width = 302, height = 128;
  Picture periodic = PeriodicPicture(photo, width, height, 40);
  WriteShifted("periodic.float", periodic, zero);
  WriteTextFile(Path("list.txt"), "periodic.float\n");
  WriteRawImage<int>(Path("labels.int"), width, height, [](int, int, int) { return 0; });
  struct Case {
    const char* name;
    // Both programs must get the same --wrap and --noPad, because these decide the shape of the
    // gradient files. --inCoreRes concerns the solver alone.
    std::vector<std::string> patchmeld, relumine;
  } cases[] = {
      {"padded, in-core", {"--wrap"}, {"--wrap"}},
      {"unpadded, in-core", {"--wrap", "--noPad"}, {"--wrap", "--noPad"}},
      {"padded, out-of-core", {"--wrap"}, {"--wrap", "--inCoreRes", "128"}},
      {"unpadded, out-of-core", {"--wrap", "--noPad"}, {"--wrap", "--noPad", "--inCoreRes", "128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult composite = Patchmeld("list.txt", "labels.int", "float", c.patchmeld);
    ASSERT_EQ(composite.status, 0) << composite.err;
    // The reported size is that of the composite, the same with and without padding.
    EXPECT_NE(composite.out.find("Input Size: 302 x 128\n"), std::string::npos) << composite.out;
    ProgramResult run = Relumine("float", "out.float", width, height, &periodic, c.relumine);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture result = ReadPicture(Path("out.float"));
    EXPECT_LT(RmsDifference(result, periodic), 0.02);
  }
  // Wrapped files, padded: X 129 rows of 302 pixels, Y 128 rows of 302.
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float", {"--wrap"}).status, 0);
  // A pixel is three 4-byte floats, and the length is rounded up to a 512-byte block: 129 * 302 *
  // 12 = 467496 becomes 467968. The Y file's 463872 bytes are exactly 906 blocks. There is no
  // padding column, because the last column's neighbour is the first.
  EXPECT_EQ(FileLength(Path("x.float")), (129 * 302 * 12 + 511) / 512 * 512);
  EXPECT_EQ(FileLength(Path("y.float")), (128 * 302 * 12 + 511) / 512 * 512);
  // Three readings that do not fit wrapped, padded files: rows that end, a missing padding row,
  // and both together.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--wrap", "--noPad"}, {"--noPad"}}) {
    ProgramResult run = Relumine("float", "out.png", width, height, nullptr, extra);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(ContainsPattern(run.err, "^Gradient file .*/[xy]\\.float holds [0-9]+ bytes")) << run.err;
  }
  // Files of rows that end are refused by --wrap.
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  // Just the Y file can give this away. Padded X files have 302 columns and 129 rows with or
  // without --wrap, but Y has 303 columns when the rows end and 302 when they wrap.
  ProgramResult flat = Relumine("float", "out.png", width, height, nullptr, {"--wrap"});
  EXPECT_EQ(flat.status, 1);
  EXPECT_TRUE(ContainsPattern(flat.err, "^Gradient file .*/y\\.float holds [0-9]+ bytes")) << flat.err;
}

// Values beyond the half range are refused before an output exists, naming the option that
// stores them safely; values that are no numbers at all are refused whatever the storage.
TEST_F(RoundTrip, NoInfinityOrNaNIsEverWrittenAsAResult) {
  WriteTextFile(Path("list.txt"), "bright.float\n");
  WriteRawImage<int>(Path("labels.int"), 600, 400, [](int, int, int) { return 0; });
  const double zero[3] = {0, 0, 0};
  Picture bright = photo;
  // The largest finite half is 65504, so any sample above about 218 leaves the range: 255 * 300 =
  // 76500. The float gradient files still hold such values.
  for (double& value : bright.values) value *= 300;
  WriteShifted("bright.float", bright, zero);
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);

  // Out-of-core without --fullOOC is the combination that keeps values as halves, so it is the one
  // that has to refuse.
  ProgramResult refused = Relumine("float", "out.float", 600, 400, &bright, {"--inCoreRes", "128"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("beyond the range of half storage"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--fullOOC"), std::string::npos) << refused.err;
  EXPECT_FALSE(FileExists(Path("out.float")));
  // The same picture solves with --fullOOC and in memory, which shows that the refusal is about
  // the storage and not about the gradients.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--inCoreRes", "128", "--fullOOC"}, std::vector<std::string>{}}) {
    ProgramResult run = Relumine("float", "out.float", 600, 400, &bright, extra);
    ASSERT_EQ(run.status, 0) << run.err;
    // The tolerance grows with the brightness: 300 * 0.005 = 1.5 on values that reach tens of
    // thousands.
    EXPECT_LT(RmsDifference(ReadPicture(Path("out.float")), bright), 300 * 0.005);
  }

  Picture broken = photo;
  // A single sample, the middle channel of pixel (300, 200), is enough to make the whole run fail.
  // The file keeps the name bright.float because the list still names it.
  broken.values[(static_cast<size_t>(200) * 600 + 300) * 3 + 1] = INFINITY;
  WriteShifted("bright.float", broken, zero);
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--inCoreRes", "128"},
                                                std::vector<std::string>{"--inCoreRes", "128", "--fullOOC"}}) {
    // The successful runs above left an out.float. Without removing it, the check that no output
    // exists would fail on an old file.
    remove(Path("out.float").c_str());
    ProgramResult run = Relumine("float", "out.float", 600, 400, nullptr, extra);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, "The solution is not finite: --inX or --inY holds values that are infinite, NaN or too large\n");
    EXPECT_FALSE(FileExists(Path("out.float")));
  }
}

TEST_F(RoundTrip, UnpaddedGradientsOfASolveSizedPhoto) {
  Picture cropped;
  cropped.width = 512;
  cropped.height = 256;
  // Takes columns 40 to 551 and rows 70 to 325, which lie inside the 600 x 400 photo. Pushing in
  // this loop order gives the interleaved layout of Picture.
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 512; x++)
      for (int c = 0; c < 3; c++) cropped.values.push_back(photo.at(x + 40, y + 70, c));
  const double zero[3] = {0, 0, 0};
  WriteShifted("crop.float", cropped, zero);
  WriteTextFile(Path("list.txt"), "crop.float\n");
  WriteRawImage<int>(Path("labels.int"), 512, 256, [](int, int, int) { return 0; });
  // Each list is copied because --noPad is added to it below: relumine has to be told of the
  // missing padding just as patchmeld was.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"--inCoreRes", "64"}}) {
    ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float", {"--noPad"}).status, 0);
    extra.push_back("--noPad");
    ProgramResult run = Relumine("float", "out.float", 512, 256, &cropped, extra);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(RmsDifference(ReadPicture(Path("out.float")), cropped), 0.02);
  }
}

// Two exposures of one photo joined along a wavy seam: the naive cut steps by the exposure
// difference there, the integrated result does not, and away from the seam it is the photo.
TEST_F(RoundTrip, CompositeHasNoSeam) {
  const double zero[3] = {0, 0, 0};
  // Differs by channel and goes both up and down, so an error that treats the channels alike
  // cannot cancel out.
  const double brighter[3] = {40, 25, -30};
  WriteShifted("a.float", photo, zero);
  WriteShifted("b.float", photo, brighter);
  // Both names are on one line, separated by a space, where the other lists use line breaks.
  WriteTextFile(Path("list.txt"), "a.float b.float\n");
  // The first column of image 1 in row y. It swings between 240 and 360, for example 300 at y = 0
  // and 360 at y = 55, so the seam stays well inside the picture.
  auto seam = [](int y) { return 300 + static_cast<int>(std::lround(60 * std::sin(y / 35.0))); };
  WriteRawImage<int>(Path("labels.int"), 600, 400, [&](int x, int y, int) { return x < seam(y) ? 0 : 1; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  // No mean is given, because a mix of two exposures has no single right level. The constant is
  // measured further down.
  ProgramResult run = Relumine("float", "out.float", 600, 400, nullptr);
  ASSERT_EQ(run.status, 0) << run.err;
  Picture result = ReadPicture(Path("out.float"));

  // Mean absolute horizontal step across the seam and between neighbours elsewhere.
  auto meanStep = [&](const Picture& picture, bool acrossSeam) {
    double sum = 0;
    long long count = 0;
    for (int y = 0; y < 400; y++)
      for (int x = 0; x + 1 < 600; x++) {
        // True for the one pair in each row whose left pixel comes from image 0 and right pixel
        // from image 1. That gives 400 pairs, or 1200 samples, for the step across the seam.
        bool crosses = x + 1 == seam(y);
        if (crosses != acrossSeam) continue;
        for (int c = 0; c < 3; c++) sum += std::fabs(picture.at(x + 1, y, c) - picture.at(x, y, c));
        count += 3;
      }
    return sum / static_cast<double>(count);
  };
  double photoStep = meanStep(photo, false);
  double resultSeamStep = meanStep(result, true);
  // patchmeld sets the difference across a label change to 0, so the step there should be no
  // larger than the photo's ordinary step between neighbours.
  EXPECT_LE(resultSeamStep, photoStep);

  // The same cut without any blending, as a control: it shows that meanStep does detect a seam of
  // this size.
  Picture naive = photo;
  for (int y = 0; y < 400; y++)
    for (int x = seam(y); x < 600; x++)
      for (int c = 0; c < 3; c++) naive.values[(static_cast<size_t>(y) * 600 + x) * 3 + c] += brighter[c];
  // The exposure differences average (40 + 25 + 30) / 3, about 31.7. Asking for 20 leaves room for
  // the photo's own steps, which can offset part of that.
  EXPECT_GT(meanStep(naive, true), photoStep + 20);

  // Away from the seam the result is the photo up to a constant per channel.
  auto farFromSeam = [&](int x, int y) { return std::abs(x - seam(y)) > 40; };
  double offset[3];
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    long long count = 0;
    for (int y = 0; y < 400; y++)
      for (int x = 0; x < 600; x++)
        if (farFromSeam(x, y)) sum += result.at(x, y, c) - photo.at(x, y, c), count++;
    // The mean difference is the constant that makes the remaining RMS smallest, so what is left
    // below is error in shape and not in level.
    offset[c] = sum / static_cast<double>(count);
  }
  EXPECT_LT(RmsDifference(result, photo, offset, farFromSeam), 1.5);
}

TEST_F(RoundTrip, StatisticsAndReports) {
  const double zero[3] = {0, 0, 0};
  WriteShifted("photo.float", photo, zero);
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 600, 400, [](int, int, int) { return 0; });
  ProgramResult composite = Patchmeld("list.txt", "labels.int", "float");
  ASSERT_EQ(composite.status, 0);
  EXPECT_TRUE(ContainsPattern(composite.out, "^Input Size: 600 x 400\nAverage: [0-9.]+ [0-9.]+ [0-9.]+\n$"))
      << composite.out;

  // The averages are the ones passed with --average 1 2 3, printed with six decimals and a space
  // before the line break. Times and memory vary from run to run and are matched by form alone.
  const std::string statistics =
      "Solver Time: +[0-9]+\\.[0-9]{2} seconds\nInput Average: 1\\.000000 2\\.000000 3\\.000000 \n"
      "Peak working set: [0-9]+ MB\nI/O \\(Read/Write\\): ";
  // 600 x 400 is 0.24 million pixels, which the whole-number count shows as 0.
  const std::string imageSize = " MB\nImage Size: 600 x 400 = 0 MPixels\n$";
  const std::string writerAverage = "Average: -?[0-9.]+ -?[0-9.]+ -?[0-9.]+\n";
  const std::string error = "\tError\\[[0-9]+ x [0-9]+\\] [-0-9.e+]+ -> [-0-9.e+]+\n";
  const std::string divergence = "\tInput Divergence: [-0-9.e+]+ [-0-9.e+]+ -> [-0-9.e+]+\n";
  const std::string seconds = "[0-9]+\\.[0-9]+\n";
  const std::string coarse = "Coarse Solve\\[152 x 104\\] \\(eigen-decomposition\\): " + seconds +
                             "\tResidual: [-0-9.e+]+ -> [-0-9.e+]+\n";
  // In memory the "Average:" line comes twice and nothing is written to scratch files, hence the
  // plain 0 after the slash. Out-of-core it comes once, and without --verbose both counts must be
  // above 0.
  struct Case {
    std::vector<std::string> extra;
    std::string pattern;
  } cases[] = {
      // In-core the gradients are streamed from their files as out-of-core, and counted.
      {{}, "^" + writerAverage + writerAverage + statistics + "[1-9][0-9]* / 0" + imageSize},
      {{"--inCoreRes", "128"}, "^" + writerAverage + statistics + "[1-9][0-9]* / [1-9][0-9]*" + imageSize},
      {{"--verbose"}, "^In-Core Restriction:    " + seconds + divergence + "(" + error + "){3}" + coarse +
                          "In-Core Prolongation:    " + seconds + "(" + error + "){3}" + writerAverage +
                          writerAverage + statistics + "[1-9][0-9]* / 0" + imageSize},
      {{"--verbose", "--inCoreRes", "128"},
       "^Out-Of-Core Restriction:    " + seconds + divergence + "(" + error + "){2}" + "In-Core Restriction: " +
           seconds + "(" + error + "){2}" + coarse + "In-Core Prolongation:    " + seconds + "(" + error + "){2}" +
           "Out-Of-Core Prolongation:    " + seconds + "(" + error + "){2}" +
           "\tMean prediction error: [-0-9.e+]+ [-0-9.e+]+ [-0-9.e+]+\n" + writerAverage + statistics +
           "[0-9]+ / [0-9]+" + imageSize},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = c.extra;
    // Added to each case, since the expected statistics quote these three numbers.
    extra.insert(extra.end(), {"--average", "1", "2", "3"});
    ProgramResult run = Relumine("float", "out.png", 600, 400, nullptr, extra);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ContainsPattern(run.out, c.pattern)) << run.out;
    // Without --progress the error stream stays empty, even when --verbose is given.
    EXPECT_EQ(run.err, "");
  }

  ProgramResult progress = Relumine("float", "out.png", 600, 400, nullptr, {"--progress", "--inCoreRes", "128"});
  ASSERT_EQ(progress.status, 0);
  // Progress goes to standard error, away from the statistics: a line per 5% of each pass.
  EXPECT_TRUE(ContainsPattern(progress.out, "^" + writerAverage + "Solver Time")) << progress.out;
  // A running line has both the elapsed and the remaining time, while the 100% line ends after the
  // elapsed time.
  EXPECT_TRUE(ContainsPattern(progress.err, "^Restriction    5%  [0-9:]+ elapsed  [0-9:]+ left\n")) << progress.err;
  // The second pass must start on the line right after the first one's 100%, with nothing printed
  // between them.
  EXPECT_TRUE(ContainsPattern(progress.err, "\nRestriction  100%  [0-9:]+ elapsed\nProlongation    5%"))
      << progress.err;
  EXPECT_TRUE(ContainsPattern(progress.err, "\nProlongation  100%  [0-9:]+ elapsed\n$")) << progress.err;
}

// The writer's "Average:" line (the first one relumine prints).
std::vector<double> WriterAverage(const std::string& out) {
  std::vector<double> mean(3, 0.0);
  // Matches from the first character, so out must begin with the line. If fewer than three numbers
  // are read the failure is recorded, and the unread means stay 0.
  EXPECT_EQ(sscanf(out.c_str(), "Average: %lf %lf %lf", &mean[0], &mean[1], &mean[2]), 3) << out;
  return mean;
}

// Takes its own copy, so the caller keeps the unclamped picture to compare float output with.
Picture Clamped(Picture picture) {
  for (double& value : picture.values) value = std::min(255.0, std::max(0.0, value));
  return picture;
}

// Every output depth and format holds the result relumine computed, as the raw float output has
// it: 8-bit files rounded to nearest (their mean is the "Average:" line), 16-bit ones to 1/257,
// float TIFF unclamped, JPEG at quality 100 within a grey level RMS; in-core and out-of-core.
// Out-of-core, whole-number depths are written at the predicted mean while the float result has
// the exact one: they may differ by the prediction's miss as well.
TEST_F(RoundTrip, OutputsHoldTheResultAtTheirDepth) {
  const double lift[3] = {40, -30, 10};  // some pixels leave 0..255, so clamping shows
  WriteShifted("photo.float", photo, lift);
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 600, 400, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  Picture target = photo;
  // Samples are interleaved, so i % 3 is the channel. This is the lifted photo itself, and its
  // mean is what the solves below are given.
  for (size_t i = 0; i < target.values.size(); i++) target.values[i] += lift[i % 3];
  for (const std::vector<std::string>& solve : {std::vector<std::string>{}, std::vector<std::string>{"--inCoreRes", "128"}}) {
    SCOPED_TRACE(solve.empty() ? "in-core" : "out-of-core");
    // The reference for the other formats is this float output and not the photo. The solver's own
    // error is then the same on both sides, and what remains is the rounding of the format.
    ProgramResult exact = Relumine("float", "exact.float", 600, 400, &target, solve);
    ASSERT_EQ(exact.status, 0) << exact.err;
    const Picture result = ReadPicture(Path("exact.float"));
    const Picture clamped = Clamped(result);
    struct Case {
      const char* out;
      std::vector<std::string> extra;
      // Half a step of the format: 0.5 for 8 bits, and 0.5 / 257 for 16 bits because 65535 / 255 =
      // 257. The 1e-4 on top allows for float arithmetic.
      double tolerance;  // largest difference from the clamped (unclamped for float) result
      bool outOfCoreToo;  // the padded writers differ only in their row length: a few suffice
    } cases[] = {
        {"out.png", {}, 0.5, true},
        {"out.tif", {}, 0.5, false},
        {"out.tiff", {"--depth", "8", "--compression", "deflate"}, 0.5, false},
        {"out16.png", {"--depth", "16"}, 0.5 / 257 + 1e-4, false},
        {"out16.tif", {"--depth", "16", "--compression", "none", "--bigFile"}, 0.5 / 257 + 1e-4, true},
        {"outf.tif", {"--depth", "float", "--compression", "lzw"}, 1e-4, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.out);
      // Out-of-core runs just the marked formats; in memory the whole table runs.
      if (!solve.empty() && !c.outOfCoreToo) continue;
      std::vector<std::string> extra = solve;
      extra.insert(extra.end(), c.extra.begin(), c.extra.end());
      ProgramResult run = Relumine("float", c.out, 600, 400, &target, extra);
      ASSERT_EQ(run.status, 0) << run.err;
      Picture written = ReadPicture(Path(c.out));
      // Float TIFF keeps values outside 0 to 255, so it is compared with the result before
      // clamping.
      const Picture& expected = std::string(c.out) == "outf.tif" ? result : clamped;
      ASSERT_EQ(written.values.size(), expected.values.size());
      double worst = 0;
      for (size_t i = 0; i < written.values.size(); i++)
        worst = std::max(worst, std::fabs(written.values[i] - expected.values[i]));
      // Extra room for whole-number formats out-of-core, where the level was predicted before the
      // solve ended. In memory and for float TIFF nothing is added.
      const double predictionMiss = solve.empty() || std::string(c.out) == "outf.tif" ? 0.0 : 5e-4;
      EXPECT_LE(worst, c.tolerance + predictionMiss);
      std::vector<double> average = WriterAverage(run.out);
      for (int ch = 0; ch < 3; ch++) EXPECT_NEAR(written.Mean(ch), average[ch], 0.05) << "channel " << ch;
    }

    // BMP has no reader here: ImageMagick decodes it.
    std::string convert = image_test::ImageMagick();
    // Without ImageMagick just the BMP part is left out. Skipping the test here would also lose
    // the JPEG check and the out-of-core round.
    if (!convert.empty()) {
      ProgramResult run = Relumine("float", "out.bmp", 600, 400, &target, solve);
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_TRUE(image_test::DecodeWithImageMagick(convert, Path("out.bmp"), 3, Path("bmp.rgb")));
      std::vector<unsigned char> bytes = image_test::ReadBytes(Path("bmp.rgb"));
      // The decoded file is bare RGB bytes without a header, 600 * 400 * 3 of them. The loop below
      // indexes both arrays, so their sizes must agree first.
      ASSERT_EQ(bytes.size(), clamped.values.size());
      double sums[3] = {0, 0, 0}, worst = 0;
      for (size_t i = 0; i < bytes.size(); i++) {
        sums[i % 3] += bytes[i];
        worst = std::max(worst, std::fabs(bytes[i] - clamped.values[i]));
      }
      EXPECT_LE(worst, 0.5);
      std::vector<double> average = WriterAverage(run.out);
      for (int ch = 0; ch < 3; ch++) EXPECT_NEAR(sums[ch] / (600.0 * 400.0), average[ch], 0.05) << "channel " << ch;
    }

    ProgramResult jpeg = Relumine("float", "out.jpg", 600, 400, &target, solve);
    ASSERT_EQ(jpeg.status, 0) << jpeg.err;
    // JPEG is lossy and single pixels may be further off, so the RMS is bounded instead of the
    // largest difference.
    EXPECT_LT(RmsDifference(ReadPicture(Path("out.jpg")), clamped), 1.0);
  }
}

TEST_F(RoundTrip, GradientFilesOfAnotherShapeAreRefused) {
  WriteRawImage<float>(Path("photo.float"), 40, 30, [](int x, int y, int c) { return x + 2 * y + c; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 40, 30, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  // Lengths are rounded up to 512 bytes, so one file alone may not tell two sizes apart. For 40 x
  // 30 and 41 x 30 the X files need 14880 and 15252 bytes, both stored as 15360, but the Y files
  // take 14848 and 15360.
  struct Case {
    int width, height;
    std::vector<std::string> extra;
  } cases[] = {{41, 30, {}}, {40, 31, {}}, {40, 29, {}}, {40, 30, {"--noPad"}}, {41, 30, {"--inCoreRes", "4"}}};
  for (const Case& c : cases) {
    ProgramResult run = Relumine("float", "out.png", c.width, c.height, nullptr, c.extra);
    EXPECT_EQ(run.status, 1) << c.width << " x " << c.height;
    EXPECT_TRUE(ContainsPattern(run.err, "^Gradient file .*/[xy]\\.float holds [0-9]+ bytes"))
        << run.err;
    EXPECT_EQ(FileLength(Path("out.png")), -1);
  }
  // Any positive --inCoreRes works: its square is formed in 64 bits.
  for (const char* inCoreRes : {"1024", "46341", "2000000000"}) {
    ProgramResult good = Relumine("float", "out.png", 40, 30, nullptr, {"--inCoreRes", inCoreRes});
    EXPECT_EQ(good.status, 0) << good.err;
    // The two gradient files together are about 30 KB, which shows as 0 MB.
    EXPECT_NE(good.out.find("I/O (Read/Write): 0 / 0 MB"), std::string::npos) << good.out;
  }
}

// The largest accepted --iters runs, in-core and out-of-core; the first refused one, and one whose
// row schedule would leave 32-bit integers, stop before any work.
TEST_F(RoundTrip, IterationCountsUpToTheBound) {
  WriteRawImage<float>(Path("photo.float"), 40, 30, [](int x, int y, int c) { return x + 2 * y + c; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 40, 30, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  // The highest accepted count, once in memory and once with an --inCoreRes of 4, which puts even
  // a 40 x 30 image out-of-core.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--iters", "1024"}, std::vector<std::string>{"--iters", "1024", "--inCoreRes", "4"}}) {
    ProgramResult run = Relumine("float", "out.float", 40, 30, nullptr, extra);
    EXPECT_EQ(run.status, 0) << run.err;
    // Raw float output is 8 bytes ahead of the samples and then 40 * 30 pixels of three 4-byte
    // floats, 14408 bytes in all, so a cut-off file is noticed.
    EXPECT_EQ(FileLength(Path("out.float")), 8 + 40 * 30 * 3 * 4);
  }
  // 1025 is the first count past the bound. 2000000000 still fits a 32-bit integer, but twice that
  // would not.
  for (const char* iters : {"1025", "2000000000"}) {
    ProgramResult run = Relumine("float", "refused.png", 40, 30, nullptr, {"--iters", iters});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("Iterations must be at most 1024: ") + iters + "\n");
    EXPECT_EQ(FileLength(Path("refused.png")), -1);
  }
}

// An output that is one of the inputs, under the same path, another spelling or a hard link, is
// refused before any work, and the input is left as it was.
TEST_F(RoundTrip, OutputsThatAreInputsAreRefused) {
  WriteRawImage<float>(Path("photo.float"), 40, 30, [](int x, int y, int c) { return x + 2 * y + c; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteTextFile(Path("positions.txt"), "0 0\n");
  WriteRawImage<int>(Path("labels.int"), 40, 30, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  // A hard link is a second name for the same file, so comparing paths, even resolved ones, would
  // miss it. The links to the labels and the photo end in .float, an extension that gradient
  // outputs can have.
  ASSERT_EQ(link(Path("x.float").c_str(), Path("x_link.float").c_str()), 0);
  ASSERT_EQ(link(Path("labels.int").c_str(), Path("labels_link.float").c_str()), 0);
  ASSERT_EQ(link(Path("photo.float").c_str(), Path("photo_link.float").c_str()), 0);
  const std::string gradientBefore = ReadWholeFile(Path("x.float"));
  const std::string labelsBefore = ReadWholeFile(Path("labels.int"));
  const std::string photoBefore = ReadWholeFile(Path("photo.float"));

  struct RelumineCase {
    std::string out, input;
  } relumineCases[] = {
      {Path("x.float"), Path("x.float")},
      {dir + "/./y.float", Path("y.float")},
      {Path("x_link.float"), Path("x.float")},
  };
  for (const RelumineCase& c : relumineCases) {
    // Calls the program directly because the Relumine helper puts the scratch directory before the
    // output name, and here the spelling of the path is what is tested. The message must repeat it
    // as given.
    ProgramResult run = RunProgram(RELUMINE_PATH,
                                   {"--inX", Path("x.float"), "--inY", Path("y.float"), "--out", c.out, "--width",
                                    "40", "--height", "30", "--inCoreRes", "4"},
                                   dir);
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.err, "The output " + c.out + " is the input " + c.input + ": write the result elsewhere\n");
  }

  // Goes up to the parent directory and back down: for /tmp/abc this is
  // /tmp/abc/../abc/positions.float.
  const std::string otherSpelling = dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/positions.float";
  struct PatchmeldCase {
    std::vector<std::string> arguments;
    // The input as the message names it. For the photo that is the bare name from the list file,
    // while the other inputs appear as they were passed.
    std::string output, input;
  } patchmeldCases[] = {
      {{"--outX", Path("labels.float"), "--outY", Path("y2.float"), "--labels", Path("labels.float")},
       Path("labels.float"), Path("labels.float")},
      {{"--outX", Path("x2.float"), "--outY", Path("labels_link.float"), "--labels", Path("labels.int")},
       Path("labels_link.float"), Path("labels.int")},
      {{"--outX", Path("photo_link.float"), "--outY", Path("y2.float"), "--labels", Path("labels.int")},
       Path("photo_link.float"), "photo.float"},
      {{"--outX", Path("x2.float"), "--outY", otherSpelling, "--labels", Path("labels.int"), "--positions",
        Path("positions.float")},
       otherSpelling, Path("positions.float")},
  };
  // The cases above hold just paths. These two files must exist before the runs start, because
  // being the same file is judged on files that are there.
  WriteTextFile(Path("positions.float"), "0 0\n");
  WriteRawImage<int>(Path("labels.float"), 40, 30, [](int, int, int) { return 0; });
  for (const PatchmeldCase& c : patchmeldCases) {
    std::vector<std::string> arguments = {"--in", Path("list.txt")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ProgramResult run = RunProgram(PATCHMELD_PATH, arguments, dir);
    EXPECT_EQ(run.status, 1) << c.output;
    EXPECT_EQ(run.err, "The output " + c.output + " is the input " + c.input + ": write the gradients elsewhere\n");
    // The partner output that is no input must not appear either: both outputs are checked before
    // one is created.
    EXPECT_EQ(FileLength(Path("x2.float")), -1);
    EXPECT_EQ(FileLength(Path("y2.float")), -1);
  }
  // EXPECT_TRUE on a comparison keeps a failure from printing whole binary files.
  EXPECT_TRUE(ReadWholeFile(Path("x.float")) == gradientBefore);
  EXPECT_TRUE(ReadWholeFile(Path("labels.int")) == labelsBefore);
  EXPECT_TRUE(ReadWholeFile(Path("photo.float")) == photoBefore);
}

TEST_F(RoundTrip, OutputExtensionsRefusedBeforeSolving) {
  WriteRawImage<float>(Path("photo.float"), 40, 30, [](int x, int y, int c) { return x + 2 * y + c; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 40, 30, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  struct Case {
    const char* out;
    std::vector<std::string> extra;
    // Empty for the types that are written in memory only. Their message is put together in the
    // loop from the extension and the path.
    std::string message;
  } cases[] = {
      {"out.gif", {},
       "Unsupported output file extension: gif in " + Path("out.gif") +
           " (supported: jpg, jpeg, wdp, bmp, png, tif, tiff, int, int16, half, float, double)\n"},
      {"out.int16", {"--inCoreRes", "4"}, ""},
      {"out.int", {"--inCoreRes", "4"}, ""},
      {"out.gif", {"--inCoreRes", "4"},
       "Unknown file extension: gif in " + Path("out.gif") +
           " (supported out-of-core: jpg, jpeg, wdp, bmp, png, tif, tiff, half, float)\n"},
      // Choices a format does not offer, in-core and out-of-core, and values no format takes.
      {"out.jpg", {"--depth", "16"}, "Output file extension jpg does not store depth 16\n"},
      {"out.jpg", {"--depth", "16", "--inCoreRes", "4"}, "Output file extension jpg does not store depth 16\n"},
      {"out.png", {"--depth", "float"}, "Output file extension png does not store depth float\n"},
      {"out.half", {"--depth", "8"}, "Output file extension half does not store depth 8\n"},
      {"out.png", {"--compression", "lzw"}, "Output file extension png has no compression choice\n"},
      {"out.bmp", {"--bigFile"}, "Output file extension bmp has no 64-bit (big file) form\n"},
      {"out.tif", {"--compression", "zip"}, "Unknown compression: zip (none, lzw or deflate)\n"},
      {"out.tif", {"--depth", "12"}, "Depth must be 8, 16 or float: 12\n"},
  };
  for (const Case& c : cases) {
    ProgramResult run = Relumine("float", c.out, 40, 30, nullptr, c.extra);
    // The gradients are good and the size is right, so the output choice is the one reason left
    // for a refusal.
    EXPECT_EQ(run.status, 1);
    const std::string type = GetFileExtension(c.out);
    EXPECT_EQ(run.err, !c.message.empty() ? c.message
                                  : "Output type " + type + " is written in-core only (out-of-core outputs: jpg, jpeg, "
                                    "wdp, bmp, png, tif, tiff, half, float): " + Path(c.out) + "\n");
    // A solve prints its averages and statistics here, so an empty stream shows that the run
    // stopped before that.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileLength(Path(c.out)), -1);
  }
}

}  // namespace
