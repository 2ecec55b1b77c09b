// The compositor: places the inputs, follows the label image and writes the composite's X and Y gradient files.
#include "patchmeld/composite_gradients.h"

#include <Imath/half.h>

#include <algorithm>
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
#include "support/progress_display.h"
#include "support/same_file.h"
#include "support/text_file.h"
#include "support/verbosity.h"

namespace {

// The image index of every pixel of composite row `row`; `count` (no image) off the label image
// and where the chosen image is transparent, so that its transparent margin supplies nothing.
void LabelRow(const PlacedImage<int>& label, const std::vector<PlacedImage<float>>& images, int row, int width,
              int lScale, int count, std::vector<int>& labels) {
  int* out = labels.data();
  // The label image's columns on the composite, where its channel 0 gives the label value.
  long long first = 0, end = 0;
  if (label.Covers(label.x, row)) {
    first = std::max<long long>(0, label.x);
    end = std::min<long long>(width, static_cast<long long>(label.x) + label.width);
  }
  // Read once: the stores through `out` could otherwise be taken to change them.
  const int* values = label.Row(row);
  const long long left = label.x;
  const int outside = label.outside[0];
  for (long long x = 0; x < std::min<long long>(first, width); x++) out[x] = count;
  if (!values) {
    for (long long x = first; x < end; x++) out[x] = LabelIndex(outside, lScale);
  } else if (lScale == 1) {
    for (long long x = first; x < end; x++) out[x] = values[x - left];
  } else {
    for (long long x = first; x < end; x++) out[x] = LabelIndex(values[x - left], lScale);
  }
  for (long long x = std::max(first, end); x < width; x++) out[x] = count;
  // Run by run of one label, the chosen image's coverage plane (PNG and TIFF images with alpha).
  for (int begin = 0; begin < width;) {
    const int index = out[begin];
    int end = begin + 1;
    while (end < width && out[end] == index) end++;
    if (IsImageIndex(index, count)) {
      const PlacedImage<float>& image = images[static_cast<size_t>(index)];
      const float* planes = image.hasAlpha ? image.Row(row) : nullptr;
      if (planes && image.Wraps()) {
        // An image that wraps around shows its columns in two pieces: asked pixel by pixel.
        for (int x = begin; x < end; x++)
          if (image.Transparent(x, row)) out[x] = count;
      } else if (planes) {
        const float* coverage = planes + 3 * static_cast<size_t>(image.width);
        const long long imageLeft = image.x, imageEnd = imageLeft + image.width;
        for (long long x = std::max<long long>(begin, imageLeft); x < std::min<long long>(end, imageEnd); x++)
          if (coverage[x - imageLeft] <= 0) out[x] = count;
      }
    }
    begin = end;
  }
}

// Bytes of a gradient row of `pixels` pixels; a composite too wide for the row store is fatal.
int GradientRowBytes(int pixels, int sampleSize) {
  long long bytes = static_cast<long long>(pixels) * 3 * sampleSize;
  if (bytes > INT_MAX) FatalError("Composite too wide for its gradient rows: %d pixels\n", pixels);
  return static_cast<int>(bytes);
}

// Label pixels that leave the composite black: those that name no photo, and those that name a
// photo lying elsewhere. Counted as the rows go by and reported once, with the first of each.
struct LabelMistakes {
  long long unlabelled = 0, uncovered = 0;
  int unlabelledX = 0, unlabelledY = 0, uncoveredX = 0, uncoveredY = 0, uncoveredImage = 0;

