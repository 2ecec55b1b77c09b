// relumine-mpi against relumine on the same gradients: 1 to 4 ranks, in memory and out-of-core, uneven bands, the overlapped exchange, the coarse level's traffic, refusals (a rank's share too large for it) and a failing rank.
#include <Imath/half.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/program_runner.h"
#include "image/image_factory.h"
#include "multigrid/solve_drivers.h"
#include "relumine/solve_plan.h"
#include "relumine_mpi/band_layout.h"

namespace {

// mpirun as root needs Open MPI's consent; --oversubscribe lets four ranks share two cores.
ProgramResult RunRanks(int ranks, const std::vector<std::string>& arguments, const std::string& directory,
                       const std::string& wrapper = "") {
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
#ifdef MPI_LEAK_SUPPRESSIONS
  // The ranks' leak check passes over what Open MPI keeps until exit, its modules kept loaded so
  // that the reports name them (with whole stacks); this process's own check read its options
  // when it started.
  setenv("LSAN_OPTIONS", "suppressions=" MPI_LEAK_SUPPRESSIONS ":print_suppressions=0", 1);
  setenv("LD_PRELOAD", MPI_KEEP_LOADED_MODULES, 1);
  static const std::string sanitizerOptions =
      std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
      ":verify_asan_link_order=0:fast_unwind_on_malloc=0";
  setenv("ASAN_OPTIONS", sanitizerOptions.c_str(), 1);
#endif
#ifdef MPI_RACE_SUPPRESSIONS
  static const std::string raceOptions = std::string(getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "") +
                                         ":suppressions=" MPI_RACE_SUPPRESSIONS;
  setenv("TSAN_OPTIONS", raceOptions.c_str(), 1);
#endif
  std::vector<std::string> all = {"--oversubscribe", "-np", std::to_string(ranks)};
  if (!wrapper.empty()) {
    all.insert(all.end(), {"sh", "-c", wrapper, "relumine-mpi"});
  }
  all.push_back(RELUMINE_MPI_PATH);
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(MPIEXEC_PATH, all, directory);
}

// A photo-like test image with smooth shading, sharp edges and fine texture.
float Sample(int x, int y, int c) {
  double v = 90 + 60 * std::sin(x * 0.013 + c) * std::cos(y * 0.021) + ((x / 17 + y / 11) % 3) * 25;
  v += ((x * 7919 + y * 104729 + c * 13) % 97) * 0.3;
  return static_cast<float>(v);
}

// The gradients (--noPad shape) of that image, with the right part 30 grey levels brighter and no
// X gradient across the seam between the two: a field no image has, which the solve must spread.
void WriteGradients(const std::string& directory, int width, int height) {
  const int seam = width * 2 / 5;
  auto value = [&](int x, int y, int c) { return Sample(x, y, c) + (x > seam ? 30.0f : 0.0f); };
  std::vector<float> xs, ys;
  for (int y = 0; y < height; y++)
    for (int x = 0; x + 1 < width; x++)
      for (int c = 0; c < 3; c++) xs.push_back(x == seam ? 0.0f : value(x + 1, y, c) - value(x, y, c));
  for (int y = 0; y + 1 < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) ys.push_back(value(x, y + 1, c) - value(x, y, c));
  FILE* file = fopen((directory + "/x.float").c_str(), "wb");
  fwrite(xs.data(), sizeof(float), xs.size(), file);
  fclose(file);
  file = fopen((directory + "/y.float").c_str(), "wb");
  fwrite(ys.data(), sizeof(float), ys.size(), file);
  fclose(file);
}

struct RawImage {
  int width = 0, height = 0;
  std::vector<float> samples;  // interleaved RGB
  float at(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * 3 + c]; }
};

