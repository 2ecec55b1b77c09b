// Fuzz target of one image reader: the input is the file, read through the reader factory row by row.
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/image_factory.h"
#include "tests/fuzz/fuzz_harness.h"

#ifndef IMAGE_EXTENSION
#error "IMAGE_EXTENSION names the format under test"
#endif

namespace {

constexpr int64_t kMaxWalkedPixels = 16 << 20;

// Walks every row as a consumer does and folds the values into a sum, so that each row really
// is decoded and converted.
template <class Real>
double ReadWhole(const char* path) {
  int width = 0, height = 0;
  bool hasAlpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<Real>(path, width, height, hasAlpha);
  if (!reader) return 0;
  if (reader->rows() != height) abort();
  int values = width * (hasAlpha ? 4 : 3);
  if (reader->rowSize() != values * static_cast<int>(sizeof(Real))) abort();
  // A few hundred bytes of a compressed flat image may claim a gigapixel, whose decoding is honest
  // work that takes minutes: the header has been checked, the rows of such images are not walked.
  if (static_cast<int64_t>(width) * height > kMaxWalkedPixels) return 0;
  double sum = 0;
  for (int row = 0; row < height; row++) {
    const Real* samples = static_cast<const Real*>((*reader)[row]);
    for (int i = 0; i < values; i++) sum += static_cast<double>(samples[i]);
    reader->advance();
  }
  return sum;
}

// The HD Photo decoder runs libjxr in a child process so that a crash there ends only the child,
// which the reader then reports. The child inherits the fuzzer's crash handlers, which would take
// that contained crash for one of the fuzzer's own; in the child they are put back to the default.
void ChildDiesPlainly() {
  for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(signalNumber, SIG_DFL);
}

// libpng refuses a chunk whose CRC does not match before it looks at the contents, and a mutation
// almost never keeps the CRC right; so the PNG target writes every chunk with its CRC made to
// fit, and the fuzzer reaches the decoding behind the check.
std::vector<uint8_t> WithChunkChecksums(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  size_t position = 8;  // the signature
  while (position + 12 <= file.size()) {
    uint32_t length = (uint32_t(file[position]) << 24) | (uint32_t(file[position + 1]) << 16) |
                      (uint32_t(file[position + 2]) << 8) | file[position + 3];
    if (length > file.size() - position - 12) break;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, file.data() + position + 4, static_cast<unsigned>(length + 4)));
    uint8_t* field = file.data() + position + 8 + length;
    for (int i = 0; i < 4; i++) field[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    position += 12 + length;
  }
  return file;
}

// Formats whose int readers take a path of their own: the raw files convert to integers on
// their own (truncation, saturation), PNG and TIFF keep the stored numbers for label images.
bool HasOwnIntPath(const std::string& extension) {
  return extension == "int" || extension == "int16" || extension == "half" || extension == "float" ||
         extension == "double" || extension == "png" || extension == "tif";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::Sandbox() + "/input." IMAGE_EXTENSION;
  static const int atFork = pthread_atfork(nullptr, nullptr, ChildDiesPlainly);
  (void)atFork;
  if (std::string(IMAGE_EXTENSION) == "png") {
    std::vector<uint8_t> file = WithChunkChecksums(data, size);
    fuzz::WriteFile(path, file.data(), file.size());
  } else {
    fuzz::WriteFile(path, data, size);
  }
  volatile double sink = 0;
  fuzz::RunGuarded([&] { sink = sink + ReadWhole<float>(path.c_str()); });
  if (HasOwnIntPath(IMAGE_EXTENSION)) fuzz::RunGuarded([&] { sink = sink + ReadWhole<int>(path.c_str()); });
  return 0;
}
