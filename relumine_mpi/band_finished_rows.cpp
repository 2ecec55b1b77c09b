// The finished rows of a band: the last pass's rows, their sums, kept until the mean is known or passed on at once.
#include "relumine_mpi/band_finished_rows.h"

#include <cstring>

#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"

BandFinishedRows::BandFinishedRows(const BandLevel& band, int rows, int imageWidth, int imageHeight, bool outOfCore,
                                   BandOutput* passOn)
    : band(band), rowCount(rows), imageHeight(imageHeight),
      keptColumns(band.imageColumns(imageWidth)), passOn(passOn),
      row(static_cast<size_t>(band.rowWidth()) * 3, 0.0f) {
  if (passOn) return;
  const int storeRowBytes = band.bandWidth * 3 * static_cast<int>(sizeof(float));
  if (outOfCore) {
    store = std::make_unique<MultiStreamIOClient>(storeRowBytes, rows);
  } else {
    storage.assign(static_cast<size_t>(band.bandWidth) * 3 * rows, 0.0f);
    store = std::make_unique<MemoryBackedGrid>(storage.data(), storeRowBytes, rows);
  }
}

BandFinishedRows::~BandFinishedRows() = default;

void* BandFinishedRows::operator[](int index) {
  current = index;
  return row.data();
}

void BandFinishedRows::advance() {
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
    float* kept = static_cast<float*>((*store)[current]);
    for (int c = 0; c < 3; c++)
      memcpy(kept + static_cast<size_t>(c) * band.bandWidth, own + c * width, sizeof(float) * band.bandWidth);
    store->advance();
  }
  current = -1;
}

void BandFinishedRows::reset(bool read, int minWindowRows) {
  current = -1;
  if (store) store->reset(read, minWindowRows);
}

void BandFinishedRows::releaseBuffers() {
  if (store) store->releaseBuffers();
}

void BandFinishedRows::setServer(MultiStreamIOServer* server) {
  if (store) store->setServer(server);
}

void BandFinishedRows::SetShift(const double rowShift[3]) {
  for (int c = 0; c < 3; c++) shift[c] = rowShift[c];
}

void BandFinishedRows::Write(BandOutput& output, const double rowShift[3]) {
  store->reset(true, 1);
  for (int y = 0; y < imageHeight; y++) {
    output.Put(y, static_cast<const float*>((*store)[y]), static_cast<size_t>(band.bandWidth), rowShift);
    store->advance();
  }
  store->releaseBuffers();
}