// A raw image of float, half or double samples (by the extension), as floats.
RawImage ReadRaw(const std::string& path) {
  RawImage image;
  std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 8) return image;
  int32_t size[2];
  memcpy(size, bytes.data(), 8);
  image.width = size[0];
  image.height = size[1];
  const std::string extension = path.substr(path.rfind('.') + 1);
  const size_t sampleSize = extension == "double" ? 8 : extension == "half" ? 2 : 4;
  image.samples.resize(static_cast<size_t>(image.width) * image.height * 3);
  if (bytes.size() < 8 + image.samples.size() * sampleSize) return RawImage();
  for (size_t i = 0; i < image.samples.size(); i++) {
    const char* at = bytes.data() + 8 + i * sampleSize;
    if (sampleSize == 8) {
      double value;
      memcpy(&value, at, 8);
      image.samples[i] = static_cast<float>(value);
    } else if (sampleSize == 2) {
      half value;
      uint16_t bits;
      memcpy(&bits, at, 2);
      value.setBits(bits);
      image.samples[i] = value;
    } else {
      memcpy(&image.samples[i], at, 4);
    }
  }
  return image;
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/relumine_mpi_test.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~ScratchDirectory() { std::system(("rm -rf " + QuoteForShell(path)).c_str()); }
  std::string path;
};

// The names in a directory, "." and ".." aside.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  ProgramResult listing = RunProgram("/bin/ls", {"-A", directory});
  size_t start = 0;
  while (start < listing.out.size()) {
    size_t end = listing.out.find('\n', start);
    if (end == std::string::npos) end = listing.out.size();
    if (end > start) names.push_back(listing.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

struct Agreement {
  double rms = 0, largest = 0, largestEdgeStep = 0;
};

// How far `image` is from `reference`, and the largest change of that difference from one column
// to the next across the band edges of `ranks` ranks (a seam the bands would leave).
Agreement Compare(const RawImage& reference, const RawImage& image, const std::vector<int>& edges) {
  Agreement agreement;
  double squares = 0;
  for (size_t i = 0; i < reference.samples.size(); i++) {
    double d = image.samples[i] - reference.samples[i];
    squares += d * d;
    agreement.largest = std::max(agreement.largest, std::fabs(d));
  }
  agreement.rms = std::sqrt(squares / reference.samples.size());
  for (int edge : edges) {
    if (edge <= 0 || edge >= reference.width) continue;
    for (int y = 0; y < reference.height; y++)
      for (int c = 0; c < 3; c++) {
        double before = image.at(edge - 1, y, c) - reference.at(edge - 1, y, c);
        double after = image.at(edge, y, c) - reference.at(edge, y, c);
        agreement.largestEdgeStep = std::max(agreement.largestEdgeStep, std::fabs(after - before));
      }
  }
  return agreement;
}

// The finest band starts of `ranks` ranks over a --noPad solve of width x height, as
// relumine-mpi deals them out.
std::vector<int> BandEdges(int width, int height, int inCoreRes, int iterations, int ranks) {
  SolvePlan plan = MakeSolvePlan(width, height, true, 64, inCoreRes, iterations, nullptr);
  const int solveWidth = plan.solveWidth;
  const int chainLevels = CountLevels(plan.solveWidth, plan.solveHeight, plan.inCore ? 64 : inCoreRes);
  std::vector<int> edges;
  std::string problem;
  for (int r = 1; r < ranks; r++) {
    BandLayout layout;
    if (MakeBandLayout(solveWidth, chainLevels, ranks, r, layout, problem)) edges.push_back(layout.level[0].bandStart);
  }
  return edges;
}

// The labels of the printed lines ("Average", "Solver Time", ...), in order.
std::vector<std::string> LineLabels(const std::string& text) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    labels.push_back(line.substr(0, line.find(':')));
    start = end + 1;
  }
  return labels;
}

struct SolveCase {
  const char* name;
  int width, height;
  int inCoreRes, iterations;
  std::vector<std::string> options;
  // Raw float and half outputs are written by every rank in place, others through rank 0.
  const char* extension;
};

