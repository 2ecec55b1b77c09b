// Damaged inputs: truncated and bit-flipped PNG, JPEG, TIFF and raw files never crash or hang a reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/image_factory.h"
#include "image_test_support.h"

using image_test::ChildOutcome;
using image_test::ReadBytes;
using image_test::ScratchDir;

namespace {

// Writes a picture through the output factory and returns the file's bytes.
std::vector<unsigned char> MadeFile(const ScratchDir& scratch, const std::string& name, int width, int height) {
  const std::string path = scratch.file(name);
  image_test::StdoutOf([&] {
    std::unique_ptr<StreamingGrid> writer = OpenOutputImage(85, path.c_str(), width, height);
    image_test::WritePicture(*writer, image_test::PatternPicture(width, height, 3));
  });
  return ReadBytes(path);
}

// Opens the file through the input factory and reads it to the end, in a child process.
ChildOutcome ReadToTheEnd(const std::string& path, bool asInt) {
  return image_test::RunInChild(
      [&] {
        int width = 0, height = 0;
        bool hasAlpha = false;
        std::unique_ptr<StreamingGrid> reader = asInt ? OpenInputImage<int>(path.c_str(), width, height, hasAlpha)
                                                      : OpenInputImage<float>(path.c_str(), width, height, hasAlpha);
        if (!reader) _exit(2);
        for (int y = 0; y < reader->rows(); y++) {
          (*reader)[y];
          reader->advance();
        }
      },
      30);
}

// A damaged file given to a reader.
struct Variant {
  std::string what;
  std::vector<unsigned char> bytes;
};

enum class Expect { Refused, Accepted, Either };

void ExpectOutcome(const ScratchDir& scratch, const std::string& extension, const Variant& variant, Expect expect,
                   int index) {
  const std::string path = scratch.file("variant" + std::to_string(index) + "." + extension);
  image_test::WriteBytes(path, variant.bytes);
  ChildOutcome outcome = ReadToTheEnd(path, index % 2 == 0);
  SCOPED_TRACE(extension + " " + variant.what);
  ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.signal << (outcome.signal == SIGALRM ? " (hung)" : "")
                              << "\n" << outcome.err;
  EXPECT_FALSE(outcome.sanitizerSpoke()) << outcome.err;
  bool refused = outcome.status != 0;
  if (refused) {
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(path), std::string::npos) << "no line names the file:\n" << outcome.err;
  }
  if (expect == Expect::Refused) {
    EXPECT_TRUE(refused) << "a damaged file was read without complaint";
  } else if (expect == Expect::Accepted) {
    EXPECT_FALSE(refused) << outcome.err;
  }
}

// Lengths to cut a file to: a spread over the whole file and each of its last bytes.
std::vector<size_t> CutLengths(size_t size, size_t spread) {
  std::set<size_t> lengths;
  for (size_t i = 0; i < spread; i++) lengths.insert(i * size / spread);
  for (size_t tail = 1; tail <= 4 && tail <= size; tail++) lengths.insert(size - tail);
  return std::vector<size_t>(lengths.begin(), lengths.end());
}

std::vector<Variant> Truncations(const std::vector<unsigned char>& bytes, size_t spread) {
  std::vector<Variant> variants;
  for (size_t length : CutLengths(bytes.size(), spread))
    variants.push_back({"cut to " + std::to_string(length) + " of " + std::to_string(bytes.size()) + " bytes",
                        std::vector<unsigned char>(bytes.begin(), bytes.begin() + length)});
  return variants;
}

