// Float planes turned into 8- and 16-bit image samples: clamped to the working range 0..255, rounded, a vector at a time.
#include "image/clamped_samples.h"

#include <emmintrin.h>

namespace {

// The rule of one sample, for the ends of a plane that fill no whole vector.
inline float ClampOne(float value) { return value < 0 ? 0.0f : value > 255 ? 255.0f : value; }

inline int32_t SampleOf(float clamped, double scale) {
  double scaled = static_cast<double>(clamped) * scale + 0.5;
  return scaled > 0 ? static_cast<int32_t>(scaled) : 0;  // NaN fails the test and gives 0
}

// Four clamped values to four 32-bit samples. MAXPD returns its second operand when the first is
// NaN, so NaN becomes 0; every other value is already within 0.5 .. top + 0.5 and truncates in range.
inline __m128i FourSamples(const float* clamped, __m128d scale) {
  const __m128 values = _mm_loadu_ps(clamped);
  const __m128d half = _mm_set1_pd(0.5), zero = _mm_setzero_pd();
  __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(values), scale), half);
  __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(values, values)), scale), half);
  low = _mm_max_pd(low, zero);
  high = _mm_max_pd(high, zero);
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
}

}  // namespace

void ClampToWorkingRange(const float* plane, float* clamped, int count) {
  // MAXPS returns its second operand when either is NaN: max(0, v) keeps a NaN v, and
  // min(255, that) keeps it too.
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
  int x = 0;
  for (; x + 4 <= count; x += 4) _mm_storeu_ps(clamped + x, _mm_min_ps(top, _mm_max_ps(zero, _mm_loadu_ps(plane + x))));
  for (; x < count; x++) clamped[x] = ClampOne(plane[x]);
}

void ClampedToSamples(const float* clamped, uint8_t* samples, int count) {
  const __m128d scale = _mm_set1_pd(1.0);
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m128i a = FourSamples(clamped + x, scale), b = FourSamples(clamped + x + 4, scale);
    const __m128i c = FourSamples(clamped + x + 8, scale), d = FourSamples(clamped + x + 12, scale);
    // Every sample is 0..255: the saturating packs pass them through.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + x), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  for (; x < count; x++) samples[x] = static_cast<uint8_t>(SampleOf(clamped[x], 1.0));
}

void ClampedToSamples(const float* clamped, uint16_t* samples, int count) {
  const __m128d scale = _mm_set1_pd(257.0);
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i back = _mm_set1_epi16(static_cast<short>(0x8000));
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // SSE2 packs only to signed 16 bits: 0..65535 is shifted down by 32768, packed, shifted back.
    const __m128i a = _mm_sub_epi32(FourSamples(clamped + x, scale), bias);
    const __m128i b = _mm_sub_epi32(FourSamples(clamped + x + 4, scale), bias);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + x), _mm_xor_si128(_mm_packs_epi32(a, b), back));
  }
  for (; x < count; x++) samples[x] = static_cast<uint16_t>(SampleOf(clamped[x], 257.0));
}
