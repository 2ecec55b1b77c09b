// Conversion of colour differences to the five gradient sample types.
#include "patchmeld/gradient_sample.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(ConvertGradient, IntegerSamplesTruncateTowardZero) {
  struct Case {
    float difference;
    int asInt;
    short asShort;
  } cases[] = {
      {0.0f, 0, 0},       {2.9f, 2, 2},     {-2.9f, -2, -2},        {255.0f, 255, 255},
      {-255.0f, -255, -255}, {32767.5f, 32767, 32767},
      // 16 bits keep the low half of the truncated value: they wrap, they do not saturate.
      {40000.0f, 40000, -25536}, {40000.7f, 40000, -25536}, {-40000.0f, -40000, 25536},
      {65536.0f, 65536, 0},     {98304.0f, 98304, -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertGradient<int>(c.difference), c.asInt) << c.difference;
    EXPECT_EQ(ConvertGradient<short>(c.difference), c.asShort) << c.difference;
  }
}

TEST(ConvertGradient, IntegerSamplesOfUnrepresentableValuesAreDefined) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ConvertGradient<int>(nan), 0);
  EXPECT_EQ(ConvertGradient<int>(infinity), INT_MAX);
  EXPECT_EQ(ConvertGradient<int>(-infinity), INT_MIN);
  EXPECT_EQ(ConvertGradient<int>(3.0e9f), INT_MAX);
  EXPECT_EQ(ConvertGradient<short>(nan), 0);
}

TEST(ConvertGradient, HalfRoundsToNearestTiesToEven) {
  // Between 2048 and 4096 half values are 2 apart: odd integers are ties.
  struct Case {
    float difference, expected;
  } cases[] = {
      {2049.0f, 2048.0f}, {2051.0f, 2052.0f}, {2050.0f, 2050.0f}, {2052.9f, 2052.0f},
      {-2049.0f, -2048.0f}, {0.5f, 0.5f}, {-255.0f, -255.0f}, {1.0f + 1.0f / 2048, 1.0f},
      {1.0f + 3.0f / 2048, 1.0f + 2.0f / 1024},
  };
  for (const Case& c : cases) EXPECT_EQ(float(ConvertGradient<half>(c.difference)), c.expected) << c.difference;
}

TEST(ConvertGradient, HalfIsHalfsOwnRoundingForEveryKindOfValue) {
  // Float bit patterns across the whole range, with the borders between zero, subnormal, normal
  // and overflowing halves, ties among them, infinities and NaNs, of both signs.
  std::vector<uint32_t> patterns = {0x00000000u, 0x33000000u, 0x33000001u, 0x387FFFFFu, 0x38800000u, 0x38801000u,
                                    0x38803000u, 0x477FEFFFu, 0x477FF000u, 0x7F800000u, 0x7F800001u, 0x7FC00000u,
                                    0x7FFFFFFFu, 0x3F800FFFu, 0x3F801000u, 0x3F801001u, 0x3F803000u};
  for (uint32_t bits = 0; bits < 0x80000000u - 4093u; bits += 4093u) patterns.push_back(bits);
  for (uint32_t base : std::vector<uint32_t>(patterns)) patterns.push_back(base | 0x80000000u);
  std::vector<float> values(patterns.size()), ordinary;
  for (size_t i = 0; i < patterns.size(); i++) {
    memcpy(&values[i], &patterns[i], sizeof(float));
    EXPECT_EQ(ConvertGradient<half>(values[i]).bits(), half(values[i]).bits()) << std::hex << patterns[i];
    const uint32_t magnitude = patterns[i] & 0x7FFFFFFFu;
    if (magnitude < 0x33000001u || (magnitude >= 0x38800000u && magnitude <= 0x477FEFFFu)) ordinary.push_back(values[i]);
  }
  // In batches: of values that all take the path without branches, and of every kind mixed.
  for (const std::vector<float>* batch : {&ordinary, &values}) {
    std::vector<half> converted(batch->size());
    ConvertGradients<half>(batch->data(), batch->size(), converted.data());
    for (size_t i = 0; i < batch->size(); i++) ASSERT_EQ(converted[i].bits(), half((*batch)[i]).bits()) << (*batch)[i];
  }
}

TEST(ConvertGradient, FloatingSamplesKeepTheValue) {
  const float values[] = {0.0f, -1.5f, 1.0f / 3, 1.0e-30f, -3.0e38f};
  for (float value : values) {
    EXPECT_EQ(ConvertGradient<float>(value), value);
    EXPECT_EQ(ConvertGradient<double>(value), static_cast<double>(value));
  }
}

}  // namespace
