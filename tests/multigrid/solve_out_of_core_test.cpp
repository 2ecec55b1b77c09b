// The out-of-core solve through scratch-file levels agrees with the in-core solve, and the verbose report has its line formats.
#include <gtest/gtest.h>

#include <Imath/half.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "grid/multi_stream_io_client.h"
#include "multigrid/carried_rounding.h"
#include "multigrid/channel_team.h"
#include "multigrid/column_runs.h"
#include "multigrid/solve_drivers.h"
#include "solver_test_support.h"

using namespace solver_test;

namespace {

// `pattern` is literal text in which each '#' stands for one printed number.
bool Matches(const std::string& line, const std::string& pattern) {
  size_t at = 0;
  for (char p : pattern) {
    if (p != '#') {
      if (at >= line.size() || line[at] != p) return false;
      at++;
      continue;
    }
    size_t start = at;
    while (at < line.size() && strchr("0123456789.-+eE", line[at])) at++;
    if (at == start) return false;
  }
  return at == line.size();
}

int EntriesIn(const std::string& directory) {
  int count = 0;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") count++;
    closedir(dir);
  }
  return count;
}

// A fresh directory for the gradient files and another for the scratch files ($TMP).
class OutOfCoreSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    char filesTemplate[] = "/tmp/ooc_files_XXXXXX";
    char scratchTemplate[] = "/tmp/ooc_scratch_XXXXXX";
    ASSERT_NE(mkdtemp(filesTemplate), nullptr);
    ASSERT_NE(mkdtemp(scratchTemplate), nullptr);
    filesDir = filesTemplate;
    scratchDir = scratchTemplate;
    const char* old = getenv("TMP");
    if (old) savedTmp = old, hadTmp = true;
    setenv("TMP", scratchDir.c_str(), 1);
    coffee = Coffee();
    ASSERT_EQ(coffee.width, 600);
  }
  void TearDown() override {
    if (hadTmp)
      setenv("TMP", savedTmp.c_str(), 1);
    else
      unsetenv("TMP");
    for (const char* name : {"/x.grad", "/y.grad"}) unlink((filesDir + name).c_str());
    rmdir(filesDir.c_str());
    rmdir(scratchDir.c_str());
  }

  template <class Sample>
  void WriteFile(const std::string& path, const std::vector<Sample>& samples) {
    ASSERT_TRUE(WriteSamples(path, samples));
  }

  // Solves the photo out-of-core from gradient files on disk; returns the writer's rows.
  template <class Sample, class Storage>
  std::vector<float> SolveFromFiles(const Photo& photo, int iterations, int inCoreRes, int& solveWidth,
                                    int& solveHeight, int verbosity = 0, bool progress = false,
                                    bool predictedMean = false) {
    std::vector<float> rows = SolveOutOfCoreFromFiles<Sample, Storage>(
        photo, filesDir, iterations, inCoreRes, solveWidth, solveHeight, verbosity, progress, predictedMean);
    EXPECT_EQ(EntriesIn(scratchDir), 0) << "scratch files left behind";
    return rows;
  }

  std::vector<float> SolveInMemory(const Photo& photo, int iterations, int verbosity = 0) {
    GradientFiles<float> files(photo, true);
    int sw = SolveWidth(files.workingWidth, 64), sh = SolveSize(files.workingHeight, 64);
    std::vector<float> solution(static_cast<size_t>(sw) * sh * 3, 0.0f);
    MemoryBackedGrid xGrid = files.XGrid(), yGrid = files.YGrid();
    double mean[3];
    PhotoMean(photo, mean);
    SolveParams params = Params(iterations, mean);
    params.verbosity = verbosity;
    SolveInCore<float>(params, Geometry(photo, sw, sh), &xGrid, &yGrid, solution.data());
    return solution;
  }

  Photo coffee;
  std::string filesDir, scratchDir, savedTmp;
  bool hadTmp = false;
};

