// The composite worked out pixel by pixel, asking each pixel which image covers it: the reference the span compositor must match.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "patchmeld/label_rules.h"
#include "patchmeld/pixel_rule.h"
#include "patchmeld/placed_image.h"

namespace per_pixel {

// The pixel rule of CompositeGradientRow, one pixel at a time through Pixel(px, py).
template <class Sample, class Image>
void GradientRow(const std::vector<Image>& images, const int* labels, const int* labelsBelow, int width, int y,
                 bool hFill, Sample* xRow, Sample* yRow, ColorMean& mean) {
  const int count = static_cast<int>(images.size());
  // Samples start at zero because the loop below writes only where an image is picked. An X row
  // has one pixel fewer than the composite, so a width of 1 leaves nothing to clear.
  if (xRow && width > 1) memset(static_cast<void*>(xRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width - 1));
  if (yRow && width > 0) memset(static_cast<void*>(yRow), 0, sizeof(Sample) * 3 * static_cast<size_t>(width));
  // With hFill both pixels must carry the same valid label. Otherwise one valid label is enough:
  // with 3 images, labels 1 and 3 pick image 1, while 1 and 2 pick none.
  auto pick = [&](int m, int n) {
    if (hFill) return IsImageIndex(m, count) && n == m ? m : kNoImage;
    return PickImage(m, n, count);
  };
  // Writes the neighbour's colour minus this pixel's, both seen through image k. A side not
  // labelled k takes the image's outside colour, so a value of 10 next to an unlabelled pixel
  // gives -10 when that colour is 0.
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
      // A pixel without an image adds nothing to the sum but still counts: a labelled 8 beside one
      // averages 4, or 8 with hFill.
      mean.pixelCount++;
    }
    if (xRow && x < width - 1) {
      const int n = labels[x + 1];
      const int k = pick(m, n);
      if (k != kNoImage) difference(k, m, n, x, x + 1, y, xRow + 3 * x);
    }
    // The labels below are read only when there is a Y row, so the last row may pass stale ones.
    if (yRow) {
      const int n = labelsBelow[x];
      const int k = pick(m, n);
      if (k != kNoImage) difference(k, m, n, x, x, y + 1, yRow + 3 * x);
    }
  }
}

// The image index of every pixel of composite row `row`, pixel by pixel.
inline void LabelRow(const PlacedImage<int>& label, const std::vector<PlacedImage<float>>& images, int row,
                     int width, int lScale, std::vector<int>& labels) {
  const int count = static_cast<int>(images.size());
  for (int x = 0; x < width; x++) {
    // Where the label image does not reach, the index becomes the image count, the first value
    // that names no image.
    int index = label.Covers(x, row) ? LabelIndex(label.Pixel(x, row)[0], lScale) : count;
    // The range check must come first, as the index then selects an image. A transparent pixel
    // gives up its label.
    if (IsImageIndex(index, count) && images[static_cast<size_t>(index)].Transparent(x, row)) index = count;
    labels[static_cast<size_t>(x)] = index;
  }
}

// Both gradient files of a job as patchmeld writes them (the rows, then zeros up to a multiple
// of 512 bytes) and the mean colour.
struct Files {
  std::string x, y;
  double mean[3] = {0.0, 0.0, 0.0};
};

// The label image alone sets the composite size, one column and one row larger unless noPad is
// set, so it is opened before the photos are clipped. The positions run parallel to the names and
// need an entry for each.
template <class Sample>
Files Composite(const std::vector<std::string>& names, const std::vector<int>& xs, const std::vector<int>& ys,
                const std::string& labelPath, int lScale, bool noPad, bool hFill) {
  PlacedImage<int> label;
  label.Open(labelPath, 0, 0);
  const int width = noPad ? label.width : label.width + 1;
  const int height = noPad ? label.height : label.height + 1;
  label.ClipTo(width, height);
  std::vector<PlacedImage<float>> images(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    images[i].Open(names[i], xs[i], ys[i]);
    images[i].ClipTo(width, height);
  }
  Files files;
  ColorMean mean;
  std::vector<int> labels(static_cast<size_t>(width)), below(static_cast<size_t>(width));
  std::vector<Sample> xRow(3 * static_cast<size_t>(width)), yRow(3 * static_cast<size_t>(width));
  for (int y = 0; y < height; y++) {
    label.StepToRow(y);
    // Every image must be at row y before the labels are worked out, because LabelRow asks the
    // photos about transparency in rows y and y + 1.
    for (PlacedImage<float>& image : images) image.StepToRow(y);
    const bool last = y == height - 1;
    LabelRow(label, images, y, width, lScale, labels);
    if (!last) LabelRow(label, images, y + 1, width, lScale, below);
    GradientRow<Sample>(images, labels.data(), below.data(), width, y, hFill, width > 1 ? xRow.data() : nullptr,
                        last ? nullptr : yRow.data(), mean);
    // The buffer is a full row wide, but only the first width - 1 pixels are X samples; at width 1
    // nothing is appended.
    files.x.append(reinterpret_cast<const char*>(xRow.data()), sizeof(Sample) * 3 * static_cast<size_t>(width - 1));
    if (!last) files.y.append(reinterpret_cast<const char*>(yRow.data()), sizeof(Sample) * 3 * static_cast<size_t>(width));
  }
  // Rounds the length up to a multiple of 512: 96 becomes 512, while 512 and 0 stay as they are.
  for (std::string* file : {&files.x, &files.y}) file->resize((file->size() + 511) / 512 * 512, '\0');
  for (int c = 0; c < 3; c++) files.mean[c] = mean.sum[c] / static_cast<double>(mean.pixelCount);
  return files;
}

}  // namespace per_pixel
