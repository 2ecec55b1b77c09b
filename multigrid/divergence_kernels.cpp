// The vector loops of the streaming divergence: de-interleaving, row combination, columns.
#include "multigrid/divergence_kernels.h"

#include <immintrin.h>

#include <algorithm>

#include "multigrid/relaxation_kernels.h"
#include "multigrid/vector_support.h"

namespace {

// Twelve consecutive samples (four pixels) as three float vectors, in memory order.
struct TwelveFloats {
  __m128 a, b, c;
};

// The scalar overloads round as the vector conversions do, under the current rounding mode, so a
// sample gets the same value in a group of four pixels or in the remainder. An int beyond 24 bits
// loses its low bits: 16777217 becomes 16777216.
inline float ToFloat(int v) { return static_cast<float>(v); }
inline float ToFloat(short v) { return static_cast<float>(v); }
inline float ToFloat(float v) { return v; }
inline float ToFloat(double v) { return static_cast<float>(v); }
inline float ToFloat(half v) { return static_cast<float>(v); }

// Each LoadTwelve overload accepts unaligned samples and reads exactly twelve of them, so a group
// of four pixels at a row's end touches nothing past it.
inline TwelveFloats LoadTwelve(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8)}; }

inline TwelveFloats LoadTwelve(const int* p) {
  const __m128i* v = reinterpret_cast<const __m128i*>(p);
  return {_mm_cvtepi32_ps(_mm_loadu_si128(v)), _mm_cvtepi32_ps(_mm_loadu_si128(v + 1)),
          _mm_cvtepi32_ps(_mm_loadu_si128(v + 2))};
}

// Sign-extends the four low 16-bit lanes to 32 bits and converts them.
inline __m128 ShortsToFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)); }

inline TwelveFloats LoadTwelve(const short* p) {
  __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Only eight bytes are loaded here: with the eight shorts above that makes twelve. A full
  // 16-byte load would read four shorts past the group.
  __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8));
  return {ShortsToFloats(first), ShortsToFloats(_mm_unpackhi_epi64(first, first)), ShortsToFloats(last)};
}

inline __m128 FourDoubles(const double* p) {
  // Each conversion leaves two floats in the low half of its vector; the move joins the two halves
  // in memory order.
  return _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(p)), _mm_cvtpd_ps(_mm_loadu_pd(p + 2)));
}

inline TwelveFloats LoadTwelve(const double* p) { return {FourDoubles(p), FourDoubles(p + 4), FourDoubles(p + 8)}; }

// Half samples go through the half type's own conversion, then load as floats.
inline TwelveFloats LoadTwelve(const half* p) {
  // The aligned loads below need the 16-byte alignment.
  alignas(16) float converted[12];
  for (int i = 0; i < 12; i++) converted[i] = static_cast<float>(p[i]);
  return {_mm_load_ps(converted), _mm_load_ps(converted + 4), _mm_load_ps(converted + 8)};
}

// Adds the squares of the four lanes, widened to double, into two double accumulators.
inline void AccumulateSquares(__m128 v, __m128d& low, __m128d& high) {
  // The square of a float needs at most 48 significant bits and a double holds 53, so the products
  // are exact and only the additions round.
  __m128d l = _mm_cvtps_pd(v);
  __m128d h = _mm_cvtps_pd(_mm_movehl_ps(v, v));
  low = _mm_add_pd(low, _mm_mul_pd(l, l));
  high = _mm_add_pd(high, _mm_mul_pd(h, h));
}

