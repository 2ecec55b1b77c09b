// Throughput of the in-core solve on generated gradients and of the out-of-core solve on gradient files.
#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "grid/io_counters.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "multigrid/channel_team.h"
#include "multigrid/solve_drivers.h"
#include "relumine/solve_plan.h"
#include "support/timing.h"

namespace {

// SOLVER_VERBOSE and SOLVER_PROGRESS ask for the solver's reports.
SolveParams Params(int iterations, const double mean[3]) {
  SolveParams params;
  params.iterations = iterations;
  params.verbosity = getenv("SOLVER_VERBOSE") ? 2 : 0;
  params.progress = getenv("SOLVER_PROGRESS") != nullptr;
  for (int c = 0; c < 3; c++) params.average[c] = mean[c];
  return params;
}

SolveGeometry Geometry(int width, int height, int solveWidth, int solveHeight) {
  SolveGeometry geometry;
  geometry.imageWidth = width;
  geometry.imageHeight = height;
  geometry.solveWidth = solveWidth;
  geometry.solveHeight = solveHeight;
  return geometry;
}

// The solve grid relumine takes for a working grid of wp x hp at the default --minMGRes.
void SolveGridOf(int wp, int hp, bool padded, int iterations, int& sw, int& sh) {
  SolveGrid grid = ChooseSolveGrid(wp, hp, padded, 64, iterations);
  sw = static_cast<int>(grid.width);
  sh = static_cast<int>(grid.height);
}

float Pixel(int x, int y, int c) {
  double v = 128 + 60 * std::sin(0.0021 * x * (c + 1) + 0.0013 * y) + 30 * std::cos(0.017 * y - 0.011 * x * c) +
             ((x * 7 + y * 13 + c * 5) % 23);
  return static_cast<float>(std::floor(std::fmin(255.0, std::fmax(0.0, v))));
}

uint64_t PeakMegabytes() {
  uint64_t current = 0, peak = 0;
  GetMemoryUsage(current, peak);
  return peak >> 20;
}

// Receives the solve rows and compares every 16th image row with the generated image.
class CheckingWriter : public StreamingGrid {
 public:
  CheckingWriter(int solveWidth, int solveHeight, int width, int height)
      : solveWidth(solveWidth), solveHeight(solveHeight), width(width), height(height),
        row(static_cast<size_t>(solveWidth) * 3) {}
  int rows() const override { return solveHeight; }
  int rowSize() const override { return solveWidth * 12; }
  void* operator[](int r) override {
    current = r;
    return row.data();
  }
  void advance() override {
    if (current < height && current % 16 == 0)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) {
          double d = row[static_cast<size_t>(c) * solveWidth + x] - Pixel(x, current, c);
          sums[c] += d;
          squares[c] += d * d;
        }
  }
  // The RMS distance to the image once each channel's constant offset is taken out.
  double Rms() const {
    double pixels = static_cast<double>(width) * ((height + 15) / 16), total = 0;
    for (int c = 0; c < 3; c++) total += squares[c] / pixels - (sums[c] / pixels) * (sums[c] / pixels);
    return std::sqrt(total / 3);
  }

 private:
  int solveWidth, solveHeight, width, height;
  std::vector<float> row;
  int current = 0;
  double sums[3] = {}, squares[3] = {};
};

void Report(const char* what, int width, int height, int solveWidth, int solveHeight, double seconds, double rms) {
  double megapixels = static_cast<double>(solveWidth) * solveHeight / 1e6;
  printf("%s, %d thread(s): image %d x %d, solve %d x %d (%.1f MP) in %.2f s: %.2f MP/s, peak memory %llu MB, "
         "RMS %.3f\n",
         what, SolverThreads(), width, height, solveWidth, solveHeight, megapixels, seconds, megapixels / seconds,
         static_cast<unsigned long long>(PeakMegabytes()), rms);
  printf("I/O (Read/Write): %lld / %lld MB\n", static_cast<long long>(bytesRead) >> 20,
         static_cast<long long>(bytesWritten) >> 20);
}

// The image, pixel-interleaved, computed on every processor: the solve is what is timed.
std::vector<float> MakeImage(int width, int height) {
  std::vector<float> image(static_cast<size_t>(width) * height * 3);
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; t++)
    threads.emplace_back([&, t] {
      for (int y = static_cast<int>(t); y < height; y += static_cast<int>(workers))
        for (int x = 0; x < width; x++)
          for (int c = 0; c < 3; c++) image[(static_cast<size_t>(y) * width + x) * 3 + c] = Pixel(x, y, c);
    });
  for (std::thread& thread : threads) thread.join();
  return image;
}

