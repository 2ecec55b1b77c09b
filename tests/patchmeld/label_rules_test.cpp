// Label values to image indices, and the image a difference between two labelled pixels belongs to.
#include "patchmeld/label_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(LabelIndex, DividesByTheScaleTruncatingTowardZero) {
  struct Case {
    int value, lScale, index;
  } cases[] = {
      {0, 1, 0}, {3, 1, 3}, {5, 2, 2}, {4, 2, 2}, {1, 2, 0}, {255, 85, 3}, {254, 85, 2},
      // Truncation toward zero: small negative values land on image 0.
      {-1, 2, 0}, {-3, 2, -1}, {-7, 1, -7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabelIndex(c.value, c.lScale), c.index) << c.value << " / " << c.lScale;
}

TEST(LabelIndex, ValuesFromTwiceTheCountOnNameNoImageAtScaleTwo) {
  const int count = 3, lScale = 2;
  for (int value = -4; value < 2 * count + 4; value++) {
    int index = LabelIndex(value, lScale);
    bool names = value > -lScale && value < 2 * count;
    EXPECT_EQ(IsImageIndex(index, count), names) << value;
  }
}

TEST(PickImage, TakesTheCommonImageOrTheOnlyValidOne) {
  const int count = 3;
  struct Case {
    int a, b, picked;
  } cases[] = {
      {0, 0, 0},   {2, 2, 2},                          // the same image on both sides
      {0, 1, kNoImage}, {2, 1, kNoImage},              // two different images: no difference
      {1, 3, 1},   {1, -1, 1},  {2, 99, 2},            // only a is an image
      {3, 0, 0},   {-1, 2, 2},  {-5, 1, 1},            // only b is an image
      {3, 3, kNoImage}, {-1, 3, kNoImage}, {4, -2, kNoImage},  // neither
  };
  for (const Case& c : cases) EXPECT_EQ(PickImage(c.a, c.b, count), c.picked) << c.a << ", " << c.b;
}

TEST(PickImage, NoImageIsValidInAnEmptyList) {
  for (int a = -1; a <= 1; a++)
    for (int b = -1; b <= 1; b++) EXPECT_EQ(PickImage(a, b, 0), kNoImage) << a << ", " << b;
}

}  // namespace