TEST_F(OutOfCoreSolve, AgreesWithInCoreForBothStorageTypes) {
  struct Case {
    const char* name;
    int inCoreRes;
  };
  const Case cases[] = {
      {"three scratch levels, one nested level", 64},   // 608 x 416 .. 152 x 104; nested 152 x 104
      {"two scratch levels, two nested levels", 128},   // 608 x 416, 304 x 208; nested down to 152 x 104
      {"one scratch level", 256},                       // 304 x 208 < 256^2: the level is finest and coarsest
  };
  std::vector<float> inCore = SolveInMemory(coffee, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sw = 0, sh = 0;
    std::vector<float> halves = SolveFromFiles<float, half>(coffee, 5, c.inCoreRes, sw, sh);
    std::vector<float> floats = SolveFromFiles<float, float>(coffee, 5, c.inCoreRes, sw, sh);
    ASSERT_EQ(sw, 608);
    ASSERT_EQ(sh, 416);
    double halfRms = RmsDifference(halves.data(), inCore.data(), sw, coffee.width, coffee.height);
    double floatRms = RmsDifference(floats.data(), inCore.data(), sw, coffee.width, coffee.height);
    double storageRms = RmsDifference(floats.data(), halves.data(), sw, coffee.width, coffee.height);
    printf("inCoreRes %d: half vs in-core RMS %.4f, float vs in-core RMS %.4f, float vs half RMS %.4f, "
           "photo RMS %.4f\n",
           c.inCoreRes, halfRms, floatRms, storageRms, RmsError(floats.data(), sw, coffee));
    EXPECT_LT(halfRms, 0.01);
    EXPECT_LT(floatRms, 0.005);
    // Half keeps 11 significant bits: values of up to 255 are stored within 1/16 of a grey level.
    EXPECT_LT(storageRms, 0.01);
    EXPECT_LT(RmsError(floats.data(), sw, coffee), 0.005);
    // Every solve row reached the writer.
    for (float v : floats) ASSERT_NE(v, -1.0f);
  }
}

// The channels and the stages of a step are independent, so sharing them over threads changes no bit of the
// rows the writer receives, for either storage and whether the levels above the nested solve are one or three,
// at the exact mean or at the predicted one (whose sums run in row order on each channel's task). Nor does
// splitting the prolongation pass's rows by columns, each thread running every stage of its runs of columns of
// every level, with stores of halves or floats (the finest level alone split, or a coarser one too, so that
// its runs prolong into the finer level's).
TEST_F(OutOfCoreSolve, RowsAreTheSameForEveryThreadCount) {
  struct Case {
    const char* name;
    Photo photo;
    int inCoreRes;
    bool halfStorage;
    bool predictedMean;
    bool splitColumns;
  };
  const Case cases[] = {
      {"three scratch levels of halves", coffee, 64, true, false, false},
      {"one scratch level of floats", coffee, 256, false, false, false},
      {"three scratch levels of halves, predicted mean", coffee, 64, true, true, false},
      {"two scratch levels of floats, predicted mean", coffee, 128, false, true, false},
      {"three scratch levels of halves, rows split by columns", coffee, 64, true, false, true},
      {"two scratch levels of halves split by columns, predicted mean", Synthetic(1040, 320), 256, true, true, true},
      {"two scratch levels of floats split by columns", Synthetic(1040, 320), 256, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sw = 0, sh = 0;
    auto solve = [&](int threads) {
      SetSolverThreads(threads);
      return c.halfStorage
                 ? SolveFromFiles<half, half>(c.photo, 3, c.inCoreRes, sw, sh, 0, false, c.predictedMean)
                 : SolveFromFiles<short, float>(c.photo, 3, c.inCoreRes, sw, sh, 0, false, c.predictedMean);
    };
    std::vector<float> single = solve(1);
    if (c.splitColumns) SetMinSplitColumns(2 * kRoundingBlockColumns);
    for (int threads : {2, 3, 5, 8}) {
      std::vector<float> threaded = solve(threads);
      ASSERT_EQ(threaded.size(), single.size());
      EXPECT_EQ(memcmp(threaded.data(), single.data(), single.size() * sizeof(float)), 0) << threads << " threads";
    }
    SetMinSplitColumns(kDefaultMinSplitColumns);
    SetSolverThreads(1);
    EXPECT_LT(RmsError(single.data(), sw, c.photo), 0.03) << "the rows compared are a solution";
  }
}

// The finished rows are shifted to the requested mean, however few levels run out-of-core.
TEST_F(OutOfCoreSolve, RequestedAverageIsHeld) {
  Photo crop = Crop(coffee, 50, 50, 300, 200);
  GradientFiles<float> files(crop, true);
  WriteFile(filesDir + "/x.grad", files.x);
  WriteFile(filesDir + "/y.grad", files.y);
  int sw = SolveWidth(files.workingWidth, 64), sh = SolveSize(files.workingHeight, 64);
  std::vector<float> rows(static_cast<size_t>(sw) * sh * 3);
  const double average[3] = {0.25, 0.5, 0.75};
  {
    MultiStreamIOClient xSource((filesDir + "/x.grad").c_str(), files.xRowBytes(), files.workingHeight, false, true);
    MultiStreamIOClient ySource((filesDir + "/y.grad").c_str(), files.yRowBytes(), files.workingHeight - 1, false,
                                true);
    MemoryBackedGrid writer(rows.data(), sw * 12, sh);
    SolveParams params = Params(5, average);
    params.inCoreRes = 32;
    SolveOutOfCore<float>(params, Geometry(crop, sw, sh), &xSource, &ySource, &writer);
  }
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (int y = 0; y < crop.height; y++)
      for (int x = 0; x < crop.width; x++) sum += rows[(static_cast<size_t>(3) * y + c) * sw + x];
    EXPECT_NEAR(sum / (crop.width * crop.height), average[c], 1e-4) << "channel " << c;
  }
}