// Each case solved by relumine once and by relumine-mpi on 1, 2, 3 and 4 ranks. The bounds are
// far inside the half grey level that would show: the bands differ from the single process only
// in which neighbour values a row's relaxation sees near a band edge.
TEST(RelumineMpi, AgreesWithRelumineOnOneToFourRanks) {
  const SolveCase cases[] = {
      // A 784 x 300 solve grid of three levels, all shared: 49 four-column units at the third
      // (16 columns each at the finest), 16 and 17 on three ranks, 12 and 13 on four.
      {"in memory", 777, 300, 1024, 5, {}, "double"},
      // 600 x 400, two levels out-of-core: 75 units at the second level.
      {"out-of-core", 600, 400, 128, 5, {"--inCoreRes", "128"}, "float"},
      {"out-of-core, three sweeps", 777, 300, 100, 3, {"--inCoreRes", "100", "--iters", "3"}, "float"},
  };
  for (const SolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    WriteGradients(directory.path, c.width, c.height);
    std::vector<std::string> arguments = {"--inX", "x.float", "--inY", "y.float", "--width", std::to_string(c.width),
                                          "--height", std::to_string(c.height), "--noPad", "--average", "120", "100",
                                          "80", "--threads", "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    std::vector<std::string> single = arguments;
    const std::string singleName = std::string("single.") + c.extension;
    const std::string bandedName = std::string("banded.") + c.extension;
    single.insert(single.end(), {"--out", singleName});
    ProgramResult reference = RunProgram(RELUMINE_PATH, single, directory.path);
    ASSERT_EQ(reference.status, 0) << reference.err;
    RawImage expected = ReadRaw(directory.path + "/" + singleName);
    ASSERT_EQ(expected.width, c.width);
    for (int ranks = 1; ranks <= 4; ranks++) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks");
      std::vector<std::string> banded = arguments;
      banded.insert(banded.end(), {"--out", bandedName});
      ProgramResult run = RunRanks(ranks, banded, directory.path);
      ASSERT_EQ(run.status, 0) << run.err;
      // The same lines as relumine prints, in the same order.
      EXPECT_EQ(LineLabels(run.out), LineLabels(reference.out)) << run.out;
      RawImage image = ReadRaw(directory.path + "/" + bandedName);
      ASSERT_EQ(image.width, c.width);
      ASSERT_EQ(image.height, c.height);
      Agreement agreement = Compare(expected, image, BandEdges(c.width, c.height, c.inCoreRes, c.iterations, ranks));
      EXPECT_LT(agreement.rms, 0.005);
      EXPECT_LT(agreement.largest, 0.05);
      EXPECT_LT(agreement.largestEdgeStep, 0.025);
    }
  }
}

// Half images are written in place too: nearly every sample equals relumine's, and none is off by
// a quarter of a grey level (the bands move the values by hundredths, up to about 0.13 out-of-core
// where the chain's lower levels are not shared, and a value near a rounding boundary of half
// storage may round the other way).
TEST(RelumineMpi, HalfOutputsAgreeWithinAQuarterGreyLevel) {
  ScratchDirectory directory;
  WriteGradients(directory.path, 301, 203);
  std::vector<std::string> arguments = {"--inX", "x.float", "--inY", "y.float", "--width", "301", "--height", "203",
                                        "--noPad", "--average", "120", "100", "80", "--threads", "1",
                                        "--inCoreRes", "64"};
  std::vector<std::string> single = arguments, banded = arguments;
  single.insert(single.end(), {"--out", "single.half"});
  banded.insert(banded.end(), {"--out", "banded.half"});
  ASSERT_EQ(RunProgram(RELUMINE_PATH, single, directory.path).status, 0);
  ProgramResult run = RunRanks(3, banded, directory.path);
  ASSERT_EQ(run.status, 0) << run.err;
  RawImage expected = ReadRaw(directory.path + "/single.half"), image = ReadRaw(directory.path + "/banded.half");
  ASSERT_EQ(image.samples.size(), expected.samples.size());
  ASSERT_FALSE(image.samples.empty());
  int differing = 0;
  float largest = 0;
  for (size_t i = 0; i < expected.samples.size(); i++) {
    const float difference = std::fabs(image.samples[i] - expected.samples[i]);
    if (difference > 0) differing++;
    largest = std::max(largest, difference);
  }
  EXPECT_LT(largest, 0.25f);
  EXPECT_LT(differing, static_cast<int>(expected.samples.size() / 20));
}

// An image read through the project's readers (PNG, TIFF), as floats.
RawImage ReadImage(const std::string& path) {
  RawImage image;
  bool hasAlpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), image.width, image.height, hasAlpha);
  if (!reader) return RawImage();
  for (int y = 0; y < image.height; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int x = 0; x < image.width; x++)
      for (int c = 0; c < 3; c++) image.samples.push_back(row[static_cast<size_t>(c) * image.width + x]);
    reader->advance();
  }
  return image;
}

