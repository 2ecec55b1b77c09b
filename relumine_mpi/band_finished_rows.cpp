// The finished rows of a band: the last pass's rows, their sums, kept until the mean is known or passed on at once.
#include "relumine_mpi/band_finished_rows.h"

#include <cstring>

#include "grid/multi_stream_io_client.h"

// Gives the pass one reusable row buffer through operator[]; advance() then sums that row's own
// columns and either passes it on or copies it to a store. The store is a scratch stream of own
// columns, or the caller's rows with their halos, and keptWidth and keptOffset let advance() and
// Write() treat both alike. In memory, KeepOver() must come before the first advance().
BandFinishedRows::BandFinishedRows(const BandLevel& band, int rows, int imageWidth, int imageHeight, bool outOfCore,
                                   BandOutput* passOn)
    : band(band), rowCount(rows), imageHeight(imageHeight),
      keptColumns(band.imageColumns(imageWidth)), passOn(passOn),
      row(static_cast<size_t>(band.rowWidth()) * 3, 0.0f) {
  if (passOn || !outOfCore) return;
  scratch = std::make_unique<MultiStreamIOClient>(band.bandWidth * 3 * static_cast<int>(sizeof(float)), rows);
  store = scratch.get();
  keptWidth = band.bandWidth;
}

void BandFinishedRows::KeepOver(StreamingGrid& levelStore) {
  store = &levelStore;
  keptWidth = band.rowWidth();
  // With 64 own columns and halos of 8, a kept plane is 80 floats wide and its own columns start
  // at 8.
  keptOffset = band.haloLeft;
}

BandFinishedRows::~BandFinishedRows() = default;

void* BandFinishedRows::operator[](int index) {
  current = index;
  return row.data();
}

void BandFinishedRows::advance() {
  // The index falls back to -1 after each row, so a repeated advance() cannot count a row twice.
  if (current < 0 || current >= rowCount) return;
  const size_t width = static_cast<size_t>(band.rowWidth());
  const float* own = row.data() + band.haloLeft;
  if (current < imageHeight)
    for (int c = 0; c < 3; c++) {
      double sum = 0;
      for (int x = 0; x < keptColumns; x++) sum += own[c * width + x];
      sums[c] += sum;
    }
  if (passOn) {
    if (current < imageHeight) passOn->Put(current, own, width, shift);
  } else {
    // Rows below the image are kept too, though not summed, which keeps the scratch stream in step
    // with the pass.
    float* kept = static_cast<float*>((*store)[current]) + keptOffset;
    for (int c = 0; c < 3; c++)
      memcpy(kept + static_cast<size_t>(c) * keptWidth, own + c * width, sizeof(float) * band.bandWidth);
    if (scratch) scratch->advance();
  }
  current = -1;
}

void BandFinishedRows::reset(bool read, int minWindowRows) {
  current = -1;
  if (scratch) scratch->reset(read, minWindowRows);
}

void BandFinishedRows::releaseBuffers() {
  if (scratch) scratch->releaseBuffers();
}

void BandFinishedRows::setServer(MultiStreamIOServer* server) {
  if (scratch) scratch->setServer(server);
}

void BandFinishedRows::SetShift(const double rowShift[3]) {
  for (int c = 0; c < 3; c++) shift[c] = rowShift[c];
}

void BandFinishedRows::Write(BandOutput& output, const double rowShift[3]) {
  // The scratch stream was last used for writing, so it is reset to be read from its first row.
  if (scratch) scratch->reset(true, 1);
  for (int y = 0; y < imageHeight; y++) {
    output.Put(y, static_cast<const float*>((*store)[y]) + keptOffset, static_cast<size_t>(keptWidth), rowShift);
    if (scratch) scratch->advance();
  }
  if (scratch) scratch->releaseBuffers();
}
