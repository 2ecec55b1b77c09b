// PNG rows filtered and deflated a block at a time on threads of their own: the same file on any number of processors, read back by every decoder.
#include "image/png_block_encoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/ordered_encoder.h"
#include "image/png_image.h"
#include "image_test_support.h"

using image_test::Picture;
using image_test::ReadBytes;
using image_test::ScratchDir;

namespace {

std::string WritePNG(const std::string& path, const Picture& picture) {
  image_test::StdoutOf([&] {
    PNGWImageStream<float> writer(path.c_str(), picture.width, picture.height, 0);
    image_test::WritePicture(writer, picture);
  });
  return path;
}

Picture ReadRGB(const std::string& path) {
  Picture picture;
  image_test::StdoutOf([&] {
    int width = 0, height = 0;
    PNGRImageStream<int> reader(path.c_str(), width, height);
    picture = image_test::DropChannel(image_test::ReadPicture<int>(reader, width, 4), 3);
  });
  return picture;
}

// Pictures of several blocks (each about 256 KiB of rows), busy, smooth and a photo, so that
// every filter wins some rows: written with every processor the process may use and again with one, the files
// have the same bytes and give back the picture through this reader and independent ones.
TEST(PNGBlockEncoder, TheFileDoesNotDependOnTheProcessorsAndDecodesEverywhere) {
  ScratchDir scratch;
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &original)) first++;
  const std::string convert = image_test::ImageMagick();
  const std::string python = image_test::PythonWithPIL();
  const Picture pictures[] = {image_test::PatternPicture(700, 301, 3, 7), image_test::GradientPicture(900, 257),
                              ReadRGB(std::string(PHOTO_DIR) + "/coffee.png")};
  for (const Picture& picture : pictures) {
    SCOPED_TRACE(std::to_string(picture.width) + " x " + std::to_string(picture.height));
    ASSERT_FALSE(picture.samples.empty());
    const std::string all = WritePNG(scratch.file("all.png"), picture);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(EncoderThreads(), 1);
    const std::string single = WritePNG(scratch.file("one.png"), picture);
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(ReadBytes(all), ReadBytes(single));
    EXPECT_EQ(ReadRGB(all).samples, picture.samples);
    if (!convert.empty()) {
      ASSERT_TRUE(image_test::DecodeWithImageMagick(convert, all, 3, scratch.file("magick.rgb")));
      EXPECT_EQ(ReadBytes(scratch.file("magick.rgb")), picture.samples);
    }
    if (!python.empty()) {
      ASSERT_TRUE(image_test::DecodeWithPIL(python, all, "RGB", scratch.file("pil.rgb")));
      EXPECT_EQ(ReadBytes(scratch.file("pil.rgb")), picture.samples);
    }
  }
}

}  // namespace