// Written as they finish, the rows are the exact-mean rows moved by one constant per channel, and
// the mean they reach misses the requested one by less than a thousandth of a grey level (what the
// last pass's relaxations move it): on the photo and on a composite of two exposures, with its
// edges inside the solve grid's padding or not, through one to three scratch levels of either storage.
TEST_F(OutOfCoreSolve, PredictedMeanOnlyShiftsTheExactRows) {
  Photo composite = Crop(coffee, 0, 0, 600, 400);
  for (int y = 0; y < composite.height; y++)
    for (int x = composite.width / 3; x < composite.width; x++)
      for (int c = 0; c < 3; c++) {
        // The right part a stop darker and tinted: a seam of steps the solve must smooth over.
        float& value = composite.rgb[(static_cast<size_t>(y) * composite.width + x) * 3 + c];
        value = value * 0.5f + (c == 2 ? 30.0f : 0.0f);
      }
  struct Case {
    const char* name;
    Photo photo;
    int inCoreRes;
    bool halfStorage;
  };
  const Case cases[] = {
      {"photo, three scratch levels of halves", coffee, 64, true},
      {"photo, one scratch level of floats", coffee, 256, false},
      {"composite, two scratch levels of halves", composite, 128, true},
      {"crop inside the padding, floats", Crop(coffee, 37, 21, 290, 170), 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sw = 0, sh = 0;
    auto solve = [&](bool predicted) {
      return c.halfStorage ? SolveFromFiles<float, half>(c.photo, 5, c.inCoreRes, sw, sh, 0, false, predicted)
                           : SolveFromFiles<float, float>(c.photo, 5, c.inCoreRes, sw, sh, 0, false, predicted);
    };
    const std::vector<float> exact = solve(false), predicted = solve(true);
    ASSERT_EQ(predicted.size(), exact.size());
    double requested[3], exactMean[3], predictedMean[3];
    PhotoMean(c.photo, requested);
    SolutionMean(exact.data(), sw, c.photo, exactMean);
    SolutionMean(predicted.data(), sw, c.photo, predictedMean);
    for (int ch = 0; ch < 3; ch++) {
      SCOPED_TRACE(testing::Message() << "channel " << ch);
      EXPECT_NEAR(exactMean[ch], requested[ch], 1e-4);
      const double shift = predictedMean[ch] - exactMean[ch];
      printf("%s, channel %d: predicted mean misses by %.2e\n", c.name, ch, predictedMean[ch] - requested[ch]);
      EXPECT_LT(std::fabs(predictedMean[ch] - requested[ch]), 1e-3);
      // Every row, padding included, moves by the same constant, up to float rounding of values near 255.
      double worst = 0;
      for (int y = 0; y < sh; y++)
        for (int x = 0; x < sw; x++) {
          const size_t i = (static_cast<size_t>(3) * y + ch) * sw + x;
          worst = std::max(worst, std::fabs(predicted[i] - exact[i] - shift));
        }
      EXPECT_LT(worst, 6e-5);
    }
  }
}

TEST_F(OutOfCoreSolve, EverySampleTypeGivesTheFloatResult) {
  Photo crop = Crop(coffee, 100, 100, 250, 180);
  int sw = 0, sh = 0;
  std::vector<float> reference = SolveFromFiles<float, half>(crop, 5, 64, sw, sh);
  const char* names[] = {"half", "short", "int", "double"};
  std::vector<float> results[] = {SolveFromFiles<half, half>(crop, 5, 64, sw, sh),
                                  SolveFromFiles<short, half>(crop, 5, 64, sw, sh),
                                  SolveFromFiles<int, half>(crop, 5, 64, sw, sh),
                                  SolveFromFiles<double, half>(crop, 5, 64, sw, sh)};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(results[i], reference);
  }
}

