// Writes the X and Y gradient files of a synthetic image or composite of any size, rows in parallel, for the solver benchmarks.
#include <Imath/half.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A smooth colour field with fine texture, integer valued in 0 .. 255.
float Pixel(int x, int y, int c) {
  double v = 128 + 60 * std::sin(0.0021 * x * (c + 1) + 0.0013 * y) + 30 * std::cos(0.017 * y - 0.011 * x * c) +
             ((x * 7 + y * 13 + c * 5) % 23);
  return static_cast<float>(std::floor(std::fmin(255.0, std::fmax(0.0, v))));
}

// The scene (Pixel) shot cell by cell: a grid of kGrid x kGrid cells whose borders are wavy lines,
// each cell a shot of its own exposure and colour cast. Neighbouring shots agree on the scene and
// differ in exposure, so every cell border is a seam; no difference is taken across it.
class Composite {
 public:
  static constexpr int kGrid = 16;

  Composite(int width, int height) : width(width), height(height) {
    uint64_t state = 12345;
    auto uniform = [&state](double low, double high) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return low + (high - low) * static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int k = 0; k < kGrid * kGrid; k++) {
      double gain = std::exp2(uniform(-0.7, 0.7));
      for (int c = 0; c < 3; c++) shotGain[k][c] = static_cast<float>(gain * uniform(0.85, 1.18));
    }
    const double amplitude = std::min(width, height) / kGrid * 0.2;
    for (int k = 1; k < kGrid; k++) {
      columnBorder[k - 1] = {static_cast<double>(k) * width / kGrid, amplitude, uniform(300, 900), uniform(0, 6.3)};
      rowBorder[k - 1] = {static_cast<double>(k) * height / kGrid, amplitude, uniform(300, 900), uniform(0, 6.3)};
    }
    // Row borders depend on the column only: tabulated once.
    rowBorderAt.resize(static_cast<size_t>(kGrid - 1) * width);
    for (int k = 0; k < kGrid - 1; k++)
      for (int x = 0; x < width; x++) rowBorderAt[static_cast<size_t>(k) * width + x] = rowBorder[k].At(x);
  }

  // The shot that supplies each pixel of row y; -1 outside the composite.
  void Labels(int y, std::vector<int>& labels) const {
    labels.assign(width + 1, -1);
    if (y >= height) return;
    int starts[kGrid];
    for (int k = 0; k < kGrid - 1; k++) starts[k] = columnBorder[k].At(y);
    starts[kGrid - 1] = width;
    int column = 0;
    for (int x = 0; x < width; x++) {
      while (column < kGrid - 1 && x >= starts[column]) column++;
      int row = 0;
      for (int k = 0; k < kGrid - 1; k++) row += rowBorderAt[static_cast<size_t>(k) * width + x] <= y;
      labels[x] = row * kGrid + column;
    }
  }

  // Shot `label`'s colour at (x, y), given the scene's value there.
  float Shot(int label, int c, float scene) const {
    return std::floor(std::fmin(255.0f, scene * shotGain[label][c]));
  }

 private:
  struct Border {
    double base, amplitude, period, phase;
    int At(int t) const { return static_cast<int>(std::lround(base + amplitude * std::sin(6.283185307 * t / period + phase))); }
  };
  int width, height;
  float shotGain[kGrid * kGrid][3];
  Border columnBorder[kGrid - 1], rowBorder[kGrid - 1];
  std::vector<int> rowBorderAt;
};

// Rows y0 .. y0 + count - 1 of both gradients in the padded layout: the working grid is one
// column and one row larger, where the image steps to 0. X rows hold width pixels, Y rows width + 1.
void GradientRows(const Composite* composite, int width, int height, int y0, int count, std::vector<float>& xRows,
                  std::vector<float>& yRows) {
  const size_t xPixels = static_cast<size_t>(width), yPixels = static_cast<size_t>(width) + 1;
  xRows.assign(xPixels * 3 * count, 0.0f);
  yRows.assign(yPixels * 3 * count, 0.0f);
  std::vector<float> scene[2];
  std::vector<int> labels[2];
  auto sceneRow = [&](int y, std::vector<float>& row, std::vector<int>& label) {
    row.assign((static_cast<size_t>(width) + 1) * 3, 0.0f);
    if (composite) composite->Labels(y, label);
    if (y >= height) return;
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) {
        float v = Pixel(x, y, c);
        row[static_cast<size_t>(x) * 3 + c] = composite ? composite->Shot(label[x], c, v) : v;
      }
  };
  sceneRow(y0, scene[0], labels[0]);
  for (int i = 0; i < count; i++) {
    const int y = y0 + i;
    std::vector<float>& here = scene[i & 1];
    std::vector<float>& below = scene[(i + 1) & 1];
    std::vector<int>& hereLabels = labels[i & 1];
    std::vector<int>& belowLabels = labels[(i + 1) & 1];
    if (y < height) sceneRow(y + 1, below, belowLabels);
    // Between two shots no difference is taken; towards the added column and row the image steps to 0.
    auto sameShot = [&](int a, int b) { return !composite || a < 0 || b < 0 || a == b; };
    float* xRow = xRows.data() + xPixels * 3 * i;
    for (int x = 0; x < width; x++) {
      if (composite && !sameShot(hereLabels[x], hereLabels[x + 1])) continue;
      for (int c = 0; c < 3; c++) xRow[x * 3 + c] = here[(x + 1) * 3 + c] - here[x * 3 + c];
    }
    if (y >= height) continue;
    float* yRow = yRows.data() + yPixels * 3 * i;
    for (int x = 0; x <= width; x++) {
      if (composite && !sameShot(hereLabels[x], belowLabels[x])) continue;
      for (int c = 0; c < 3; c++) yRow[x * 3 + c] = below[x * 3 + c] - here[x * 3 + c];
    }
  }
}

