// The 24-bit BMP writer: header fields, row padding, channel order and reading by an independent decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/bmp_image.h"
#include "image_test_support.h"

using image_test::Picture;
using image_test::ReadBytes;
using image_test::ScratchDir;

namespace {

uint32_t Field32(const std::vector<unsigned char>& bytes, size_t offset) {
  uint32_t value = 0;
  // BMP fields are little-endian; joining the bytes by hand gives the same value on any host. The
  // cast comes before the shift because a byte of 0x80 or more moved by 24 would not fit in int.
  for (int i = 0; i < 4; i++) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

uint16_t Field16(const std::vector<unsigned char>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string WriteBMP(const ScratchDir& scratch, const Picture& picture) {
  const std::string path = scratch.file("picture" + std::to_string(picture.width) + ".bmp");
  // The writer is destroyed inside the lambda, so whatever its destructor writes or prints is done
  // before the path is returned.
  image_test::StdoutOf([&] {
    BMPWImageStream<float> writer(path.c_str(), picture.width, picture.height, 0);
    image_test::WritePicture(writer, picture);
  });
  return path;
}

TEST(BMPImage, HeadersAndRowPaddingFollowTheWidth) {
  struct SizeCase {
    int width;
    int height;
    uint32_t rowBytes;
    uint32_t fileBytes;
  };
  // Rows are padded to a multiple of 4 bytes: width 1 takes 3 bytes, stored as 4, so 3 rows and 54
  // header bytes make 66; width 4 takes exactly 12; width 5 takes 15, stored as 16, giving 54 + 2
  // x 16 = 86.
  const std::vector<SizeCase> cases = {{1, 3, 4, 66}, {4, 2, 12, 78}, {5, 2, 16, 86}};
  ScratchDir scratch;
  for (const SizeCase& size : cases) {
    Picture picture = image_test::PatternPicture(size.width, size.height, 3);
    std::vector<unsigned char> bytes = ReadBytes(WriteBMP(scratch, picture));
    SCOPED_TRACE("width " + std::to_string(size.width));
    ASSERT_EQ(bytes.size(), size.fileBytes);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(Field32(bytes, 2), size.fileBytes);
    EXPECT_EQ(Field32(bytes, 6), 0u);
    EXPECT_EQ(Field32(bytes, 10), 54u);
    EXPECT_EQ(Field32(bytes, 14), 40u);
    EXPECT_EQ(static_cast<int32_t>(Field32(bytes, 18)), size.width);
    // A negative height marks rows stored from top to bottom, which is why row y of the picture is
    // looked up at file row y below.
    EXPECT_EQ(static_cast<int32_t>(Field32(bytes, 22)), -size.height);
    EXPECT_EQ(Field16(bytes, 26), 1);
    EXPECT_EQ(Field16(bytes, 28), 24);
    EXPECT_EQ(Field32(bytes, 30), 0u);
    EXPECT_EQ(Field32(bytes, 34), size.rowBytes * size.height);
    EXPECT_EQ(Field32(bytes, 38), 2925u);
    EXPECT_EQ(Field32(bytes, 42), 2925u);
    EXPECT_EQ(Field32(bytes, 46), 0u);
    EXPECT_EQ(Field32(bytes, 50), 0u);
    for (int y = 0; y < size.height; y++) {
      size_t row = 54 + static_cast<size_t>(y) * size.rowBytes;
      for (int x = 0; x < size.width; x++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(bytes[row + 3 * x + (2 - c)], picture.at(x, y, c)) << x << "," << y;
      for (size_t pad = 3 * size.width; pad < size.rowBytes; pad++) EXPECT_EQ(bytes[row + pad], 0) << "row " << y;
    }
  }
}

TEST(BMPImage, PixelIsStoredBlueGreenRed) {
  ScratchDir scratch;
  // Three different values make any swap of channels visible; the fourth stored byte is padding.
  Picture picture{1, 1, 3, {255, 128, 0}};
  std::vector<unsigned char> bytes = ReadBytes(WriteBMP(scratch, picture));
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 54, bytes.end()), (std::vector<unsigned char>{0, 128, 255, 0}));
}

TEST(BMPImage, PaddedWriterStoresOnlyTheImage) {
  ScratchDir scratch;
  const std::string path = scratch.file("padded.bmp");
  Picture picture = image_test::PatternPicture(5, 3, 3);
  image_test::StdoutOf([&] {
    // Of the 8 x 8 padded size only 5 x 3 is stored: rows take 16 bytes, not the 24 of 8 pixels,
    // and there are 3 of them.
    BMPWImageStream<float> writer(path.c_str(), 8, 8, 5, 3, 0);
    image_test::WritePicture(writer, picture);
  });
  std::vector<unsigned char> bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), 54u + 16 * 3);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++)
      for (int c = 0; c < 3; c++) EXPECT_EQ(bytes[54 + 16 * y + 3 * x + 2 - c], picture.at(x, y, c));
}

TEST(BMPImage, ImageMagickReadsTheFileBack) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  // These widths give rows of 3, 15 and 39 bytes, each needing one byte of padding, so a wrong row
  // length would shift the following rows in the decoded picture.
  for (int width : {1, 5, 13}) {
    Picture picture = image_test::PatternPicture(width, 7, 3, width);
    std::string raw = scratch.file("decoded.rgb");
    ASSERT_TRUE(image_test::DecodeWithImageMagick(convert, WriteBMP(scratch, picture), 3, raw));
    EXPECT_EQ(ReadBytes(raw), picture.samples) << "width " << width;
  }
}

}  // namespace