  void Check(const std::vector<PlacedImage<float>>& images, const std::vector<int>& labels, int labelWidth, int y) {
    const int count = static_cast<int>(images.size());
    // Run by run of one label: a run's pixels off its image lie before the image's first column,
    // after its last, or everywhere on a row the image does not reach.
    for (int begin = 0; begin < labelWidth;) {
      const int m = labels[static_cast<size_t>(begin)];
      int end = begin + 1;
      while (end < labelWidth && labels[static_cast<size_t>(end)] == m) end++;
      if (!IsImageIndex(m, count)) {
        if (unlabelled == 0) unlabelledX = begin, unlabelledY = y;
        unlabelled += end - begin;
      } else {
        const PlacedImage<float>& image = images[static_cast<size_t>(m)];
        long long shownBegin = end, shownEnd = end;
        if (image.Wraps()) {
          // Its columns come in two pieces: counted pixel by pixel.
          for (int x = begin; x < end; x++)
            if (!image.Covers(x, y)) {
              if (uncovered++ == 0) uncoveredX = x, uncoveredY = y, uncoveredImage = m;
            }
          begin = end;
          continue;
        }
        if (image.Covers(image.x, y) && image.width > 0) {
          shownBegin = std::min<long long>(std::max<long long>(begin, image.x), end);
          shownEnd = std::min<long long>(std::max<long long>(static_cast<long long>(image.x) + image.width, shownBegin), end);
        }
        const long long off = (end - begin) - (shownEnd - shownBegin);
        if (off > 0) {
          if (uncovered == 0)
            uncoveredX = shownBegin > begin ? begin : static_cast<int>(shownEnd), uncoveredY = y, uncoveredImage = m;
          uncovered += off;
        }
      }
      begin = end;
    }
  }

  void Warn(const std::vector<PlacedImage<float>>& images, const std::string& labelPath, bool hFill) const {
    if (unlabelled > 0)
      fprintf(stderr, "Warning: %lld pixels of %s name no photo (the first at %d, %d): %s\n", unlabelled,
              labelPath.c_str(), unlabelledX, unlabelledY,
              hFill ? "they get no gradients and are filled in smoothly" : "they are black in the composite");
    if (uncovered > 0)
      fprintf(stderr,
              "Warning: %lld pixels of %s name a photo that does not cover them (the first, at %d, %d, names photo %d, %s): "
              "they are black in the composite\n",
              uncovered, labelPath.c_str(), uncoveredX, uncoveredY, uncoveredImage,
              images[static_cast<size_t>(uncoveredImage)].fileName.c_str());
  }
};

// A label image of another size than the photos' extent usually belongs to another job.
void WarnOfExtent(const std::vector<PlacedImage<float>>& images, const std::string& labelPath, int labelWidth,
                  int labelHeight, bool wrap) {
  long long left = LLONG_MAX, top = LLONG_MAX, right = LLONG_MIN, bottom = LLONG_MIN;
  for (const PlacedImage<float>& image : images) {
    if (image.width <= 0 || image.height <= 0) continue;
    left = std::min<long long>(left, image.x);
    top = std::min<long long>(top, image.y);
    right = std::max<long long>(right, static_cast<long long>(image.x) + image.width);
    bottom = std::max<long long>(bottom, static_cast<long long>(image.y) + image.height);
  }
  if (left > right) return;
  // Photos that wrap around may run past either side of the label image.
  if ((wrap || right - left == labelWidth) && bottom - top == labelHeight) return;
  fprintf(stderr,
          "Warning: the label image %s is %d x %d, but the photos extend over %lld x %lld (from %lld, %lld to %lld, "
          "%lld)\n",
          labelPath.c_str(), labelWidth, labelHeight, right - left, bottom - top, left, top, right, bottom);
}

}  // namespace

