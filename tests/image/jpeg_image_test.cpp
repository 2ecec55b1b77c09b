// JPEG writing and reading: quality, agreement with independent decoders, grey refusal and damaged files.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "image/jpeg_image.h"
#include "image_test_support.h"

using image_test::MaxDifference;
using image_test::Picture;
using image_test::ReadBytes;
using image_test::RunInChild;
using image_test::ScratchDir;

namespace {

// The writer is a local of the lambda, so its destructor has run before the path is returned.
// Callers can therefore read the file at once, as ReadBytes(WriteJPEG(...)) does below.
std::string WriteJPEG(const std::string& path, const Picture& picture, int quality) {
  image_test::StdoutOf([&] {
    JPEGWImageStream<float> writer(path.c_str(), picture.width, picture.height, quality);
    image_test::WritePicture(writer, picture);
  });
  return path;
}

// Real picks the type of the row values, int or float. The reader fills in width and height during
// construction, and only then are they used for the row check and for the copy. The function
// returns a value, so the check is an EXPECT: gtest's ASSERT macros need a void function.
template <class Real>
Picture ReadJPEG(const std::string& path) {
  int width = 0, height = 0;
  JPEGRImageStream<Real> reader(path.c_str(), width, height);
  // A row is three planes of four-byte values for int and float alike, so a picture 17 pixels wide
  // has rows of 204 bytes.
  EXPECT_EQ(reader.rowSize(), width * 12);
  return image_test::ReadPicture<Real>(reader, width, 3);
}

// Averages the absolute sample differences over all channels. The loop runs over a and uses the
// same index in b, so b needs at least as many samples, and a must not be empty or the division is
// 0 / 0. The subtraction is done in int: samples 3 and 5 give -2, counted as 2, with no wrap at
// zero.
double MeanDifference(const Picture& a, const Picture& b) {
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); i++) sum += std::abs(a.samples[i] - b.samples[i]);
  return sum / a.samples.size();
}

TEST(JPEGImage, HighQualityRoundTripIsCloseAndLowQualityIsSmallerAndCoarser) {
  ScratchDir scratch;
  Picture picture = image_test::GradientPicture(40, 24);
  std::string fine = WriteJPEG(scratch.file("fine.jpg"), picture, 100);
  std::string coarse = WriteJPEG(scratch.file("coarse.jpeg"), picture, 10);
  // The two files go through different reader types, so one test covers rows of ints and rows of
  // floats.
  Picture fineRead = ReadJPEG<int>(fine);
  Picture coarseRead = ReadJPEG<float>(coarse);
  ASSERT_EQ(fineRead.width, picture.width);
  ASSERT_EQ(fineRead.height, picture.height);
  // The comparisons below walk the samples by index, so a wrong size has to stop the test here.
  ASSERT_EQ(fineRead.samples.size(), picture.samples.size());
  EXPECT_LE(MaxDifference(fineRead, picture), 2);
  EXPECT_LT(MeanDifference(fineRead, picture), 1.0);
  // The coarse file is judged only against the fine one, both for error and for file size; no
  // fixed figure is expected at quality 10.
  EXPECT_GT(MeanDifference(coarseRead, picture), MeanDifference(fineRead, picture));
  EXPECT_LT(ReadBytes(coarse).size(), ReadBytes(fine).size());
}

TEST(JPEGImage, IntAndFloatReadersDeliverTheSameBytes) {
  ScratchDir scratch;
  // Neither side is a multiple of the eight-pixel JPEG block: 17 is 2 * 8 + 1 and 9 is 8 + 1, so
  // the right and bottom edges come from partly filled blocks.
  std::string path = WriteJPEG(scratch.file("pattern.jpg"), image_test::PatternPicture(17, 9, 3), 80);
  Picture asInts = ReadJPEG<int>(path);
  Picture asFloats = ReadJPEG<float>(path);
  EXPECT_EQ(asInts.samples, asFloats.samples);
}

