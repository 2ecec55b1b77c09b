// patchmeld then relumine as a user runs them: a photo integrated back from its own gradients, a
// seamless composite, the statistics and verbose reports, and gradient files of the wrong shape.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/text_match.h"
#include "image/image_factory.h"
#include "patchmeld/raw_fixture.h"

namespace {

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
  EXPECT_TRUE(reader) << path;
  if (!reader) return picture;
  picture.values.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  for (int y = 0; y < picture.height; y++) {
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
  return std::sqrt(sum / static_cast<double>(count));
}

double RmsDifference(const Picture& a, const Picture& b) {
  const double none[3] = {0, 0, 0};
  return RmsDifference(a, b, none, [](int, int) { return true; });
}

class RoundTrip : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    photo = ReadPicture(std::string(PHOTO_DIR) + "/coffee.png");
    ASSERT_EQ(photo.width, 600);
    ASSERT_EQ(photo.height, 400);
  }

  // Writes `picture` shifted by offset[c] as a raw float image.
  void WriteShifted(const std::string& name, const Picture& picture, const double offset[3]) {
    WriteRawImage<float>(Path(name), picture.width, picture.height,
                         [&](int x, int y, int c) { return picture.at(x, y, c) + offset[c]; });
  }

  ProgramResult Patchmeld(const std::string& list, const std::string& labels, const std::string& extension,
                          std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--in", Path(list), "--outX", Path("x." + extension), "--outY",
                                          Path("y." + extension), "--labels", Path(labels)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunProgram(PATCHMELD_PATH, arguments, dir);
  }

  ProgramResult Relumine(const std::string& extension, const std::string& out, int width, int height,
                         const Picture* meanOf, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--inX",   Path("x." + extension), "--inY",  Path("y." + extension),
                                          "--out",   Path(out),              "--width", std::to_string(width),
                                          "--height", std::to_string(height), "--temp", dir};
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
    ASSERT_EQ(Patchmeld("list.txt", "labels.int", c.extension).status, 0);
    // A float output shows the solver's own error (about 0.002 in-core, 0.005 with half storage).
    ProgramResult run = Relumine(c.extension, "out.float", 600, 400, &photo, c.extra);
    ASSERT_EQ(run.status, 0) << run.err;
    Picture result = ReadPicture(Path("out.float"));
    EXPECT_LT(RmsDifference(result, photo), 0.02);
  }
}

