// Test fixtures for the compositor: a scratch directory, raw typed images written pixel by pixel, gradient files read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Channel c of pixel (x, y) of a test image.
using ImageFunction = std::function<double(int x, int y, int c)>;

// A directory of its own for each test, removed afterwards.
class ScratchDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/patchmeld_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// Writes a raw typed image: 32-bit width and height, then the rows of interleaved samples.
template <class Sample>
void WriteRawImage(const std::string& path, int width, int height, const ImageFunction& value) {
  std::ofstream out(path, std::ios::binary);
  int32_t size[2] = {width, height};
  out.write(reinterpret_cast<const char*>(size), sizeof size);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) {
        Sample sample = static_cast<Sample>(value(x, y, c));
        out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
      }
  ASSERT_TRUE(out.good()) << path;
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline long long FileLength(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<long long>(in.tellg()) : -1;
}

// The samples of a gradient file of `rows` rows of `pixels` pixels, read as doubles: element
// [(y * pixels + x) * 3 + c]. The file must be the rows, padded to a multiple of 512 bytes.
template <class Sample>
std::vector<double> ReadGradientFile(const std::string& path, int pixels, int rows) {
  std::string bytes = ReadFileBytes(path);
  const size_t count = static_cast<size_t>(pixels) * static_cast<size_t>(rows) * 3;
  const size_t length = count * sizeof(Sample);
  EXPECT_EQ(bytes.size(), (length + 511) / 512 * 512) << path;
  std::vector<double> samples(count, 0.0);
  if (bytes.size() < length) return samples;
  for (size_t i = 0; i < count; i++) {
    Sample sample;
    memcpy(&sample, bytes.data() + i * sizeof(Sample), sizeof sample);
    samples[i] = static_cast<double>(sample);
  }
  return samples;
}