TEST(JPEGImage, PaddedWriterStoresOnlyTheImage) {
  ScratchDir scratch;
  const std::string path = scratch.file("padded.jpg");
  Picture picture = image_test::GradientPicture(5, 3);
  image_test::StdoutOf([&] {
    // The padded size 8 x 8 comes first, then the 5 x 3 that the file must hold, then the quality.
    JPEGWImageStream<float> writer(path.c_str(), 8, 8, 5, 3, 100);
    image_test::WritePicture(writer, picture);
  });
  Picture read = ReadJPEG<int>(path);
  EXPECT_EQ(read.width, 5);
  EXPECT_EQ(read.height, 3);
  EXPECT_LE(MaxDifference(read, picture), 4);
}

// Our reader against another program's decoding of the same file, for files from both encoders.
TEST(JPEGImage, AgreesWithIndependentProgramsBothWays) {
  std::string convert = image_test::ImageMagick();
  std::string python = image_test::PythonWithPIL();
  if (convert.empty() || python.empty())
    GTEST_SKIP() << "needs ImageMagick's convert and Python's PIL (Debian packages imagemagick, python3-pil)";
  ScratchDir scratch;
  // The busy pattern goes to the two other encoders, while our own encoder gets the smooth
  // gradient. The raw file has no header, just 23 * 14 * 3 = 966 bytes, which is why the size is
  // repeated on both command lines.
  Picture picture = image_test::PatternPicture(23, 14, 3);
  std::string ours = WriteJPEG(scratch.file("ours.jpg"), image_test::GradientPicture(23, 14), 90);
  std::string raw = scratch.file("source.rgb");
  image_test::WriteBytes(raw, picture.samples);
  std::string magick = scratch.file("magick.jpg");
  ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(convert) + " -size 23x14 -depth 8 rgb:" +
                                     image_test::Quoted(raw) + " -quality 92 " + image_test::Quoted(magick)));
  std::string pil = scratch.file("pil.jpeg");
  ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(python) + " " + image_test::Quoted(image_test::PILTool()) +
                                     " encode RGB 23 14 " + image_test::Quoted(raw) + " " + image_test::Quoted(pil)));
  for (const std::string& path : {ours, magick, pil}) {
    SCOPED_TRACE(path);
    Picture read = ReadJPEG<int>(path);
    // The size is settled first, because the decoders' raw output carries none and is wrapped
    // below as 23 x 14 with three channels.
    ASSERT_EQ(read.width, 23);
    ASSERT_EQ(read.height, 14);
    std::string decodedByPIL = scratch.file("decoded_pil.rgb");
    std::string decodedByMagick = scratch.file("decoded_magick.rgb");
    ASSERT_TRUE(image_test::DecodeWithPIL(python, path, "RGB", decodedByPIL));
    ASSERT_TRUE(image_test::DecodeWithImageMagick(convert, path, 3, decodedByMagick));
    // Each sample may differ by one step from the other decoder's, which leaves room for different
    // rounding but not for a shifted pixel or swapped channels in a busy picture.
    EXPECT_LE(MaxDifference(read, Picture{23, 14, 3, ReadBytes(decodedByPIL)}), 1);
    EXPECT_LE(MaxDifference(read, Picture{23, 14, 3, ReadBytes(decodedByMagick)}), 1);
  }
  // The encoders' files hold the busy source picture: what any decoder sees of it is close.
  EXPECT_LT(MeanDifference(ReadJPEG<int>(magick), picture), 12.0);
}

TEST(JPEGImage, GreyFilesAreRefusedWithTheComponentCount) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  const std::string path = scratch.file("grey.jpg");
  std::string raw = scratch.file("grey.raw");
  image_test::WriteBytes(raw, image_test::PatternPicture(8, 8, 1).samples);
  ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(convert) + " -size 8x8 -depth 8 gray:" +
                                     image_test::Quoted(raw) + " " + image_test::Quoted(path)));
  // The reader ends the process when it refuses a file, so it runs in a child and the test
  // inspects how that child ended.
  image_test::ChildOutcome outcome = RunInChild([&] { ReadJPEG<int>(path); });
  EXPECT_TRUE(outcome.failedCleanly());
  // The whole error text is compared, so any further line would fail the test. The 1 is the
  // component count of the grey file.
  EXPECT_EQ(outcome.err, "Only 3 components per pixel supported: 1 != 3: " + path + "\n");
}

