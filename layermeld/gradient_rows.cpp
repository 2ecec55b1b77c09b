// The gradient rows of a blend, formed from the layers and the seams as the solver asks for them.
#include "layermeld/gradient_rows.h"

#include <algorithm>
#include <utility>

#include "support/fatal_error.h"

GradientRows::GradientRows(const std::vector<Layer>& layers, SeamSource& seams, int width, int height,
                           LabelImageWriter* savedSeams, int unlabelledValue)
    : seams(seams),
      width(width),
      height(height),
      savedSeams(savedSeams),
      unlabelledValue(unlabelledValue),
      labels(static_cast<size_t>(width)),
      labelsBelow(static_cast<size_t>(width)),
      savedRow(savedSeams ? static_cast<size_t>(width) : 0),
      slots(kRowsAhead) {
  colours.reserve(layers.size());
  for (const Layer& layer : layers) colours.push_back(std::make_unique<LayerColourRows>(layer, width, height));
  for (Slot& slot : slots) {
    slot.x.resize(3 * static_cast<size_t>(std::max(width - 1, 1)));
    slot.y.resize(3 * static_cast<size_t>(width));
  }
  producer = std::thread([this] { FormRows(); });
}

GradientRows::~GradientRows() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  changed.notify_all();
  producer.join();
}

bool GradientRows::finished() {
  std::lock_guard<std::mutex> guard(lock);
  return formedRows == height;
}

void GradientRows::CoveredMean(double mean[3]) {
  std::lock_guard<std::mutex> guard(lock);
  for (int c = 0; c < 3; c++) mean[c] = sum.pixelCount > 0 ? sum.sum[c] / static_cast<double>(sum.pixelCount) : 0.0;
}

void GradientRows::FormRows() {
  for (int row = 0; row < height; row++) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return stopping || row < releasedRows + kRowsAhead; });
      if (stopping) return;
    }
    // The slot is the producer's alone until formedRows passes it.
    Form(row, slots[static_cast<size_t>(row % kRowsAhead)]);
    {
      std::lock_guard<std::mutex> guard(lock);
      formedRows = row + 1;
    }
    changed.notify_all();
  }
  // The readers and their rows go as soon as the last row is formed.
  colours.clear();
}

void GradientRows::Form(int row, Slot& slot) {
  if (row == 0) seams.LabelRow(0, labels.data());
  else std::swap(labels, labelsBelow);
  const bool hasRowBelow = row + 1 < height;
  if (hasRowBelow) seams.LabelRow(row + 1, labelsBelow.data());
  if (savedSeams) {
    for (int x = 0; x < width; x++) {
      const int label = labels[static_cast<size_t>(x)];
      savedRow[static_cast<size_t>(x)] = label == kUnlabelled ? unlabelledValue : label;
    }
    savedSeams->WriteRow(savedRow.data());
  }
  for (std::unique_ptr<LayerColourRows>& colour : colours) colour->StepToRow(row);

  // patchmeld's pixel rule with smooth filling, a run of one label at a time: a difference only
  // between two pixels of the run's layer, the colour the later pixel minus the earlier.
  float* xRow = slot.x.data();
  float* yRow = hasRowBelow ? slot.y.data() : nullptr;
  std::fill(slot.x.begin(), slot.x.end(), 0.0f);
  if (yRow) std::fill(slot.y.begin(), slot.y.end(), 0.0f);
  const int count = static_cast<int>(colours.size());
  double rowSum[3] = {0, 0, 0};
  int64_t rowPixels = 0;
  for (int begin = 0, end = 0; begin < width; begin = end) {
    const int k = labels[static_cast<size_t>(begin)];
    for (end = begin + 1; end < width && labels[static_cast<size_t>(end)] == k;) end++;
    if (k < 0 || k >= count) continue;
    const LayerColourRows& colour = *colours[static_cast<size_t>(k)];
    const float* here = colour.Row(row);
    const float* below = hasRowBelow ? colour.Row(row + 1) : nullptr;
    const long long first = begin - colour.x();
    // A label names a layer that covers its pixel (the seam sources see to it).
    if (!here || first < 0 || first + (end - begin) > colour.width())
      FatalError("Label %d at %d, %d names a layer that does not hold the pixel\n", k, begin, row);
    const size_t plane = static_cast<size_t>(colour.width());
    for (int c = 0; c < 3; c++) {
      const float* a = here + c * plane + first;
      // Summed pixel by pixel along the row, as the mean has always been.
      for (int i = 0; i < end - begin; i++) rowSum[c] += static_cast<double>(a[i]);
      float* xOut = xRow + 3 * static_cast<size_t>(begin) + c;
      for (int i = 0; i + 1 < end - begin; i++) xOut[3 * i] = a[i + 1] - a[i];
      if (!yRow) continue;
      const int* labelBelow = labelsBelow.data() + begin;
      if (!below) {
        for (int i = 0; i < end - begin; i++)
          if (labelBelow[i] == k) FatalError("Label %d at %d, %d names a layer that does not hold the pixel\n", k, begin + i, row + 1);
        continue;
      }
      const float* b = below + c * plane + first;
      float* yOut = yRow + 3 * static_cast<size_t>(begin) + c;
      for (int i = 0; i < end - begin; i++)
        if (labelBelow[i] == k) yOut[3 * i] = b[i] - a[i];
    }
    rowPixels += end - begin;
  }
  std::lock_guard<std::mutex> guard(lock);
  for (int c = 0; c < 3; c++) sum.sum[c] += rowSum[c];
  sum.pixelCount += rowPixels;
}

float* GradientRows::Request(int row, bool isX) {
  std::unique_lock<std::mutex> guard(lock);
  if (row < releasedRows || row >= height)
    FatalError("Gradient row %d requested out of order (row %d is the oldest kept)\n", row, releasedRows);
  if (row > releasedRows) {
    // Asking for a later row lets go of the earlier ones.
    releasedRows = row;
    changed.notify_all();
  }
  changed.wait(guard, [&] { return formedRows > row; });
  Slot& slot = slots[static_cast<size_t>(row % kRowsAhead)];
  return isX ? slot.x.data() : slot.y.data();
}

int GradientRows::Grid::rows() const { return isX ? owner.height : owner.height - 1; }

int GradientRows::Grid::rowSize() const {
  const int pixels = isX ? owner.width - 1 : owner.width;
  return pixels * 3 * static_cast<int>(sizeof(float));
}

void* GradientRows::Grid::operator[](int row) { return owner.Request(row, isX); }
