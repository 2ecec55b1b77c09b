// The gradient rows of a blend, formed from the layers and the seams as the solver asks for them.
#include "layermeld/gradient_rows.h"

#include <algorithm>
#include <utility>

#include "support/fatal_error.h"

// A producer thread forms the rows in order into a ring of kRowsAhead slots, while readers fetch
// them through Grid and Request, waiting for rows not yet formed. Both grids share the slots, so
// asking either for a later row releases the earlier rows of both. The lock guards the row
// counters, the stop flag and the colour sum; slot contents are handed over by the counters alone.
GradientRows::GradientRows(std::vector<PlacedImage<float>> colours, SeamSource& seams, int width, int height,
                           LabelImageWriter* savedSeams, int unlabelledValue, bool wrap)
    : colours(std::move(colours)),
      seams(seams),
      width(width),
      height(height),
      wrap(wrap),
      savedSeams(savedSeams),
      unlabelledValue(unlabelledValue),
      labels(static_cast<size_t>(width)),
      labelsBelow(static_cast<size_t>(width)),
      savedRow(savedSeams ? static_cast<size_t>(width) : 0),
      slots(kRowsAhead) {
  for (Slot& slot : slots) {
    // A row has one x difference fewer than pixels, or as many when it wraps; the minimum of 1
    // keeps the buffer non-empty at width 1.
    slot.x.resize(3 * static_cast<size_t>(std::max(wrap ? width : width - 1, 1)));
    slot.y.resize(3 * static_cast<size_t>(width));
  }
  // Started last, since FormRows uses the slots at once.
  producer = std::thread([this] { FormRows(); });
}

GradientRows::~GradientRows() {
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so the producer cannot miss it between testing its condition and falling
    // asleep.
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
  // Covers the rows formed so far, so it is the whole blend's mean only once finished() is true.
  for (int c = 0; c < 3; c++) mean[c] = sum.pixelCount > 0 ? sum.sum[c] / static_cast<double>(sum.pixelCount) : 0.0;
}

void GradientRows::FormRows() {
  for (int row = 0; row < height; row++) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // With 4 slots and row 10 the oldest kept, rows 10 to 13 may be formed; row 14 would
      // overwrite slot 2, still holding row 10.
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
  std::vector<PlacedImage<float>>().swap(colours);
}

void GradientRows::Form(int row, Slot& slot) {
  // The labels below become the current ones, so each row is labelled once, in ascending order.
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
  for (PlacedImage<float>& colour : colours) colour.StepToRow(row);
  ColorMean rowSum;
  CompositeGradientRow<float>(colours, labels.data(), labelsBelow.data(), width, row, true, slot.x.data(),
                              hasRowBelow ? slot.y.data() : nullptr, rowSum, wrap);
  // Added before FormRows raises formedRows, so a finished count implies a complete sum.
  std::lock_guard<std::mutex> guard(lock);
  for (int c = 0; c < 3; c++) sum.sum[c] += rowSum.sum[c];
  sum.pixelCount += rowSum.pixelCount;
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
  // The returned pointer holds until a later row is requested, as the producer cannot reuse the
  // slot before then.
  changed.wait(guard, [&] { return formedRows > row; });
  Slot& slot = slots[static_cast<size_t>(row % kRowsAhead)];
  return isX ? slot.x.data() : slot.y.data();
}

// A y gradient lies between two rows, so the last row has none.
int GradientRows::Grid::rows() const { return isX ? owner.height : owner.height - 1; }

int GradientRows::Grid::rowSize() const {
  const int pixels = isX && !owner.wrap ? owner.width - 1 : owner.width;
  return pixels * 3 * static_cast<int>(sizeof(float));
}

void* GradientRows::Grid::operator[](int row) { return owner.Request(row, isX); }