TEST(JPEGImage, DamagedFilesEndTheRunWithTheLibraryMessageAndTheFile) {
  ScratchDir scratch;
  std::vector<unsigned char> good = ReadBytes(WriteJPEG(scratch.file("good.jpg"), image_test::PatternPicture(32, 32, 3), 90));
  // The name also becomes the file name, and libraryMessage is only a part of the text to look for
  // in the error output.
  struct Damage {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* libraryMessage;
  };
  // The last two cases start from a valid file. One keeps the first half of its bytes; the other
  // loses just the final two, which are the JPEG end marker, and must be refused as well.
  const std::vector<Damage> cases = {
      {"empty", {}, "Empty input file"},
      {"not_a_jpeg", std::vector<unsigned char>(100, 'x'), "Not a JPEG file"},
      {"cut_in_half", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2), "Premature end"},
      {"end_marker_missing", std::vector<unsigned char>(good.begin(), good.end() - 2), "Premature end"},
  };
  for (const Damage& damage : cases) {
    const std::string path = scratch.file(std::string(damage.name) + ".jpg");
    image_test::WriteBytes(path, damage.bytes);
    image_test::ChildOutcome outcome = RunInChild([&] { ReadJPEG<float>(path); });
    EXPECT_TRUE(outcome.failedCleanly()) << damage.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(damage.libraryMessage), std::string::npos) << damage.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(path), std::string::npos) << damage.name << ": " << outcome.err;
    // Exactly one newline means that the library's message and the path stand on the same line and
    // that nothing else was printed.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << "one line: " << outcome.err;
  }
}

TEST(JPEGImage, ReaderGivenUpBeforeTheLastRowClosesQuietly) {
  ScratchDir scratch;
  std::string path = WriteJPEG(scratch.file("partial.jpg"), image_test::PatternPicture(16, 16, 3), 75);
  image_test::ChildOutcome outcome = RunInChild([&] {
    int width = 0, height = 0;
    JPEGRImageStream<int> reader(path.c_str(), width, height);
    // One step is taken in a picture of 16 rows, so the reader is destroyed with rows still to
    // come.
    reader.advance();
  });
  // Here the child must end without an error, hence the explicit 0, and the next check wants
  // nothing on its error output.
  EXPECT_TRUE(outcome.failedCleanly(0)) << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

TEST(JPEGImage, WriterFailureEndsTheRunWithTheLibraryMessageAndLeavesNoFile) {
  struct BadSize {
    int width;
    int height;
    const char* libraryMessage;
  };
  // A JPEG header stores each side in 16 bits, at most 65535, so a width of 70000 cannot be
  // written. The second case has no columns at all.
  for (const BadSize& bad : {BadSize{70000, 2, "Maximum supported image dimension"}, BadSize{0, 4, "Empty JPEG"}}) {
    // A new directory for each case keeps the emptiness check below from seeing anything that the
    // other case left.
    ScratchDir scratch;
    const std::string path = scratch.file("bad.jpg");
    image_test::ChildOutcome outcome =
        RunInChild([&] { JPEGWImageStream<float> writer(path.c_str(), bad.width, bad.height, 90); });
    EXPECT_TRUE(outcome.failedCleanly()) << outcome.err;
    EXPECT_NE(outcome.err.find(bad.libraryMessage), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(path), std::string::npos) << outcome.err;
    // Looking at the whole directory rather than at the one path also catches a partial file left
    // under another name.
    EXPECT_TRUE(scratch.entries().empty()) << "width " << bad.width;
  }
}

}  // namespace