Variant FlipBit(const std::vector<unsigned char>& bytes, size_t bit) {
  Variant variant{"bit " + std::to_string(bit) + " flipped", bytes};
  variant.bytes[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
  return variant;
}

TEST(DamagedImages, EveryTruncatedFileIsRefused) {
  ScratchDir scratch;
  struct Base {
    std::string extension;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Base> bases = {
      {"png", MadeFile(scratch, "base.png", 9, 7)},
      {"jpg", MadeFile(scratch, "base.jpg", 16, 12)},
      {"tif", MadeFile(scratch, "base.tif", 9, 7)},
      {"float", MadeFile(scratch, "base.float", 5, 4)},
      {"int16", MadeFile(scratch, "base.int16", 6, 3)},
  };
  int index = 0;
  for (const Base& base : bases)
    for (const Variant& variant : Truncations(base.bytes, 40))
      ExpectOutcome(scratch, base.extension, variant, Expect::Refused, index++);
}

// Every chunk of a written PNG is guarded by a checksum, so any single flipped bit is found.
TEST(DamagedImages, EveryBitFlipInAWrittenPNGIsRefused) {
  ScratchDir scratch;
  std::vector<unsigned char> bytes = MadeFile(scratch, "base.png", 9, 7);
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> anyBit(0, bytes.size() * 8 - 1);
  for (int i = 0; i < 90; i++) ExpectOutcome(scratch, "png", FlipBit(bytes, anyBit(random)), Expect::Refused, i);
}

// JPEG data has no checksum: a changed byte may decode to other pixels, or be refused, but
// never crashes or hangs.
TEST(DamagedImages, MutatedJPEGIsReadOrRefusedCleanly) {
  ScratchDir scratch;
  std::vector<unsigned char> bytes = MadeFile(scratch, "base.jpg", 16, 12);
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> anyByte(0, bytes.size() - 1);
  std::uniform_int_distribution<int> anyValue(0, 255);
  for (int i = 0; i < 90; i++) {
    size_t position = anyByte(random);
    Variant variant;
    if (i % 2 == 0) {
      variant = FlipBit(bytes, position * 8 + static_cast<size_t>(anyValue(random) % 8));
    } else {
      variant = {"byte " + std::to_string(position) + " replaced", bytes};
      variant.bytes[position] = static_cast<unsigned char>(anyValue(random));
    }
    ExpectOutcome(scratch, "jpg", variant, Expect::Either, i);
  }
}

// TIFF data has no checksum either, and its directory many offsets: a changed byte may give other
// pixels, or be refused with one line, but never crashes or hangs.
TEST(DamagedImages, MutatedTIFFIsReadOrRefusedCleanly) {
  ScratchDir scratch;
  std::vector<unsigned char> bytes = MadeFile(scratch, "base.tif", 16, 12);
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> anyByte(0, bytes.size() - 1);
  std::uniform_int_distribution<int> anyValue(0, 255);
  for (int i = 0; i < 90; i++) {
    size_t position = anyByte(random);
    Variant variant = {"byte " + std::to_string(position) + " replaced", bytes};
    variant.bytes[position] = static_cast<unsigned char>(anyValue(random));
    ExpectOutcome(scratch, "tif", variant, Expect::Either, i);
  }
}

// A flipped header bit is refused exactly when the header no longer fits the file; flipped
// pixel bits give other values.
TEST(DamagedImages, RawHeaderFlipsAreRefusedWhenTheFileCannotHoldTheImage) {
  ScratchDir scratch;
  std::vector<unsigned char> bytes = MadeFile(scratch, "base.float", 5, 4);
  int index = 0;
  for (size_t bit = 0; bit < 64; bit++) {
    Variant variant = FlipBit(bytes, bit);
    int32_t width, height;
    memcpy(&width, variant.bytes.data(), 4);
    memcpy(&height, variant.bytes.data() + 4, 4);
    bool fits = width > 0 && height > 0 &&
                8 + static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 * sizeof(float) <= bytes.size();
    ExpectOutcome(scratch, "float", variant, fits ? Expect::Accepted : Expect::Refused, index++);
  }
  std::mt19937 random(3);
  std::uniform_int_distribution<size_t> pixelBit(64, bytes.size() * 8 - 1);
  for (int i = 0; i < 20; i++) ExpectOutcome(scratch, "float", FlipBit(bytes, pixelBit(random)), Expect::Accepted, index++);
}

}  // namespace
