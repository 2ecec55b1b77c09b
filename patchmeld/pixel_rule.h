// The rule that turns one composite row of labels and images into one X and one Y gradient row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "patchmeld/gradient_sample.h"
#include "patchmeld/label_rules.h"

// The running sum of the composite's colours and the number of pixels it is divided by.
struct ColorMean {
  double sum[3] = {0.0, 0.0, 0.0};
  int64_t pixelCount = 0;
};

namespace pixel_rule {

// The colours one image shows along a composite row: columns [left, end) come from `planes` (three
// planes of `plane` values, column x at planes[x - left]), every other column, and every column
// when `planes` is null, is `outside`.
template <class Real>
struct RowColors {
  const Real* planes = nullptr;
  long long left = 0, end = 0;
  size_t plane = 0;
  const Real* outside = nullptr;

  bool Shows(long long x) const { return planes && x >= left && x < end; }
  // Clamps a column of the planes' border to [begin, end).
  static long long Clamp(long long x, long long begin, long long stop) { return std::min(std::max(x, begin), stop); }
};

template <class Image>
using RealOf = std::decay_t<decltype(std::declval<const Image&>().outside[0])>;

template <class Image>
RowColors<RealOf<Image>> ColorsOf(const Image& image, int py) {
  RowColors<RealOf<Image>> colors;
  colors.planes = image.Row(py);
  colors.left = image.x;
  colors.end = static_cast<long long>(image.x) + image.width;
  colors.plane = static_cast<size_t>(image.width);
  colors.outside = image.outside.data();
  return colors;
}

// The colours of an image seen only from outside it.
template <class Image>
RowColors<RealOf<Image>> OutsideOf(const Image& image) {
  RowColors<RealOf<Image>> colors;
  colors.outside = image.outside.data();
  return colors;
}

// out[3 * x + c] = colour c of `b` at x + shift minus that of `a` at x, for x in [begin, stop),
// where `aShown` and `bShown` say which of the two the planes give over the whole run.
template <bool aShown, bool bShown, class Sample, class Real>
void DifferenceRun(const RowColors<Real>& a, const RowColors<Real>& b, int shift, long long begin, long long stop,
                   Sample* out) {
  Sample* o = out + 3 * begin;
  const long long n = stop - begin;
  if (!aShown && !bShown) {
    Sample constant[3];
    for (int c = 0; c < 3; c++)
      constant[c] = ConvertGradient<Sample>(static_cast<float>(b.outside[c]) - static_cast<float>(a.outside[c]));
    for (long long i = 0; i < n; i++)
      for (int c = 0; c < 3; c++) o[3 * i + c] = constant[c];
    return;
  }
  const Real* pa = aShown ? a.planes + (begin - a.left) : nullptr;
  const Real* pb = bShown ? b.planes + (begin + shift - b.left) : nullptr;
  const long long sa = static_cast<long long>(a.plane), sb = static_cast<long long>(b.plane);
  // A batch of pixels plane by plane: the differences, their conversion, then the samples laid
  // out pixel by pixel. Each of the three steps runs along contiguous values.
  constexpr long long kBatch = 256;
  float differences[kBatch];
  Sample converted[3][kBatch];
  for (long long done = 0; done < n; done += kBatch) {
    const long long m = std::min(kBatch, n - done);
    for (int c = 0; c < 3; c++) {
      const Real* qa = aShown ? pa + done + c * sa : nullptr;
      const Real* qb = bShown ? pb + done + c * sb : nullptr;
      const float outsideA = static_cast<float>(a.outside[c]), outsideB = static_cast<float>(b.outside[c]);
      for (long long i = 0; i < m; i++)
        differences[i] = (bShown ? static_cast<float>(qb[i]) : outsideB) - (aShown ? static_cast<float>(qa[i]) : outsideA);
      ConvertGradients<Sample>(differences, static_cast<size_t>(m), converted[c]);
    }
    Sample* target = o + 3 * done;
    for (long long i = 0; i < m; i++) {
      target[3 * i] = converted[0][i];
      target[3 * i + 1] = converted[1][i];
      target[3 * i + 2] = converted[2][i];
    }
  }
}

// The differences of a span of gradient samples: cut where either side enters or leaves its
// planes, each piece run by the loop made for it.
template <class Sample, class Real>
void DifferenceSpan(const RowColors<Real>& a, const RowColors<Real>& b, int shift, long long begin, long long stop,
                    Sample* out) {
  if (stop <= begin) return;
  using Colors = RowColors<Real>;
  long long cuts[6] = {begin,
                       stop,
                       Colors::Clamp(a.left, begin, stop),
                       Colors::Clamp(a.end, begin, stop),
                       Colors::Clamp(b.left - shift, begin, stop),
                       Colors::Clamp(b.end - shift, begin, stop)};
  std::sort(cuts, cuts + 6);
  for (int i = 0; i + 1 < 6; i++) {
    const long long from = cuts[i], to = cuts[i + 1];
    if (from == to) continue;
    const bool aShown = a.Shows(from), bShown = b.Shows(from + shift);
    if (aShown && bShown) DifferenceRun<true, true>(a, b, shift, from, to, out);
    else if (aShown) DifferenceRun<true, false>(a, b, shift, from, to, out);
    else if (bShown) DifferenceRun<false, true>(a, b, shift, from, to, out);
    else DifferenceRun<false, false>(a, b, shift, from, to, out);
  }
}

// Adds the colours of columns [begin, stop) to the sums, column after column as a pixel loop would.
template <class Real>
void AddColors(const RowColors<Real>& colors, long long begin, long long stop, double sum[3]) {
  double s0 = sum[0], s1 = sum[1], s2 = sum[2];
  auto addOutside = [&](long long n) {
    for (long long i = 0; i < n; i++) {
      s0 += static_cast<double>(colors.outside[0]);
      s1 += static_cast<double>(colors.outside[1]);
      s2 += static_cast<double>(colors.outside[2]);
    }
  };
  const long long shownBegin = colors.planes ? RowColors<Real>::Clamp(colors.left, begin, stop) : stop;
  const long long shownEnd = colors.planes ? RowColors<Real>::Clamp(colors.end, shownBegin, stop) : stop;
  addOutside(shownBegin - begin);
  const Real* p = colors.planes ? colors.planes + (shownBegin - colors.left) : nullptr;
  for (long long i = 0; i < shownEnd - shownBegin; i++) {
    s0 += static_cast<double>(p[i]);
    s1 += static_cast<double>(p[i + static_cast<long long>(colors.plane)]);
    s2 += static_cast<double>(p[i + 2 * static_cast<long long>(colors.plane)]);
  }
  addOutside(stop - shownEnd);
  sum[0] = s0;
  sum[1] = s1;
  sum[2] = s2;
}

// The rule pixel by pixel, for rows that wrap around: images that run past one side of the
// composite go on at the other, which their Pixel(px, py) and `outside` show, and the X row has
// one more sample, from the last column to the first.
template <class Sample, class Image>
void WrappedGradientRow(const std::vector<Image>& images, const int* labels, const int* labelsBelow, int width, int y,
                        bool hFill, Sample* xRow, Sample* yRow, ColorMean& mean) {
  const int count = static_cast<int>(images.size());
  if (xRow && width > 0) memset(static_cast<void*>(xRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width));
  if (yRow && width > 0) memset(static_cast<void*>(yRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width));
  auto pick = [&](int m, int n) {
    if (hFill) return IsImageIndex(m, count) && n == m ? m : kNoImage;
    return PickImage(m, n, count);
  };
  // One gradient pixel: the colour at (bx, by) minus the colour at (x, y), both seen in image k.
  auto difference = [&](int k, int m, int n, int x, int bx, int by, Sample* out) {
    const Image& image = images[static_cast<size_t>(k)];
    auto a = m == k ? image.Pixel(x, y) : image.outside;
    auto b = n == k ? image.Pixel(bx, by) : image.outside;
    for (int c = 0; c < 3; c++) out[c] = ConvertGradient<Sample>(static_cast<float>(b[c]) - static_cast<float>(a[c]));
  };
  for (int x = 0; x < width; x++) {
    const int m = labels[x];
    if (IsImageIndex(m, count)) {
      auto color = images[static_cast<size_t>(m)].Pixel(x, y);
      for (int c = 0; c < 3; c++) mean.sum[c] += static_cast<double>(color[c]);
      mean.pixelCount++;
    } else if (!hFill) {
      mean.pixelCount++;
    }
    if (xRow) {
      const int right = x + 1 < width ? x + 1 : 0;
      const int n = labels[right];
      const int k = pick(m, n);
      if (k != kNoImage) difference(k, m, n, x, right, y, xRow + 3 * x);
    }
    if (yRow) {
      const int n = labelsBelow[x];
      const int k = pick(m, n);
      if (k != kNoImage) difference(k, m, n, x, x, y + 1, yRow + 3 * x);
    }
  }
}

}  // namespace pixel_rule

