// The compositor: places the inputs, follows the label image and writes the composite's X and Y gradient files.
#include "patchmeld/composite_gradients.h"

#include <Imath/half.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "image/image_factory.h"
#include "patchmeld/gradient_file.h"
#include "patchmeld/input_lists.h"
#include "patchmeld/label_rules.h"
#include "patchmeld/pixel_rule.h"
#include "patchmeld/placed_image.h"
#include "support/fatal_error.h"

namespace {

// The image index of every pixel of composite row `row`; `count` (no image) off the label image
// and where the chosen image is transparent, so that its transparent margin supplies nothing.
void LabelRow(const PlacedImage<int>& label, const std::vector<PlacedImage<float>>& images, int row, int width,
              int lScale, int count, std::vector<int>& labels) {
  for (int x = 0; x < width; x++) {
    int index = label.Covers(x, row) ? LabelIndex(label.Pixel(x, row)[0], lScale) : count;
    if (IsImageIndex(index, count) && images[static_cast<size_t>(index)].Transparent(x, row)) index = count;
    labels[static_cast<size_t>(x)] = index;
  }
}

// Bytes of a gradient row of `pixels` pixels; a composite too wide for the row store is fatal.
int GradientRowBytes(int pixels, int sampleSize) {
  long long bytes = static_cast<long long>(pixels) * 3 * sampleSize;
  if (bytes > INT_MAX) FatalError("Composite too wide for its gradient rows: %d pixels\n", pixels);
  return static_cast<int>(bytes);
}

}  // namespace

template <class Sample>
int CompositeGradients(const PatchmeldOptions& options, double colorMean[3], int& width, int& height) {
  // The list is read once: the names opened are the names counted.
  std::vector<std::string> names;
  if (!ReadImageList(options.in.value, names)) {
    fprintf(stderr, "Failed to read: %s\n", options.in.value.c_str());
    return 1;
  }
  const int count = static_cast<int>(names.size());

  std::vector<Placement> placements(names.size());
  if (!options.positions.set) {
    // Without a position list, an image that records its place on the canvas is put there.
    for (size_t i = 0; i < names.size(); i++) {
      ImagePlacement placement = ReadImagePlacement(names[i].c_str());
      if (placement.hasPosition) placements[i] = Placement{placement.x, placement.y};
    }
  } else {
    int pairs = ReadPositionList(options.positions.value, count, placements);
    if (pairs < 0) {
      fprintf(stderr, "Failed to read: %s\n", options.positions.value.c_str());
      return 1;
    }
    if (pairs < count) {
      fprintf(stderr, "Too few positions in %s: %d pairs for %d images\n", options.positions.value.c_str(), pairs,
              count);
      return 1;
    }
  }

  PlacedImage<int> label;
  label.Open(options.labels.value, 0, 0);
  const int labelWidth = label.width, labelHeight = label.height;
  const int compositeWidth = options.noPad.set ? labelWidth : labelWidth + 1;
  const int compositeHeight = options.noPad.set ? labelHeight : labelHeight + 1;
  width = compositeWidth;
  height = compositeHeight;
  label.ClipTo(compositeWidth, compositeHeight);

  std::vector<PlacedImage<float>> images(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    images[i].Open(names[i], placements[i].x, placements[i].y);
    images[i].ClipTo(compositeWidth, compositeHeight);
  }
  printf("Input Size: %d x %d\n", labelWidth, labelHeight);

  const int sampleSize = static_cast<int>(sizeof(Sample));
  const int xPixels = compositeWidth > 1 ? compositeWidth - 1 : 0;
  const int yRows = compositeHeight > 1 ? compositeHeight - 1 : 0;
  GradientFile xFile(options.outX.value, GradientRowBytes(xPixels, sampleSize), compositeHeight);
  GradientFile yFile(options.outY.value, GradientRowBytes(compositeWidth, sampleSize), yRows);

  ColorMean mean;
  std::vector<int> labels(static_cast<size_t>(compositeWidth)), labelsBelow(static_cast<size_t>(compositeWidth));
  const bool progress = options.progress.set;
  const int lScale = options.lScale.value;
  for (int y = 0; y < compositeHeight; y++) {
    // A one-row composite has no fraction to show: it is done at once.
    if (progress) printf("[%.1f%%]\r", yRows > 0 ? 100.0 * y / yRows : 100.0);
    label.StepToRow(y);
    for (PlacedImage<float>& image : images) image.StepToRow(y);
    const bool hasRowBelow = y < compositeHeight - 1;
    if (y == 0) LabelRow(label, images, y, compositeWidth, lScale, count, labels);
    else std::swap(labels, labelsBelow);
    if (hasRowBelow) LabelRow(label, images, y + 1, compositeWidth, lScale, count, labelsBelow);

    Sample* xRow = static_cast<Sample*>(xFile.Row(y));
    Sample* yRow = hasRowBelow ? static_cast<Sample*>(yFile.Row(y)) : nullptr;
    CompositeGradientRow<Sample>(images, labels.data(), labelsBelow.data(), compositeWidth, y, options.hFill.set, xRow,
                                 yRow, mean);
    xFile.Advance();
    if (hasRowBelow) yFile.Advance();
  }
  if (progress) printf("\n");

  images.clear();
  xFile.Finish();
  yFile.Finish();
  // With --hFill and no labelled pixel the mean is 0 / 0: not a number, as it should read.
  for (int c = 0; c < 3; c++) colorMean[c] = mean.sum[c] / static_cast<double>(mean.pixelCount);
  return 0;
}

template int CompositeGradients<short>(const PatchmeldOptions&, double[3], int&, int&);
template int CompositeGradients<int>(const PatchmeldOptions&, double[3], int&, int&);
template int CompositeGradients<half>(const PatchmeldOptions&, double[3], int&, int&);
template int CompositeGradients<float>(const PatchmeldOptions&, double[3], int&, int&);
template int CompositeGradients<double>(const PatchmeldOptions&, double[3], int&, int&);