TEST_F(OutOfCoreSolve, NonSquareSizes) {
  struct Case {
    const char* name;
    int width, height, inCoreRes;
  };
  const Case cases[] = {
      {"wide", 600, 60, 64},  // 608 x 62 and 304 x 31 on scratch files, nested 304 x 31
      {"tall", 60, 400, 32},  // 64 x 416 .. 16 x 104 on scratch files, nested 16 x 104
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Photo crop = Crop(coffee, 0, 0, c.width, c.height);
    int sw = 0, sh = 0;
    std::vector<float> rows = SolveFromFiles<float, half>(crop, 5, c.inCoreRes, sw, sh);
    EXPECT_LT(RmsError(rows.data(), sw, crop), 0.03);
  }
}

// Each verbose line has its format; the levels are listed finest first after a restriction and
// coarsest first after a prolongation.
TEST_F(OutOfCoreSolve, VerboseReportLines) {
  const std::string timing = "#";
  auto error = [](int w, int h) { return "\tError[" + std::to_string(w) + " x " + std::to_string(h) + "] # -> #"; };
  const std::string divergence = "\tInput Divergence: # # -> #";
  auto coarse = [&](int w, int h) {
    return "Coarse Solve[" + std::to_string(w) + " x " + std::to_string(h) + "] (eigen-decomposition): " + timing;
  };
  const std::string residual = "\tResidual: # -> #";
  struct Case {
    const char* name;
    bool outOfCore;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"in-core",
       false,
       {"In-Core Restriction:    " + timing, divergence, error(608, 416), error(304, 208), error(152, 104),
        coarse(152, 104), residual, "In-Core Prolongation:    " + timing, error(152, 104), error(304, 208),
        error(608, 416)}},
      {"out-of-core",
       true,
       {"Out-Of-Core Restriction:    " + timing, divergence, error(608, 416), error(304, 208),
        "In-Core Restriction: " + timing, error(304, 208), error(152, 104),
        coarse(152, 104), residual, "In-Core Prolongation:    " + timing, error(152, 104), error(304, 208),
        "Out-Of-Core Prolongation:    " + timing, error(304, 208), error(608, 416),
        "\tMean prediction error: # # #"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    int sw = 0, sh = 0;
    if (c.outOfCore)
      SolveFromFiles<float, half>(coffee, 2, 128, sw, sh, 2);
    else
      SolveInMemory(coffee, 2, 2);
    std::string printed = ::testing::internal::GetCapturedStdout();
    std::istringstream stream(printed);
    std::string line;
    size_t index = 0;
    while (std::getline(stream, line)) {
      ASSERT_LT(index, c.lines.size()) << "extra line: " << line;
      EXPECT_TRUE(Matches(line, c.lines[index])) << "line " << index << ": " << line;
      index++;
    }
    EXPECT_EQ(index, c.lines.size()) << printed;
  }
}

TEST_F(OutOfCoreSolve, ProgressLinesWhenAsked) {
  Photo crop = Crop(coffee, 0, 0, 100, 60);
  ::testing::internal::CaptureStderr();
  int sw = 0, sh = 0;
  SolveFromFiles<float, half>(crop, 2, 32, sw, sh, 0, true);
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Standard error is no terminal here: a line per 5% of each pass, each pass ending at 100%.
  std::istringstream stream(printed);
  std::string line;
  std::vector<std::string> finished;
  size_t lines = 0;
  while (std::getline(stream, line)) {
    lines++;
    if (line.find(" 100%") != std::string::npos) finished.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(finished, (std::vector<std::string>{"Restriction", "Prolongation"})) << printed;
  EXPECT_LE(lines, 40u) << printed;
  EXPECT_GE(lines, 10u) << printed;
}

}  // namespace