// Fills the gradient samples of composite row `y`, `width` pixels wide.
//  - `labels[x]` is the image index of pixel (x, y), `labelsBelow[x]` that of (x, y + 1); any
//    value outside [0, images.size()) means the pixel belongs to no image.
//  - `xRow` receives width - 1 pixels of three samples (width with `wrap`, whose last one is the
//    difference from the last column to the first); `yRow` width pixels, or is null when `y` is
//    the composite's last row (and `labelsBelow` is then not looked at).
//  - Without `hFill` a difference is taken inside one image, and between a pixel of an image and
//    a pixel of none, where the latter takes the image's `outside` colour. With `hFill` only
//    between two pixels of the same image. Samples no difference is taken for are 0.
//  - The colour of every labelled pixel is added to `mean`; unlabelled pixels count as black,
//    except with `hFill`, where they are left out.
// `Image` offers `x` and `width` (it covers composite columns [x, x + width)), `Row(py)` (its
// planar row at composite row py, as PlacedImage::Row gives it, or null where it shows none) and
// `outside`, the colour everywhere else.
// The row is worked through in spans: runs of pixels with the same label (and, for the Y row, the
// same label below), each cut where an image's columns begin or end, so that the pixels of a span
// are differences of two rows of one image without asking per pixel which image covers them.
template <class Sample, class Image>
void CompositeGradientRow(const std::vector<Image>& images, const int* labels, const int* labelsBelow, int width,
                          int y, bool hFill, Sample* xRow, Sample* yRow, ColorMean& mean, bool wrap = false) {
  // Rows that wrap around (with `Image` offering Pixel(px, py) as well) take the rule pixel by pixel.
  if (wrap) return pixel_rule::WrappedGradientRow(images, labels, labelsBelow, width, y, hFill, xRow, yRow, mean);
  using pixel_rule::ColorsOf;
  using pixel_rule::DifferenceSpan;
  using pixel_rule::OutsideOf;
  const int count = static_cast<int>(images.size());
  if (xRow && width > 1) memset(static_cast<void*>(xRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width - 1));
  if (yRow && width > 0) memset(static_cast<void*>(yRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width));

  // The image whose difference spans pixels labelled m and n, or none.
  auto pick = [&](int m, int n) {
    if (hFill) return IsImageIndex(m, count) && n == m ? m : kNoImage;
    return PickImage(m, n, count);
  };
  // How image k shows the pixels of row py labelled m: its own colours where m names it, its
  // outside colour where m names another image or none.
  auto side = [&](int k, int m, int py) {
    const Image& image = images[static_cast<size_t>(k)];
    return m == k ? ColorsOf(image, py) : OutsideOf(image);
  };

  for (int begin = 0; begin < width;) {
    const int m = labels[begin];
    int end = begin + 1;
    while (end < width && labels[end] == m) end++;
    if (IsImageIndex(m, count)) {
      pixel_rule::AddColors(ColorsOf(images[static_cast<size_t>(m)], y), begin, end, mean.sum);
      mean.pixelCount += end - begin;
    } else if (!hFill) {
      mean.pixelCount += end - begin;
    }
    if (xRow) {
      // Inside the run both pixels of a difference carry m; at its end the next run begins.
      int k = pick(m, m);
      if (k != kNoImage) {
        auto colors = ColorsOf(images[static_cast<size_t>(k)], y);
        DifferenceSpan(colors, colors, 1, begin, end - 1, xRow);
      }
      if (end < width) {
        const int n = labels[end];
        k = pick(m, n);
        if (k != kNoImage) DifferenceSpan(side(k, m, y), side(k, n, y), 1, end - 1, end, xRow);
      }
    }
    begin = end;
  }

  if (!yRow) return;
  for (int begin = 0; begin < width;) {
    const int m = labels[begin], n = labelsBelow[begin];
    int end = begin + 1;
    while (end < width && labels[end] == m && labelsBelow[end] == n) end++;
    const int k = pick(m, n);
    if (k != kNoImage) DifferenceSpan(side(k, m, y), side(k, n, y + 1), 0, begin, end, yRow);
    begin = end;
  }
}