// The line of `out` that starts with `label`, without its end.
std::string LineOf(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// Out-of-core every output but a single-precision one takes its rows as the last pass finishes
// them, at the mean predicted before it, as relumine's does. One rank writes relumine's bytes,
// misses the mean by as much and moves as many scratch bytes, whether the rows go through rank
// 0's writer (PNG, 16-bit TIFF) or in place (half); a float image keeps the exact mean through
// its scratch copy of the finished rows. On three ranks every streamed row reaches its place: the
// image stays within the bands' bound of relumine's, plus a step of its format.
TEST(RelumineMpi, OutOfCoreOutputsTakeTheRowsAsTheyFinish) {
  const struct {
    const char* extension;
    std::vector<std::string> options;
    float step;  // of the format near the image's values
  } outputs[] = {
      {"half", {}, 0.125f},
      {"png", {}, 1.0f},
      {"tif", {"--depth", "16"}, 1.0f / 257},
      {"float", {}, 0.0f},
  };
  ScratchDirectory directory;
  WriteGradients(directory.path, 601, 203);
  const std::vector<std::string> arguments = {"--inX", "x.float", "--inY", "y.float", "--width", "601", "--height",
                                              "203", "--noPad", "--average", "120", "100", "80", "--threads", "1",
                                              "--inCoreRes", "64", "--verbose"};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.extension);
    std::vector<std::string> single = arguments;
    single.insert(single.end(), output.options.begin(), output.options.end());
    std::vector<std::string> banded = single;
    const std::string singleName = std::string("single.") + output.extension;
    const std::string bandedName = std::string("banded.") + output.extension;
    single.insert(single.end(), {"--out", singleName});
    banded.insert(banded.end(), {"--out", bandedName});
    ProgramResult reference = RunProgram(RELUMINE_PATH, single, directory.path);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string expectedBytes = ReadWholeFile(directory.path + "/" + singleName);
    ASSERT_FALSE(expectedBytes.empty());
    ProgramResult one = RunRanks(1, banded, directory.path);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(ReadWholeFile(directory.path + "/" + bandedName) == expectedBytes);
    for (const char* label : {"\tMean prediction error: ", "Average: ", "I/O (Read/Write): "}) {
      EXPECT_NE(LineOf(reference.out, label), "") << reference.out;
      EXPECT_EQ(LineOf(one.out, label), LineOf(reference.out, label)) << one.out;
    }

    ProgramResult three = RunRanks(3, banded, directory.path);
    ASSERT_EQ(three.status, 0) << three.err;
    // The prediction misses the finished rows' mean (before clipping to the format's range) by as
    // little (relumine's miss is 1.6e-4 here) when every rank sums its own columns.
    double miss[3] = {};
    ASSERT_EQ(sscanf(LineOf(three.out, "\tMean prediction error: ").c_str(), "\tMean prediction error: %lf %lf %lf",
                     &miss[0], &miss[1], &miss[2]),
              3)
        << three.out;
    for (double channel : miss) EXPECT_LT(std::fabs(channel), 1e-3);
    const bool raw = output.options.empty() && std::string(output.extension) != "png";
    RawImage expected = raw ? ReadRaw(directory.path + "/" + singleName) : ReadImage(directory.path + "/" + singleName);
    RawImage image = raw ? ReadRaw(directory.path + "/" + bandedName) : ReadImage(directory.path + "/" + bandedName);
    ASSERT_EQ(image.width, 601);
    ASSERT_EQ(image.samples.size(), expected.samples.size());
    float largest = 0;
    for (size_t i = 0; i < expected.samples.size(); i++)
      largest = std::max(largest, std::fabs(image.samples[i] - expected.samples[i]));
    EXPECT_LE(largest, 0.05f + output.step);
  }
}