class OutputFile {
 public:
  explicit OutputFile(const char* path) : path(path) {
    descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0) Fail("open");
  }
  template <class Sample>
  void Write(const float* values, size_t count) {
    std::vector<Sample> samples(values, values + count);
    const char* bytes = reinterpret_cast<const char*>(samples.data());
    size_t left = count * sizeof(Sample);
    while (left > 0) {
      ssize_t wrote = write(descriptor, bytes, left);
      if (wrote <= 0) Fail("write");
      bytes += wrote;
      left -= static_cast<size_t>(wrote);
    }
  }
  // On disk and out of the page cache, so that the solve that follows reads from the disk alone.
  ~OutputFile() {
    if (fdatasync(descriptor) != 0) Fail("fdatasync");
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    close(descriptor);
  }

 private:
  void Fail(const char* what) {
    perror((std::string(what) + " " + path).c_str());
    exit(1);
  }
  std::string path;
  int descriptor;
};

// Blocks of rows are computed on every processor and written in order.
template <class Sample>
void MakeGradients(int width, int height, const char* xPath, const char* yPath, bool composite) {
  Composite shots(width, height);
  const Composite* scene = composite ? &shots : nullptr;
  OutputFile xFile(xPath), yFile(yPath);
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int blockRows = 32;
  const int rows = height + 1;  // X rows; Y has one fewer
  std::vector<std::vector<float>> xBlocks(workers), yBlocks(workers);
  for (int first = 0; first < rows; first += workers * blockRows) {
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) {
      int y0 = first + w * blockRows;
      int count = std::min(blockRows, rows - y0);
      if (count <= 0) break;
      threads.emplace_back(GradientRows, scene, width, height, y0, count, std::ref(xBlocks[w]), std::ref(yBlocks[w]));
    }
    for (size_t w = 0; w < threads.size(); w++) {
      threads[w].join();
      int y0 = first + static_cast<int>(w) * blockRows;
      int count = std::min(blockRows, rows - y0);
      xFile.Write<Sample>(xBlocks[w].data(), static_cast<size_t>(count) * width * 3);
      int yCount = std::min(count, height - y0);
      if (yCount > 0) yFile.Write<Sample>(yBlocks[w].data(), static_cast<size_t>(yCount) * (width + 1) * 3);
    }
    if (first / (workers * blockRows) % 64 == 0) {
      printf("gradients: row %d of %d\r", first, rows);
      fflush(stdout);
    }
  }
  printf("gradients: %d rows written\n", rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "Usage: %s <width> <height> <X file> <Y file> [float|half|int16] [image|composite]\n"
            "  image: the synthetic scene; composite: the scene shot in 16 x 16 cells of their own exposure,\n"
            "  with no difference taken across the wavy cell borders (the padded layout of patchmeld)\n",
            argv[0]);
    return 1;
  }
  int width = atoi(argv[1]), height = atoi(argv[2]);
  std::string type = argc > 5 ? argv[5] : "float";
  bool composite = argc > 6 && std::string(argv[6]) == "composite";
  if (width < 1 || height < 1 || (composite && std::min(width, height) < 4 * Composite::kGrid)) {
    fprintf(stderr, "Bad size %d x %d\n", width, height);
    return 1;
  }
  if (type == "half")
    MakeGradients<half>(width, height, argv[3], argv[4], composite);
  else if (type == "int16")
    MakeGradients<short>(width, height, argv[3], argv[4], composite);
  else
    MakeGradients<float>(width, height, argv[3], argv[4], composite);
  return 0;
}
