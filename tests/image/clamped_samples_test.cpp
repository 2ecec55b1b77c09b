// The vector conversion of float planes to 8- and 16-bit samples against the rule of one sample, at the edges that round.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "image/clamped_samples.h"
#include "image/write_image_stream.h"

namespace {

// The rule of one sample as the writers state it: clamp in double precision, then ToFileSample.
template <class Sample>
Sample OneSample(float value) {
  double clamped = value < 0 ? 0.0 : value > 255 ? 255.0 : static_cast<double>(value);
  return ToFileSample<Sample>(clamped);
}

// Values where a conversion can go wrong: NaN, infinities, signed zeros, the ends of the range, the
// float just below each rounding edge and just above it (the edge itself rounds up), and values far
// outside the range.
template <class Sample>
std::vector<float> EdgeValues() {
  const float infinity = std::numeric_limits<float>::infinity();
  std::vector<float> values = {std::nanf(""), -std::nanf(""), infinity, -infinity, 0.0f, -0.0f,
                               255.0f, 254.99998f, 255.00002f, 1e30f, -1e30f, 1e-40f, -1e-40f,
                               std::numeric_limits<float>::min(), 3e9f, -3e9f};
  const double scale = std::is_same_v<Sample, uint16_t> ? 257.0 : 1.0;
  const int top = std::is_same_v<Sample, uint16_t> ? 65535 : 255;
  for (int level = 0; level <= top; level++) {
    // Where value x scale + 0.5 crosses level + 1.
    const float edge = static_cast<float>((level + 0.5) / scale);
    values.push_back(edge);
    values.push_back(std::nextafter(edge, -infinity));
    values.push_back(std::nextafter(edge, infinity));
  }
  return values;
}

template <class Sample>
void ExpectTheRuleOfOneSample() {
  const std::vector<float> values = EdgeValues<Sample>();
  // Every start offset and a tail of every length: the vector loops and the scalar ends both meet
  // every value.
  for (int offset : {0, 1, 3, 7, 15}) {
    for (int extra : {0, 1, 5, 13}) {
      const int count = static_cast<int>(values.size()) - offset + extra;
      std::vector<float> plane(count);
      for (int x = 0; x < count; x++) plane[x] = values[(x + offset) % values.size()];
      std::vector<float> clamped(count);
      std::vector<Sample> samples(count);
      ClampToWorkingRange(plane.data(), clamped.data(), count);
      ClampedToSamples(clamped.data(), samples.data(), count);
      for (int x = 0; x < count; x++) {
        const float value = plane[x];
        ASSERT_EQ(samples[x], OneSample<Sample>(value)) << "value " << value << " at " << x << " of " << count;
        if (std::isnan(value)) {
          ASSERT_TRUE(std::isnan(clamped[x])) << "NaN must reach the sum, at " << x;
        } else {
          const float expected = value < 0 ? 0.0f : value > 255 ? 255.0f : value;
          ASSERT_EQ(clamped[x], expected) << "value " << value;
        }
      }
    }
  }
}

TEST(ClampedSamples, EightBitSamplesFollowTheRuleOfOneSampleAtEveryEdge) { ExpectTheRuleOfOneSample<uint8_t>(); }

TEST(ClampedSamples, SixteenBitSamplesFollowTheRuleOfOneSampleAtEveryEdge) { ExpectTheRuleOfOneSample<uint16_t>(); }

}  // namespace