// The halo travels while each step forms its residual and its finished rows, which read no halo
// column that the step's exchange changes: the output is the same to the byte as with every
// exchange completed before the residual (RELUMINE_MPI_BLOCKING_HALO=1), in memory and
// out-of-core, on 2 and 3 ranks of several solver threads.
TEST(RelumineMpi, OverlappedHaloExchangeGivesTheBytesOfTheBlockingOne) {
  struct OverlapCase {
    const char* name;
    int width, height;
    std::vector<std::string> options;
  };
  const OverlapCase cases[] = {
      {"in memory", 777, 300, {"--threads", "3"}},
      {"out-of-core, four levels", 1200, 700, {"--inCoreRes", "128", "--threads", "2"}},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    WriteGradients(directory.path, c.width, c.height);
    std::vector<std::string> arguments = {"--inX", "x.float", "--inY", "y.float", "--width", std::to_string(c.width),
                                          "--height", std::to_string(c.height), "--noPad", "--out", "o.float"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    for (int ranks : {2, 3}) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks");
      std::string outputs[2];
      for (int blocking = 0; blocking < 2; blocking++) {
        setenv("RELUMINE_MPI_BLOCKING_HALO", blocking ? "1" : "0", 1);
        ProgramResult run = RunRanks(ranks, arguments, directory.path);
        unsetenv("RELUMINE_MPI_BLOCKING_HALO");
        ASSERT_EQ(run.status, 0) << run.err;
        outputs[blocking] = ReadWholeFile(directory.path + "/o.float");
      }
      ASSERT_EQ(outputs[0].size(), 8 + 12u * c.width * c.height);
      EXPECT_TRUE(outputs[0] == outputs[1]);
    }
  }
}

// The coarse level is solved on rank 0 alone: rank 0 receives the other ranks' columns of its
// right-hand side and solution (24 bytes a coarse pixel), every other rank only its band of the
// solution back, halo columns included (12 bytes a pixel), not the whole level.
TEST(RelumineMpi, TheCoarseLevelGoesToRankZeroAndComesBackAsBands) {
  ScratchDirectory directory;
  WriteGradients(directory.path, 600, 400);
  ProgramResult run = RunRanks(3,
                               {"--inX", "x.float", "--inY", "y.float", "--width", "600", "--height", "400", "--noPad",
                                "--inCoreRes", "128", "--threads", "1", "--verbose", "--out", "o.float"},
                               directory.path);
  ASSERT_EQ(run.status, 0) << run.err;
  SolvePlan plan = MakeSolvePlan(600, 400, true, 64, 128, 5, nullptr);
  const int chainLevels = CountLevels(plan.solveWidth, plan.solveHeight, 128);
  std::vector<BandLayout> layouts(3);
  std::string problem;
  for (int r = 0; r < 3; r++) ASSERT_TRUE(MakeBandLayout(plan.solveWidth, chainLevels, 3, r, layouts[r], problem));
  const BandLevel& coarse0 = layouts[0].level[layouts[0].levels - 1];
  const double coarseHeight = plan.solveHeight >> (layouts[0].levels - 1);
  for (int r = 0; r < 3; r++) {
    const BandLevel& band = layouts[r].level[layouts[r].levels - 1];
    const double expected = r == 0 ? 24.0 * (coarse0.levelWidth - coarse0.bandWidth) * coarseHeight
                                   : 12.0 * band.rowWidth() * coarseHeight;
    const std::string label = "Rank " + std::to_string(r) + ": ";
    const size_t line = run.out.find(label);
    ASSERT_NE(line, std::string::npos) << run.out;
    const size_t at = run.out.find("coarse level ", line);
    ASSERT_NE(at, std::string::npos) << run.out;
    const double megabytes = std::atof(run.out.c_str() + at + 13);
    EXPECT_NEAR(megabytes, expected / 1048576.0, 0.051) << label;
  }
}

// Gradient files of the right length for a width x height image with the padding, holding no data
// (sparse): a refusal must come before they are read.
void WriteSparseGradients(const std::string& directory, long long width, long long height) {
  for (const auto& [name, bytes] : {std::pair<const char*, long long>{"/x.int16", width * (height + 1) * 6},
                                    std::pair<const char*, long long>{"/y.int16", (width + 1) * height * 6}}) {
    const std::string path = directory + name;
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    ASSERT_EQ(truncate(path.c_str(), bytes), 0);
  }
}

// A tmpfs of `bytes` mounted on `path` while the object lives (root only).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, long long bytes) : path(path) {
    mkdir(path.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount(path.c_str());
  }
  bool mounted = false;

 private:
  std::string path;
};

// The lines of a job's standard error that relumine-mpi wrote (mpirun adds its own, framed by dashes).
std::vector<std::string> RankLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& label : LineLabels(err))
    if (label.rfind("Rank ", 0) == 0) lines.push_back(label);
  return lines;
}