inline double HorizontalSum(__m128d low, __m128d high) {
  __m128d s = _mm_add_pd(low, high);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Whole groups of four kept pixels go through the shuffles, the remaining kept pixels one by one,
// and the pixels past keptPixels are only squared into the norm. With 13 pixels of which 10 are
// kept, pixels 0 to 7 are shuffled, 8 and 9 stored singly, and 10 to 12 just counted. The planes
// are planeStride floats apart, so the stride must be at least keptPixels or they overlap.
template <class Sample>
double DeinterleaveSamples(const Sample* samples, int pixels, int keptPixels, float* planes, int planeStride) {
  float* plane0 = planes;
  float* plane1 = planes + planeStride;
  float* plane2 = planes + 2 * planeStride;
  __m128d low = _mm_setzero_pd(), high = _mm_setzero_pd();
  int x = 0;
  // Four pixels r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3 become r0..r3, g0..g3, b0..b3.
  for (; x + 4 <= keptPixels; x += 4) {
    TwelveFloats t = LoadTwelve(samples + 3 * x);
    // In the notes beside the shuffles, a0 is lane 0 of t.a, not a blue sample, and a dot is a
    // lane not used later. A shuffle takes its two low lanes from the first operand and its two
    // high ones from the second, and _MM_SHUFFLE names them from the highest down. That is why
    // each colour, spread over three vectors, needs an intermediate.
    __m128 bc = _mm_shuffle_ps(t.b, t.c, _MM_SHUFFLE(0, 1, 0, 2));    // b2 . c1 .
    __m128 red = _mm_shuffle_ps(t.a, bc, _MM_SHUFFLE(2, 0, 3, 0));    // a0 a3 b2 c1
    __m128 ab = _mm_shuffle_ps(t.a, t.b, _MM_SHUFFLE(0, 0, 0, 1));    // a1 . b0 .
    __m128 bc2 = _mm_shuffle_ps(t.b, t.c, _MM_SHUFFLE(0, 2, 0, 3));   // b3 . c2 .
    __m128 green = _mm_shuffle_ps(ab, bc2, _MM_SHUFFLE(2, 0, 2, 0));  // a1 b0 b3 c2
    __m128 ab2 = _mm_shuffle_ps(t.a, t.b, _MM_SHUFFLE(0, 1, 0, 2));   // a2 . b1 .
    __m128 cc = _mm_shuffle_ps(t.c, t.c, _MM_SHUFFLE(0, 3, 0, 0));    // c0 . c3 .
    __m128 blue = _mm_shuffle_ps(ab2, cc, _MM_SHUFFLE(2, 0, 2, 0));   // a2 b1 c0 c3
    _mm_storeu_ps(plane0 + x, red);
    _mm_storeu_ps(plane1 + x, green);
    _mm_storeu_ps(plane2 + x, blue);
    AccumulateSquares(red, low, high);
    AccumulateSquares(green, low, high);
    AccumulateSquares(blue, low, high);
  }
  double norm2 = HorizontalSum(low, high);
  for (; x < keptPixels; x++) {
    float r = ToFloat(samples[3 * x]), g = ToFloat(samples[3 * x + 1]), b = ToFloat(samples[3 * x + 2]);
    plane0[x] = r;
    plane1[x] = g;
    plane2[x] = b;
    norm2 += double(r) * r + double(g) * g + double(b) * b;
  }
  // Samples beyond the kept columns still count towards the norm.
  for (int i = 3 * x; i < 3 * pixels; i++) {
    // The sample is narrowed to float before it is squared, so a double sample past the kept
    // columns counts with the same precision as a kept one.
    double v = ToFloat(samples[i]);
    norm2 += v * v;
  }
  return norm2;
}

}  // namespace

double DeinterleaveRow(const int* samples, int pixels, int keptPixels, float* planes, int planeStride) {
  return DeinterleaveSamples(samples, pixels, keptPixels, planes, planeStride);
}
double DeinterleaveRow(const short* samples, int pixels, int keptPixels, float* planes, int planeStride) {
  return DeinterleaveSamples(samples, pixels, keptPixels, planes, planeStride);
}
double DeinterleaveRow(const float* samples, int pixels, int keptPixels, float* planes, int planeStride) {
  return DeinterleaveSamples(samples, pixels, keptPixels, planes, planeStride);
}
double DeinterleaveRow(const double* samples, int pixels, int keptPixels, float* planes, int planeStride) {
  return DeinterleaveSamples(samples, pixels, keptPixels, planes, planeStride);
}
namespace {

// Half samples to floats eight at a time; the conversion is exact, as the half type's own is.
F16C_KERNEL void HalvesToFloats(const half* source, float* destination, int count) {
  // Eight halves fill one 16-byte load. A count of 300 takes 37 such loads and converts the last 4
  // samples singly, so nothing is read or written past count.
  int i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i))));
  for (; i < count; i++) destination[i] = static_cast<float>(source[i]);
}

}  // namespace