// padded: the working grid has one more column and row, where the image steps to 0 (as patchmeld
// writes gradients); otherwise the gradients are the forward differences inside the image only.
// The solve runs `repeats` times; each time is printed (unless quiet) and the shortest returned.
double InCore(int width, int height, int iterations, bool padded, int repeats, bool quiet = false) {
  int wp = width + (padded ? 1 : 0), hp = height + (padded ? 1 : 0);
  int sw = 0, sh = 0;
  SolveGridOf(wp, hp, padded, iterations, sw, sh);
  std::vector<float> image = MakeImage(width, height);
  auto value = [&](int x, int y, int c) {
    return (x < width && y < height) ? image[(static_cast<size_t>(y) * width + x) * 3 + c] : 0.0f;
  };
  std::vector<float> xs(static_cast<size_t>(wp - 1) * hp * 3), ys(static_cast<size_t>(wp) * (hp - 1) * 3);
  for (int y = 0; y < hp; y++)
    for (int x = 0; x + 1 < wp; x++)
      for (int c = 0; c < 3; c++) xs[(static_cast<size_t>(y) * (wp - 1) + x) * 3 + c] = value(x + 1, y, c) - value(x, y, c);
  for (int y = 0; y + 1 < hp; y++)
    for (int x = 0; x < wp; x++)
      for (int c = 0; c < 3; c++) ys[(static_cast<size_t>(y) * wp + x) * 3 + c] = value(x, y + 1, c) - value(x, y, c);
  MemoryBackedGrid xGrid(xs.data(), (wp - 1) * 12, hp), yGrid(ys.data(), wp * 12, hp - 1);
  double mean[3] = {0, 0, 0};
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (size_t i = static_cast<size_t>(c); i < image.size(); i += 3) sum += image[i];
    mean[c] = sum / (static_cast<double>(width) * height);
  }
  double best = 0;
  for (int repeat = 0; repeat < repeats; repeat++) {
    std::vector<float> solution(static_cast<size_t>(sw) * sh * 3, 0.0f);
    double start = GetTime();
    SolveInCore<float>(Params(iterations, mean), Geometry(width, height, sw, sh), &xGrid, &yGrid, solution.data());
    double seconds = GetTime() - start;
    if (repeat == 0 || seconds < best) best = seconds;
    if (quiet) continue;
    double squares = 0;
    for (int y = 0; y < height; y++)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) {
          double d = solution[(static_cast<size_t>(3) * y + c) * sw + x] - value(x, y, c);
          squares += d * d;
        }
    Report("in-core", width, height, sw, sh, seconds, std::sqrt(squares / (3.0 * width * height)));
  }
  return best;
}

// Seconds per image megapixel of a landscape photo and of strips either way, and the time of a
// small image, whose coarse solve is a large part of it; the best of five solves each.
int Shapes() {
  struct Shape {
    int width, height;
  } const shapes[] = {{1200, 2000}, {200, 12000}, {12000, 200}};
  double reference = 0;
  for (const Shape& shape : shapes) {
    double seconds = InCore(shape.width, shape.height, 5, true, 5, true);
    double perMegapixel = seconds / (shape.width * static_cast<double>(shape.height) / 1e6);
    if (reference == 0) reference = perMegapixel;
    printf("in-core %5d x %5d: %.3f s, %.3f s/MP (%.2f x the first)\n", shape.width, shape.height, seconds,
           perMegapixel, perMegapixel / reference);
  }
  printf("in-core   600 x   400: %.1f ms\n", 1000 * InCore(600, 400, 5, true, 5, true));
  return 0;
}