// Each rank checks its own share before anything is read: a rank whose band does not fit its
// memory (an address-space limit on that rank alone) or whose --temp has too little space says so
// in one line with its name, suggesting an --inCoreRes that then runs under the same limit, and
// the job ends with status 1, leaving nothing behind.
TEST(RelumineMpi, ARankWhoseShareDoesNotFitIsNamedBeforeTheSolve) {
  ScratchDirectory directory;
  WriteSparseGradients(directory.path, 4000, 3000);
  for (int r = 0; r < 3; r++) mkdir((directory.path + "/t" + std::to_string(r)).c_str(), 0700);
  const std::vector<std::string> arguments = {"--inX", "x.int16", "--inY", "y.int16", "--out", "o.png", "--width",
                                              "4000", "--height", "3000", "--threads", "1", "--temp",
                                              directory.path + "/t%r"};
  const std::vector<std::string> leftAlone = {"t0", "t1", "t2", "x.int16", "y.int16"};
  {
    SCOPED_TRACE("scratch space of rank 1");
    SmallFileSystem small(directory.path + "/t1", 4 << 20);
    if (!small.mounted) {
      printf("scratch space not checked: cannot mount a tmpfs here (needs root)\n");
    } else {
      // Two out-of-core levels of rank 1's band (1384 columns with its halo at 4096 x 3040, 700
      // at 2048 x 1520) in half stores of three samples. A PNG takes the finished rows as they
      // come; a float image keeps the 1368 finished columns as floats until the mean is known.
      const long long stores = 2LL * (1384 * 3040 + 700 * 1520) * 3 * 2;
      const struct {
        const char* out;
        long long bytes;
      } outputs[] = {{"o.png", stores}, {"o.float", stores + 1368LL * 3040 * 12}};
      for (const auto& output : outputs) {
        SCOPED_TRACE(output.out);
        std::vector<std::string> run = arguments;
        run[5] = output.out;
        ProgramResult refused = RunRanks(3, run, directory.path);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(RankLines(refused.err), std::vector<std::string>{"Rank 1"}) << refused.err;
        EXPECT_NE(refused.err.find("Rank 1: the out-of-core band needs " +
                                   std::to_string((output.bytes + (1 << 20) - 1) >> 20) + " MB of scratch space in " +
                                   directory.path + "/t1, but only 4 MB are free\n"),
                  std::string::npos)
            << refused.err;
        EXPECT_TRUE(Entries(directory.path + "/t1").empty());
      }
    }
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // shadow memory passes any address-space limit
  {
    SCOPED_TRACE("memory of rank 2");
    const std::string limit = "if [ \"$OMPI_COMM_WORLD_RANK\" = 2 ]; then ulimit -v 200000; fi; exec \"$@\"";
    // 4096 x 3040 in memory: rank 2's band of 1408 columns needs about 176 MB (its finished rows
    // kept over its finest level's stored solution), more than the 200 MB of address space leave
    // beside what Open MPI maps.
    std::vector<std::string> inCore = arguments;
    inCore.insert(inCore.end(), {"--inCoreRes", "4096"});
    ProgramResult refused = RunRanks(3, inCore, directory.path, limit);
    EXPECT_EQ(refused.status, 1);
    ASSERT_EQ(RankLines(refused.err), std::vector<std::string>{"Rank 2"}) << refused.err;
    const std::string start = "Rank 2: the in-core band of columns 2688-4095, with its share of the coarse level of ";
    EXPECT_NE(refused.err.find(start), std::string::npos) << refused.err;
    const std::string marker = "use a smaller --inCoreRes (";
    const size_t at = refused.err.find(marker);
    ASSERT_NE(at, std::string::npos) << refused.err;
    std::string suggested = refused.err.substr(at + marker.size());
    suggested = suggested.substr(0, suggested.find(' '));
    EXPECT_NE(refused.err.find(suggested + " or less solves it out-of-core)\n"), std::string::npos) << refused.err;
    EXPECT_EQ(Entries(directory.path), leftAlone);
    // The suggestion runs under the same limit; one more leaves the whole solve grid to the coarse
    // level, whose rows rank 2 cannot hold.
    std::vector<std::string> advised = arguments, beyond = arguments;
    advised.insert(advised.end(), {"--inCoreRes", suggested});
    beyond.insert(beyond.end(), {"--inCoreRes", std::to_string(std::stoi(suggested) + 1)});
    ProgramResult run = RunRanks(3, advised, directory.path, limit);
    EXPECT_EQ(run.status, 0) << run.err;
    std::remove((directory.path + "/o.png").c_str());
    ProgramResult over = RunRanks(3, beyond, directory.path, limit);
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("Rank 2: the out-of-core band of columns"), std::string::npos) << over.err;
    EXPECT_EQ(Entries(directory.path), leftAlone);
  }
#endif
  EXPECT_EQ(Entries(directory.path), leftAlone);
}