double DeinterleaveRow(const half* samples, int pixels, int keptPixels, float* planes, int planeStride) {
  // The test must come before HalvesToFloats, whose instructions a processor without F16C cannot
  // execute.
  if (!HasF16C()) return DeinterleaveSamples(samples, pixels, keptPixels, planes, planeStride);
  // Blocks of pixels are converted into a small buffer and de-interleaved from there.
  constexpr int kBlockPixels = 256;
  alignas(32) float converted[3 * kBlockPixels];
  double norm2 = 0;
  for (int begin = 0; begin < pixels; begin += kBlockPixels) {
    int count = std::min(kBlockPixels, pixels - begin);
    // The kept columns may end inside a block or before it. With 600 pixels and 300 kept, the
    // blocks hold 256, 256 and 88 pixels and keep 256, 44 and 0.
    int kept = std::max(std::min(keptPixels - begin, count), 0);
    HalvesToFloats(samples + 3 * static_cast<size_t>(begin), converted, 3 * count);
    // Moving the base by begin moves all three planes alike, as the stride is unchanged. The norm
    // is summed block by block, so its last bits may differ from those of the path without F16C.
    norm2 += DeinterleaveSamples(static_cast<const float*>(converted), count, kept, planes + begin, planeStride);
  }
  return norm2;
}

namespace {

// The same loops four doubles at a time with fused multiply-adds; each returns where it stopped.
EIGHT_WIDE inline __m256d Widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// The rows are widened before they are added, so the sums and cancellations happen in double. The
// symmetry is taken for granted: weights[3] and weights[4] are not read.
EIGHT_WIDE int CombineSymmetricRowsFourDoubles(const float* const rows[5], const double weights[5],
                                               double* __restrict combined, int count) {
  const __m256d w0 = _mm256_set1_pd(weights[0]), w1 = _mm256_set1_pd(weights[1]), w2 = _mm256_set1_pd(weights[2]);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256d outer = _mm256_add_pd(Widen(rows[0] + i), Widen(rows[4] + i));
    __m256d inner = _mm256_add_pd(Widen(rows[1] + i), Widen(rows[3] + i));
    __m256d sum = _mm256_mul_pd(w2, Widen(rows[2] + i));
    sum = _mm256_fmadd_pd(w1, inner, sum);
    _mm256_storeu_pd(combined + i, _mm256_fmadd_pd(w0, outer, sum));
  }
  return i;
}

EIGHT_WIDE int CombineAntisymmetricRowsFourDoubles(const float* const rows[4], const double weights[4],
                                                   double* __restrict combined, int count) {
  const __m256d w0 = _mm256_set1_pd(weights[0]), w1 = _mm256_set1_pd(weights[1]);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    // Subtracting before weighting makes equal rows cancel to exactly zero, whatever the weights.
    __m256d inner = _mm256_sub_pd(Widen(rows[1] + i), Widen(rows[2] + i));
    __m256d outer = _mm256_sub_pd(Widen(rows[0] + i), Widen(rows[3] + i));
    _mm256_storeu_pd(combined + i, _mm256_fmadd_pd(w0, outer, _mm256_mul_pd(w1, inner)));
  }
  return i;
}

// Groups are counted from begin, not from an aligned address: for columns 3 to 12 they start at 3
// and 7, and 11 is returned for the caller to go on from. The fused steps round once where the
// scalar loop may round twice, so a column's last bits depend on whether it falls in a group. The
// destination must not overlap cy or cx.
EIGHT_WIDE int SeparableColumnsFourDoubles(const double* __restrict cy, const double* __restrict cx,
                                           const double mass[5], const double divergence[4],
                                           double* __restrict destination, int begin, int end) {
  const __m256d m0 = _mm256_set1_pd(mass[0]), m1 = _mm256_set1_pd(mass[1]), m2 = _mm256_set1_pd(mass[2]);
  const __m256d d0 = _mm256_set1_pd(divergence[0]), d1 = _mm256_set1_pd(divergence[1]);
  int j = begin;
  for (; j + 4 <= end; j += 4) {
    __m256d yOuter = _mm256_add_pd(_mm256_loadu_pd(cy + j - 2), _mm256_loadu_pd(cy + j + 2));
    __m256d yInner = _mm256_add_pd(_mm256_loadu_pd(cy + j - 1), _mm256_loadu_pd(cy + j + 1));
    __m256d xCentre = _mm256_loadu_pd(cx + j);
    // The differences of cx are centred between columns j - 1 and j, half a column to the left of
    // the centre of the cy terms.
    __m256d xInner = _mm256_sub_pd(_mm256_loadu_pd(cx + j - 1), xCentre);
    __m256d xOuter = _mm256_sub_pd(_mm256_loadu_pd(cx + j - 2), _mm256_loadu_pd(cx + j + 1));
    __m256d value = _mm256_mul_pd(m2, _mm256_loadu_pd(cy + j));
    value = _mm256_fmadd_pd(m1, yInner, value);
    value = _mm256_fmadd_pd(m0, yOuter, value);
    value = _mm256_fmadd_pd(d1, xInner, value);
    value = _mm256_fmadd_pd(d0, xOuter, value);
    _mm256_storeu_pd(destination + j, value);
  }
  return j;
}

}  // namespace