template <class Sample>
int CompositeGradients(const PatchmeldOptions& options, double colorMean[3], int& width, int& height) {
  // The list is read once: the names opened are the names counted.
  std::string listText, reason;
  if (!ReadTextFile(options.in.value, listText, reason)) {
    fprintf(stderr, "Failed to read: %s\n\t%s\n", options.in.value.c_str(), reason.c_str());
    return 1;
  }
  const std::vector<std::string> names = ParseImageList(listText);
  const int count = static_cast<int>(names.size());

  std::vector<Placement> placements(names.size());
  if (!options.positions.set) {
    // Without a position list, an image that records its place on the canvas is put there.
    for (size_t i = 0; i < names.size(); i++) {
      ImagePlacement placement = ReadImagePlacement(names[i].c_str());
      if (placement.hasPosition) placements[i] = Placement{placement.x, placement.y};
    }
  } else {
    const char* path = options.positions.value.c_str();
    std::string positionText;
    if (!ReadTextFile(options.positions.value, positionText, reason)) {
      fprintf(stderr, "Failed to read: %s\n\t%s\n", path, reason.c_str());
      return 1;
    }
    ListLine bad;
    if (!ParsePositionList(positionText, placements, bad)) {
      fprintf(stderr, "Bad position in %s line %d: \"%s\" (want two whole numbers: x y)\n", path, bad.number,
              bad.text.c_str());
      return 1;
    }
    const int pairs = static_cast<int>(placements.size());
    if (pairs != count) {
      fprintf(stderr, "Too %s positions in %s: %d pairs for %d images\n", pairs < count ? "few" : "many", path, pairs,
              count);
      return 1;
    }
  }

  // An output that is also an input would be overwritten while it is read (or replaced by the
  // result): refused before anything is opened.
  std::vector<std::string> inputs = names;
  inputs.push_back(options.labels.value);
  inputs.push_back(options.in.value);
  if (options.positions.set) inputs.push_back(options.positions.value);
  for (const std::string* output : {&options.outX.value, &options.outY.value})
    for (const std::string& input : inputs)
      if (IsSameFile(*output, input)) {
        fprintf(stderr, "The output %s is the input %s: write the gradients elsewhere\n", output->c_str(),
                input.c_str());
        return 1;
      }

  PlacedImage<int> label;
  label.Open(options.labels.value, 0, 0);
  const int labelWidth = label.width, labelHeight = label.height;
  // A composite that wraps around has no right edge to pad.
  const bool wrap = options.wrap.set;
  const int compositeWidth = options.noPad.set || wrap ? labelWidth : labelWidth + 1;
  const int compositeHeight = options.noPad.set ? labelHeight : labelHeight + 1;
  width = compositeWidth;
  height = compositeHeight;
  label.ClipTo(compositeWidth, compositeHeight);

  std::vector<PlacedImage<float>> images(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    images[i].Open(names[i], placements[i].x, placements[i].y);
    if (wrap) images[i].WrapAround(compositeWidth);
    images[i].ClipTo(compositeWidth, compositeHeight);
  }
  // Every input is decoded on a thread of its own while the rows are composited.
  label.ReadAhead();
  for (PlacedImage<float>& image : images) image.ReadAhead();
  WarnOfExtent(images, options.labels.value, labelWidth, labelHeight, wrap);

  const int sampleSize = static_cast<int>(sizeof(Sample));
  const int xPixels = wrap ? compositeWidth : (compositeWidth > 1 ? compositeWidth - 1 : 0);
  const int yRows = compositeHeight > 1 ? compositeHeight - 1 : 0;
  // Both files are written behind the rows by the writer's I/O threads.
  MultiStreamIOServer writer;
  GradientFile xFile(options.outX.value, GradientRowBytes(xPixels, sampleSize), compositeHeight, writer);
  GradientFile yFile(options.outY.value, GradientRowBytes(compositeWidth, sampleSize), yRows, writer);
  writer.start();

  ColorMean mean;
  std::vector<int> labels(static_cast<size_t>(compositeWidth)), labelsBelow(static_cast<size_t>(compositeWidth));
  LabelMistakes mistakes;
  progressReport = options.progress.set;
  ProgressDisplay progress("Compositing", compositeHeight);
  const int lScale = options.lScale.value;
  for (int y = 0; y < compositeHeight; y++) {
    progress.Update(y);
    label.StepToRow(y);
    for (PlacedImage<float>& image : images) image.StepToRow(y);
    const bool hasRowBelow = y < compositeHeight - 1;
    if (y == 0) LabelRow(label, images, y, compositeWidth, lScale, count, labels);
    else std::swap(labels, labelsBelow);
    if (hasRowBelow) LabelRow(label, images, y + 1, compositeWidth, lScale, count, labelsBelow);
    if (y < labelHeight) mistakes.Check(images, labels, labelWidth, y);

    Sample* xRow = static_cast<Sample*>(xFile.Row(y));
    Sample* yRow = hasRowBelow ? static_cast<Sample*>(yFile.Row(y)) : nullptr;
    CompositeGradientRow<Sample>(images, labels.data(), labelsBelow.data(), compositeWidth, y, options.hFill.set, xRow,
                                 yRow, mean, wrap);
    xFile.Advance();
    if (hasRowBelow) yFile.Advance();
  }
  progress.Finish();
  mistakes.Warn(images, options.labels.value, options.hFill.set);

  images.clear();
  // Every row has been handed over; once the writer is done both files are complete.
  writer.join();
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