// A band narrower than the halo the stencil needs is refused before anything is read; the ranks
// it names run.
TEST(RelumineMpi, BandsTooNarrowAreRefusedWithTheRanksThatFit) {
  ScratchDirectory directory;
  WriteGradients(directory.path, 20, 12);
  std::vector<std::string> arguments = {"--inX", "x.float", "--inY", "y.float", "--width", "20", "--height", "12",
                                        "--noPad", "--minMGRes", "8", "--out", "narrow.float"};
  ProgramResult refused = RunRanks(4, arguments, directory.path);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("The solve grid's 20 columns leave 4 ranks bands narrower than the 8 columns each "
                             "needs: run on at most 2 ranks\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Entries(directory.path), (std::vector<std::string>{"x.float", "y.float"}));
  ProgramResult run = RunRanks(2, arguments, directory.path);
  EXPECT_EQ(run.status, 0) << run.err;
}

// Command-line mistakes are reported once, by rank 0; a check that fails on one rank only (its
// own --temp) is reported with the rank's name; --version succeeds.
TEST(RelumineMpi, CheckedCommandLinesSpeakOnceOrNameTheRank) {
  ScratchDirectory directory;
  WriteGradients(directory.path, 40, 20);
  ProgramResult mistake = RunRanks(3, {"--iters", "0", "--inX", "x.float", "--inY", "y.float", "--out", "o.float",
                                       "--width", "40", "--height", "20"},
                                   directory.path);
  EXPECT_EQ(mistake.status, 1);
  const std::string line = "Iterations must be at least 1: 0\n";
  ASSERT_NE(mistake.err.find(line), std::string::npos) << mistake.err;
  EXPECT_EQ(mistake.err.find(line), mistake.err.rfind(line)) << mistake.err;

  mkdir((directory.path + "/t0").c_str(), 0700);
  mkdir((directory.path + "/t1").c_str(), 0700);
  ProgramResult missingTemp = RunRanks(3, {"--inX", "x.float", "--inY", "y.float", "--out", "o.float", "--width", "40",
                                           "--height", "20", "--noPad", "--temp", directory.path + "/t%r"},
                                       directory.path);
  EXPECT_EQ(missingTemp.status, 1);
  EXPECT_NE(missingTemp.err.find("Rank 2: --temp " + directory.path + "/t2 is not a writable directory\nRank 2: \t"),
            std::string::npos)
      << missingTemp.err;
  EXPECT_EQ(missingTemp.err.find("Rank 1:"), std::string::npos) << missingTemp.err;

  ProgramResult version = RunRanks(2, {"--version"}, directory.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("relumine-mpi ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
}

// A rank that fails while solving (rank 2 may write only 200 KB, its scratch files need more)
// ends the job with status 1 and its name and reason, and leaves no file behind on any rank.
TEST(RelumineMpi, AFailingRankEndsTheJobAndLeavesNothing) {
  ScratchDirectory directory;
  WriteGradients(directory.path, 301, 203);
  for (int r = 0; r < 3; r++) mkdir((directory.path + "/t" + std::to_string(r)).c_str(), 0700);
  ProgramResult run = RunRanks(3,
                               {"--inX", "x.float", "--inY", "y.float", "--out", "out.png", "--width", "301", "--height",
                                "203", "--noPad", "--inCoreRes", "64", "--threads", "1", "--temp",
                                directory.path + "/t%r"},
                               directory.path,
                               "if [ \"$OMPI_COMM_WORLD_RANK\" = 2 ]; then ulimit -f 200; fi; exec \"$@\"");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Rank 2: Failed to write file: scratch file in " + directory.path + "/t2\n\tFile too large"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Entries(directory.path), (std::vector<std::string>{"t0", "t1", "t2", "x.float", "y.float"}));
  for (int r = 0; r < 3; r++) EXPECT_TRUE(Entries(directory.path + "/t" + std::to_string(r)).empty());
}

}  // namespace
