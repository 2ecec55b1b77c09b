// The finished rows of a band: the last pass's rows, their sums, and their way into the output through rank 0.
#include "relumine_mpi/band_finished_rows.h"

#include <algorithm>
#include <cstring>

#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"

BandFinishedRows::BandFinishedRows(const BandLevel& band, int rows, int imageWidth, int imageHeight, bool outOfCore)
    : band(band), rowCount(rows), imageWidth(imageWidth), imageHeight(imageHeight),
      row(static_cast<size_t>(band.rowWidth()) * 3, 0.0f) {
  keptColumns = std::max(std::min(band.bandStart + band.bandWidth, imageWidth) - band.bandStart, 0);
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
  float* kept = static_cast<float*>((*store)[current]);
  const size_t width = static_cast<size_t>(band.rowWidth());
  for (int c = 0; c < 3; c++) {
    const float* plane = row.data() + c * width + band.haloLeft;
    memcpy(kept + static_cast<size_t>(c) * band.bandWidth, plane, sizeof(float) * band.bandWidth);
    if (current < imageHeight) {
      double sum = 0;
      for (int x = 0; x < keptColumns; x++) sum += plane[x];
      sums[c] += sum;
    }
  }
  store->advance();
  current = -1;
}

void BandFinishedRows::reset(bool read, int minWindowRows) {
  current = -1;
  store->reset(read, minWindowRows);
}

void BandFinishedRows::releaseBuffers() { store->releaseBuffers(); }

void BandFinishedRows::setServer(MultiStreamIOServer* server) { store->setServer(server); }

void BandFinishedRows::Write(MPI_Comm comm, const std::vector<BandLevel>& bands, const double shift[3],
                             StreamingGrid* writer, int blockRows, double written[3]) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  const int ranks = static_cast<int>(bands.size());
  // Each rank sends, per row of the block, its image columns of the three channels in turn.
  std::vector<int> columns(ranks), counts(ranks), displacements(ranks);
  for (int r = 0; r < ranks; r++)
    columns[r] = std::max(std::min(bands[r].bandStart + bands[r].bandWidth, imageWidth) - bands[r].bandStart, 0);
  std::vector<float> block(static_cast<size_t>(blockRows) * 3 * keptColumns);
  std::vector<float> gathered(rank == 0 ? static_cast<size_t>(blockRows) * 3 * imageWidth : 0);
  for (int c = 0; c < 3; c++) written[c] = 0;
  store->reset(true, 1);
  for (int first = 0; first < imageHeight; first += blockRows) {
    const int count = std::min(blockRows, imageHeight - first);
    for (int y = 0; y < count; y++) {
      const float* kept = static_cast<const float*>((*store)[first + y]);
      for (int c = 0; c < 3; c++) {
        float* out = block.data() + (static_cast<size_t>(y) * 3 + c) * keptColumns;
        const float* in = kept + static_cast<size_t>(c) * band.bandWidth;
        for (int x = 0; x < keptColumns; x++) out[x] = static_cast<float>(in[x] + shift[c]);
      }
      store->advance();
    }
    int offset = 0;
    for (int r = 0; r < ranks; r++) {
      counts[r] = count * 3 * columns[r];
      displacements[r] = offset;
      offset += counts[r];
    }
    MPI_Gatherv(block.data(), count * 3 * keptColumns, MPI_FLOAT, gathered.data(), counts.data(),
                displacements.data(), MPI_FLOAT, 0, comm);
    if (rank != 0) continue;
    for (int y = 0; y < count; y++) {
      float* out = static_cast<float*>((*writer)[first + y]);
      for (int r = 0; r < ranks; r++) {
        const float* from = gathered.data() + displacements[r] + static_cast<size_t>(y) * 3 * columns[r];
        for (int c = 0; c < 3; c++)
          memcpy(out + static_cast<size_t>(c) * imageWidth + bands[r].bandStart, from + static_cast<size_t>(c) * columns[r],
                 sizeof(float) * columns[r]);
      }
      for (int c = 0; c < 3; c++) {
        double sum = 0;
        for (int x = 0; x < imageWidth; x++) sum += out[static_cast<size_t>(c) * imageWidth + x];
        written[c] += sum;
      }
      writer->advance();
    }
  }
  store->releaseBuffers();
}

void BandFinishedRows::WriteInPlace(RawBandWriter& writer, const double shift[3], double written[3]) {
  std::vector<float> shifted(static_cast<size_t>(std::max(keptColumns, 1)) * 3);
  for (int c = 0; c < 3; c++) written[c] = 0;
  store->reset(true, 1);
  for (int y = 0; y < imageHeight; y++) {
    const float* kept = static_cast<const float*>((*store)[y]);
    for (int c = 0; c < 3; c++) {
      double sum = 0;
      for (int x = 0; x < keptColumns; x++) {
        float value = static_cast<float>(kept[static_cast<size_t>(c) * band.bandWidth + x] + shift[c]);
        shifted[static_cast<size_t>(c) * keptColumns + x] = value;
        sum += value;
      }
      written[c] += sum;
    }
    writer.WriteRow(y, shifted.data(), keptColumns);
    store->advance();
  }
  store->releaseBuffers();
}