void CombineSymmetricRows(const float* const rows[5], const double weights[5], double* combined, int count) {
  // The vector loop returns the first column it left undone, and the scalar loop carries on there;
  // without the wide kernels it does the whole row.
  int i = EightWideKernels() ? CombineSymmetricRowsFourDoubles(rows, weights, combined, count) : 0;
  for (; i < count; i++)
    combined[i] = weights[2] * double(rows[2][i]) + weights[1] * (double(rows[1][i]) + double(rows[3][i])) +
                  weights[0] * (double(rows[0][i]) + double(rows[4][i]));
}

void CombineAntisymmetricRows(const float* const rows[4], const double weights[4], double* combined, int count) {
  int i = EightWideKernels() ? CombineAntisymmetricRowsFourDoubles(rows, weights, combined, count) : 0;
  for (; i < count; i++)
    combined[i] = weights[1] * (double(rows[1][i]) - double(rows[2][i])) +
                  weights[0] * (double(rows[0][i]) - double(rows[3][i]));
}

void SeparableColumns(const double* cy, const double* cx, const double mass[5], const double divergence[4],
                      double* destination, int begin, int end) {
  int j = EightWideKernels() ? SeparableColumnsFourDoubles(cy, cx, mass, divergence, destination, begin, end) : begin;
  for (; j < end; j++)
    destination[j] = mass[2] * cy[j] + mass[1] * (cy[j - 1] + cy[j + 1]) + mass[0] * (cy[j - 2] + cy[j + 2]) +
                     divergence[1] * (cx[j - 1] - cx[j]) + divergence[0] * (cx[j - 2] - cx[j + 1]);
}

// With begin 0, end 22 and the part [6, 17), firstGroup is 8 and lastGroup 16. Group 4 is formed
// aside for columns 6 and 7, columns 8 to 15 are written in place, and group 16 is formed aside
// for column 16 alone.
void SeparableColumnsOfPart(const double* cy, const double* cx, const double mass[5], const double divergence[4],
                            double* destination, int begin, int end, int from, int to) {
  const int partFrom = std::max(from, begin), partTo = std::min(to, end);
  if (partFrom >= partTo) return;
  // The groups of the whole run start at begin + 4i; those within the part are formed in place.
  const int firstGroup = begin + (partFrom - begin + 3) / 4 * 4;
  // The second bound keeps the run's last incomplete group out of the stretch written in place.
  const int lastGroup = std::min(firstGroup + std::max(partTo - firstGroup, 0) / 4 * 4, begin + (end - begin) / 4 * 4);
  auto cutGroup = [&](int group) {
    // A group past the run's last whole one is done one by one in the whole run too.
    const int groupEnd = std::min(group + 4, end);
    double values[4];
    // Shifting both inputs by group and starting at 0 makes the group's first column the start of
    // a vector group, as it is in the whole run. Fewer than four columns go through the scalar
    // loop, again as there. The results land in values, so destination columns outside the part
    // are left alone.
    SeparableColumns(cy + group, cx + group, mass, divergence, values, 0, groupEnd - group);
    for (int j = std::max(group, partFrom); j < std::min(groupEnd, partTo); j++) destination[j] = values[j - group];
  };
  if (firstGroup > partFrom) cutGroup(firstGroup - 4);
  // The stretch is a multiple of four long and starts on a group edge, so its vector groups are
  // those of the whole run.
  if (firstGroup < lastGroup) SeparableColumns(cy, cx, mass, divergence, destination, firstGroup, lastGroup);
  // The maximum keeps a group from being formed twice. For the part [21, 22) of columns 0 to 21,
  // firstGroup is 24 and lastGroup 20; group 20 was already done above, and starting at 24 ends
  // the loop at once.
  for (int group = std::max(lastGroup, firstGroup); group < partTo; group += 4) cutGroup(group);
}
