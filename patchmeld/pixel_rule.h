// The rule that turns one composite row of labels and images into one X and one Y gradient row.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "patchmeld/gradient_sample.h"
#include "patchmeld/label_rules.h"

// The running sum of the composite's colours and the number of pixels it is divided by.
struct ColorMean {
  double sum[3] = {0.0, 0.0, 0.0};
  int64_t pixelCount = 0;
};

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
// `Image` offers `Pixel(px, py)` and `outside`, both three colour values.
template <class Sample, class Image>
void CompositeGradientRow(const std::vector<Image>& images, const int* labels, const int* labelsBelow, int width,
                          int y, bool hFill, Sample* xRow, Sample* yRow, ColorMean& mean, bool wrap = false) {
  const int count = static_cast<int>(images.size());
  const int xPixels = wrap ? width : width - 1;
  if (xRow && xPixels > 0) memset(static_cast<void*>(xRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(xPixels));
  if (yRow && width > 0) memset(static_cast<void*>(yRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width));

  // The image whose difference spans pixels labelled m and n, or none.
  auto pick = [&](int m, int n) {
    if (hFill) return IsImageIndex(m, count) && n == m ? m : kNoImage;
    return PickImage(m, n, count);
  };
  // One gradient pixel: the colour at (bx, by) minus the colour at (x, y), both seen in image k.
  auto difference = [&](int k, int m, int n, int x, int bx, int by, Sample* out) {
    const Image& image = images[k];
    auto a = m == k ? image.Pixel(x, y) : image.outside;
    auto b = n == k ? image.Pixel(bx, by) : image.outside;
    for (int c = 0; c < 3; c++) out[c] = ConvertGradient<Sample>(static_cast<float>(b[c]) - static_cast<float>(a[c]));
  };

  for (int x = 0; x < width; x++) {
    const int m = labels[x];
    if (IsImageIndex(m, count)) {
      auto color = images[m].Pixel(x, y);
      for (int c = 0; c < 3; c++) mean.sum[c] += static_cast<double>(color[c]);
      mean.pixelCount++;
    } else if (!hFill) {
      mean.pixelCount++;
    }
    if (xRow && x < xPixels) {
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
