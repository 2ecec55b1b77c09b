// Writes the X and Y gradient files of a synthetic image of any size, row by row, for the solver benchmarks.
#include <Imath/half.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A smooth colour field with fine texture, integer valued in 0 .. 255.
float Pixel(int x, int y, int c) {
  double v = 128 + 60 * std::sin(0.0021 * x * (c + 1) + 0.0013 * y) + 30 * std::cos(0.017 * y - 0.011 * x * c) +
             ((x * 7 + y * 13 + c * 5) % 23);
  return static_cast<float>(std::floor(std::fmin(255.0, std::fmax(0.0, v))));
}

template <class Sample>
void WriteRows(FILE* file, const std::vector<float>& values) {
  std::vector<Sample> samples(values.size());
  for (size_t i = 0; i < values.size(); i++) samples[i] = static_cast<Sample>(values[i]);
  if (fwrite(samples.data(), sizeof(Sample), samples.size(), file) != samples.size()) {
    perror("write");
    exit(1);
  }
}

// The padded layout: the image steps to 0 in one extra column and row, X has height + 1 rows of
// width pixels, Y has height rows of width + 1 pixels, three interleaved samples per pixel.
template <class Sample>
void MakeGradients(int width, int height, const char* xPath, const char* yPath) {
  FILE* xFile = fopen(xPath, "wb");
  FILE* yFile = fopen(yPath, "wb");
  if (!xFile || !yFile) {
    perror("open");
    exit(1);
  }
  auto value = [&](int x, int y, int c) { return (x < width && y < height) ? Pixel(x, y, c) : 0.0f; };
  std::vector<float> xRow(static_cast<size_t>(width) * 3), yRow(static_cast<size_t>(width + 1) * 3);
  for (int y = 0; y <= height; y++) {
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) xRow[3 * x + c] = value(x + 1, y, c) - value(x, y, c);
    WriteRows<Sample>(xFile, xRow);
    if (y == height) break;
    for (int x = 0; x <= width; x++)
      for (int c = 0; c < 3; c++) yRow[3 * x + c] = value(x, y + 1, c) - value(x, y, c);
    WriteRows<Sample>(yFile, yRow);
  }
  fclose(xFile);
  fclose(yFile);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "Usage: %s <width> <height> <X file> <Y file> [float|half|int16]\n", argv[0]);
    return 1;
  }
  int width = atoi(argv[1]), height = atoi(argv[2]);
  std::string type = argc > 5 ? argv[5] : "float";
  if (width < 1 || height < 1) {
    fprintf(stderr, "Bad size %d x %d\n", width, height);
    return 1;
  }
  if (type == "half")
    MakeGradients<half>(width, height, argv[3], argv[4]);
  else if (type == "int16")
    MakeGradients<short>(width, height, argv[3], argv[4]);
  else
    MakeGradients<float>(width, height, argv[3], argv[4]);
  return 0;
}