// Values beyond the half range are refused before an output exists, naming the option that
// stores them safely; values that are no numbers at all are refused whatever the storage.
TEST_F(RoundTrip, NoInfinityOrNaNIsEverWrittenAsAResult) {
  WriteTextFile(Path("list.txt"), "bright.float\n");
  WriteRawImage<int>(Path("labels.int"), 600, 400, [](int, int, int) { return 0; });
  const double zero[3] = {0, 0, 0};
  Picture bright = photo;
  for (double& value : bright.values) value *= 300;
  WriteShifted("bright.float", bright, zero);
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);

  ProgramResult refused = Relumine("float", "out.float", 600, 400, &bright, {"--inCoreRes", "128"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("beyond the range of half storage"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--fullOOC"), std::string::npos) << refused.err;
  EXPECT_FALSE(FileExists(Path("out.float")));
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--inCoreRes", "128", "--fullOOC"}, std::vector<std::string>{}}) {
    ProgramResult run = Relumine("float", "out.float", 600, 400, &bright, extra);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(RmsDifference(ReadPicture(Path("out.float")), bright), 300 * 0.005);
  }

  Picture broken = photo;
  broken.values[(static_cast<size_t>(200) * 600 + 300) * 3 + 1] = INFINITY;
  WriteShifted("bright.float", broken, zero);
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--inCoreRes", "128"},
                                                std::vector<std::string>{"--inCoreRes", "128", "--fullOOC"}}) {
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
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 512; x++)
      for (int c = 0; c < 3; c++) cropped.values.push_back(photo.at(x + 40, y + 70, c));
  const double zero[3] = {0, 0, 0};
  WriteShifted("crop.float", cropped, zero);
  WriteTextFile(Path("list.txt"), "crop.float\n");
  WriteRawImage<int>(Path("labels.int"), 512, 256, [](int, int, int) { return 0; });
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
  const double brighter[3] = {40, 25, -30};
  WriteShifted("a.float", photo, zero);
  WriteShifted("b.float", photo, brighter);
  WriteTextFile(Path("list.txt"), "a.float b.float\n");
  auto seam = [](int y) { return 300 + static_cast<int>(std::lround(60 * std::sin(y / 35.0))); };
  WriteRawImage<int>(Path("labels.int"), 600, 400, [&](int x, int y, int) { return x < seam(y) ? 0 : 1; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  ProgramResult run = Relumine("float", "out.float", 600, 400, nullptr);
  ASSERT_EQ(run.status, 0) << run.err;
  Picture result = ReadPicture(Path("out.float"));

  // Mean absolute horizontal step across the seam and between neighbours elsewhere.
  auto meanStep = [&](const Picture& picture, bool acrossSeam) {
    double sum = 0;
    long long count = 0;
    for (int y = 0; y < 400; y++)
      for (int x = 0; x + 1 < 600; x++) {
        bool crosses = x + 1 == seam(y);
        if (crosses != acrossSeam) continue;
        for (int c = 0; c < 3; c++) sum += std::fabs(picture.at(x + 1, y, c) - picture.at(x, y, c));
        count += 3;
      }
    return sum / static_cast<double>(count);
  };
  double photoStep = meanStep(photo, false);
  double resultSeamStep = meanStep(result, true);
  EXPECT_LE(resultSeamStep, photoStep);

  Picture naive = photo;
  for (int y = 0; y < 400; y++)
    for (int x = seam(y); x < 600; x++)
      for (int c = 0; c < 3; c++) naive.values[(static_cast<size_t>(y) * 600 + x) * 3 + c] += brighter[c];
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

  const std::string statistics =
      "Solver Time: +[0-9]+\\.[0-9]{2} seconds\nInput Average: 1\\.000000 2\\.000000 3\\.000000 \n"
      "Peak working set: [0-9]+ MB\nI/O \\(Read/Write\\): ";
  const std::string imageSize = " MB\nImage Size: 600 x 400 = 0 MPixels\n$";
  const std::string writerAverage = "Average: -?[0-9.]+ -?[0-9.]+ -?[0-9.]+\n";
  const std::string error = "\tError\\[[0-9]+ x [0-9]+\\] [-0-9.e+]+ -> [-0-9.e+]+\n";
  const std::string divergence = "\tInput Divergence: [-0-9.e+]+ [-0-9.e+]+ -> [-0-9.e+]+\n";
  const std::string seconds = "[0-9]+\\.[0-9]+\n";
  const std::string coarse = "Coarse Solve\\[152 x 104\\] \\(eigen-decomposition\\): " + seconds +
                             "\tResidual: [-0-9.e+]+ -> [-0-9.e+]+\n";
  struct Case {
    std::vector<std::string> extra;
    std::string pattern;
  } cases[] = {
      {{}, "^" + writerAverage + writerAverage + statistics + "0 / 0" + imageSize},
      {{"--inCoreRes", "128"}, "^" + writerAverage + statistics + "[1-9][0-9]* / [1-9][0-9]*" + imageSize},
      {{"--verbose"}, "^In-Core Restriction:    " + seconds + divergence + "(" + error + "){3}" + coarse +
                          "In-Core Prolongation:    " + seconds + "(" + error + "){3}" + writerAverage +
                          writerAverage + statistics + "0 / 0" + imageSize},
      {{"--verbose", "--inCoreRes", "128"},
       "^Out-Of-Core Restriction:    " + seconds + divergence + "(" + error + "){2}" + "In-Core Restriction: " +
           seconds + "(" + error + "){2}" + coarse + "In-Core Prolongation:    " + seconds + "(" + error + "){2}" +
           "Out-Of-Core Prolongation:    " + seconds + "(" + error + "){2}" + writerAverage + statistics +
           "[0-9]+ / [0-9]+" + imageSize},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--average", "1", "2", "3"});
    ProgramResult run = Relumine("float", "out.png", 600, 400, nullptr, extra);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ContainsPattern(run.out, c.pattern)) << run.out;
    EXPECT_EQ(run.err, "");
  }

  ProgramResult progress = Relumine("float", "out.png", 600, 400, nullptr, {"--progress", "--inCoreRes", "128"});
  ASSERT_EQ(progress.status, 0);
  EXPECT_NE(progress.out.find("[100.0%]\r"), std::string::npos) << progress.out;
  EXPECT_TRUE(ContainsPattern(progress.out, "^\\[[0-9]+\\.[0-9]%\\]\r"));
}

TEST_F(RoundTrip, GradientFilesOfAnotherShapeAreRefused) {
  WriteRawImage<float>(Path("photo.float"), 40, 30, [](int x, int y, int c) { return x + 2 * y + c; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 40, 30, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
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
    EXPECT_NE(good.out.find("I/O (Read/Write): 0 / 0 MB"), std::string::npos) << good.out;
  }
}

TEST_F(RoundTrip, OutputExtensionsRefusedBeforeSolving) {
  WriteRawImage<float>(Path("photo.float"), 40, 30, [](int x, int y, int c) { return x + 2 * y + c; });
  WriteTextFile(Path("list.txt"), "photo.float\n");
  WriteRawImage<int>(Path("labels.int"), 40, 30, [](int, int, int) { return 0; });
  ASSERT_EQ(Patchmeld("list.txt", "labels.int", "float").status, 0);
  struct Case {
    const char* out;
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {"out.tif", {}, "Unsupported output file extension: tif\n"},
      {"out.int16", {"--inCoreRes", "4"}, "Unknown file extension: int16\n"},
  };
  for (const Case& c : cases) {
    ProgramResult run = Relumine("float", c.out, 40, 30, nullptr, c.extra);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileLength(Path(c.out)), -1);
  }
}

}  // namespace