// The best of `repeats` in-core solves of a width x height image whose rows wrap around (its X
// gradients include the difference from the last column to the first), unpadded.
double InCoreWrapped(int width, int height, int repeats) {
  const int sh = static_cast<int>(ChooseSolveGrid(width, height, false, 64, 5, true).height);
  std::vector<float> image = MakeImage(width, height);
  auto value = [&](int x, int y, int c) { return image[(static_cast<size_t>(y) * width + x % width) * 3 + c]; };
  std::vector<float> xs(static_cast<size_t>(width) * height * 3), ys(static_cast<size_t>(width) * (height - 1) * 3);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++)
        xs[(static_cast<size_t>(y) * width + x) * 3 + c] = value(x + 1, y, c) - value(x, y, c);
  for (int y = 0; y + 1 < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++)
        ys[(static_cast<size_t>(y) * width + x) * 3 + c] = value(x, y + 1, c) - value(x, y, c);
  MemoryBackedGrid xGrid(xs.data(), width * 12, height), yGrid(ys.data(), width * 12, height - 1);
  double mean[3] = {0, 0, 0};
  SolveGeometry geometry = Geometry(width, height, width, sh);
  geometry.wrapX = true;
  double best = 0;
  for (int repeat = 0; repeat < repeats; repeat++) {
    std::vector<float> solution(static_cast<size_t>(width) * sh * 3, 0.0f);
    double start = GetTime();
    SolveInCore<float>(Params(5, mean), geometry, &xGrid, &yGrid, solution.data());
    double seconds = GetTime() - start;
    if (repeat == 0 || seconds < best) best = seconds;
  }
  return best;
}

// Wrapped solves beside the solve of the same image with rows that end, in the same run: a width
// that halves down the chain, one that halves once, an odd one solved on one level; best of five.
int Wrapped() {
  const int height = 1000;
  const double reference = InCore(2000, height, 5, false, 5, true);
  printf("in-core  2000 x %d, rows that end (reference): %.3f s\n", height, reference);
  for (int width : {2000, 2002, 2001}) {
    const double seconds = InCoreWrapped(width, height, 5);
    printf("in-core  %d x %d, --wrap: %.3f s (%.2f x the reference)\n", width, height, seconds, seconds / reference);
  }
  return 0;
}

template <class Sample>
int OutOfCore(const char* xPath, const char* yPath, int width, int height, int iterations, int inCoreRes,
              bool fullOOC) {
  int wp = width + 1, hp = height + 1;
  int sw = 0, sh = 0;
  SolveGridOf(wp, hp, true, iterations, sw, sh);
  int size = static_cast<int>(sizeof(Sample));
  auto* xSource = new MultiStreamIOClient(xPath, (wp - 1) * 3 * size, hp, false, true);
  auto* ySource = new MultiStreamIOClient(yPath, wp * 3 * size, hp - 1, false, true);
  CheckingWriter writer(sw, sh, width, height);
  double mean[3] = {0, 0, 0};
  double start = GetTime();
  SolveParams params = Params(iterations, mean);
  params.inCoreRes = inCoreRes;
  params.fullOOC = fullOOC;
  SolveOutOfCore<Sample>(params, Geometry(width, height, sw, sh), xSource, ySource, &writer);
  double seconds = GetTime() - start;
  delete xSource;
  delete ySource;
  Report(fullOOC ? "out-of-core (float storage)" : "out-of-core (half storage)", width, height, sw, sh, seconds,
         writer.Rms());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SOLVER_THREADS shares the channels out over that many threads (default 1).
  SetSolverThreads(getenv("SOLVER_THREADS") ? atoi(getenv("SOLVER_THREADS")) : 1);
  if (argc >= 4 && std::string(argv[1]) == "incore") {
    bool padded = !(argc > 5 && std::string(argv[5]) == "nopad");
    int repeats = getenv("SOLVER_REPEATS") ? atoi(getenv("SOLVER_REPEATS")) : 1;
    InCore(atoi(argv[2]), atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 5, padded, repeats);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "shapes") return Shapes();
  if (argc >= 2 && std::string(argv[1]) == "wrap") return Wrapped();
  if (argc >= 6 && std::string(argv[1]) == "outofcore") {
    std::string type = argc > 6 ? argv[6] : "float";
    int inCoreRes = argc > 7 ? atoi(argv[7]) : 1024;
    bool fullOOC = argc > 8 && std::string(argv[8]) == "fullOOC";
    int width = atoi(argv[4]), height = atoi(argv[5]);
    if (type == "half") return OutOfCore<half>(argv[2], argv[3], width, height, 5, inCoreRes, fullOOC);
    if (type == "int16") return OutOfCore<short>(argv[2], argv[3], width, height, 5, inCoreRes, fullOOC);
    return OutOfCore<float>(argv[2], argv[3], width, height, 5, inCoreRes, fullOOC);
  }
  fprintf(stderr,
          "Usage: %s incore <width> <height> [iterations] [nopad]\n"
          "       %s shapes\n"
          "       %s wrap\n"
          "       %s outofcore <X file> <Y file> <width> <height> [float|half|int16] [inCoreRes] [fullOOC]\n",
          argv[0], argv[0], argv[0], argv[0]);
  return 1;
}
