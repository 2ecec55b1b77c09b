// Where a band's finished rows go: gathered into rank 0's writer, or written in place by every rank.
#include "relumine_mpi/band_output.h"

#include <algorithm>
#include <cstring>

// Shifts a band's finished rows and sends them out, either gathered in blocks on rank 0 or written
// by each rank at its own place. For the gather, Put() packs rows into a block and calls Gather()
// when the block or the image ends; rank 0 then puts the bands side by side for its writer. Both
// ways add up the shifted values in written. The block size divides 4 MiB by a row's bytes: a
// width of 10000 gives 34 rows, a width of 4000 is capped at 64.
int GatherBlockRows(int imageWidth) { return std::max(1, std::min(64, (4 << 20) / std::max(1, imageWidth * 12))); }

GatheredBandOutput::GatheredBandOutput(MPI_Comm comm, const std::vector<BandLevel>& bands, int imageWidth,
                                       int imageHeight, StreamingGrid* writer, int blockRows)
    : comm(comm), bands(bands), imageWidth(imageWidth), imageHeight(imageHeight), writer(writer),
      blockRows(blockRows) {
  MPI_Comm_rank(comm, &rank);
  const size_t ranks = bands.size();
  columns.resize(ranks);
  counts.resize(ranks);
  displacements.resize(ranks);
  for (size_t r = 0; r < ranks; r++) columns[r] = bands[r].imageColumns(imageWidth);
  block.resize(static_cast<size_t>(blockRows) * 3 * columns[static_cast<size_t>(rank)]);
  // Only rank 0 receives, so the buffer stays empty on the others.
  if (rank == 0) gathered.resize(static_cast<size_t>(blockRows) * 3 * imageWidth);
}

void GatheredBandOutput::Put(int y, const float* planes, size_t stride, const double shift[3]) {
  // Each rank sends, per row of the block, its image columns of the three channels in turn.
  const int first = y - y % blockRows;
  const int own = columns[static_cast<size_t>(rank)];
  for (int c = 0; c < 3; c++) {
    // Rows are packed without gaps, three planes of own floats each; with blocks of 34 rows, row
    // 70 goes to place 2 of the block that starts at 68.
    float* out = block.data() + (static_cast<size_t>(y - first) * 3 + c) * own;
    const float* in = planes + static_cast<size_t>(c) * stride;
    for (int x = 0; x < own; x++) out[x] = static_cast<float>(in[x] + shift[c]);
  }
  // MPI_Gatherv is collective, so every rank must reach this with the same rows. The last block
  // may be short: 100 rows in blocks of 34 go out as 34, 34 and 32.
  if (y + 1 == imageHeight || y + 1 - first == blockRows) Gather(first, y + 1 - first);
}

void GatheredBandOutput::Gather(int first, int count) {
  const int ranks = static_cast<int>(bands.size());
  int offset = 0;
  for (int r = 0; r < ranks; r++) {
    // The counts follow the rows really held, so a short last block still lies packed in gathered.
    counts[r] = count * 3 * columns[r];
    displacements[r] = offset;
    offset += counts[r];
  }
  MPI_Gatherv(block.data(), counts[rank], MPI_FLOAT, gathered.data(), counts.data(), displacements.data(), MPI_FLOAT,
              0, comm);
  // The other ranks stop here, and their written sums stay zero.
  if (rank != 0) return;
  for (int y = 0; y < count; y++) {
    float* out = static_cast<float*>((*writer)[first + y]);
    for (int r = 0; r < ranks; r++) {
      const float* from = gathered.data() + displacements[r] + static_cast<size_t>(y) * 3 * columns[r];
      // bandStart is the band's first column in the image, which puts each rank's piece at its
      // place in the plane.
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

// At least one column is allotted, so the buffer is not empty even when the band lies wholly
// outside the image.
InPlaceBandOutput::InPlaceBandOutput(RawBandWriter& writer, int columns)
    : writer(writer), columns(columns), shifted(static_cast<size_t>(std::max(columns, 1)) * 3) {}

void InPlaceBandOutput::Put(int y, const float* planes, size_t stride, const double shift[3]) {
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (int x = 0; x < columns; x++) {
      float value = static_cast<float>(planes[static_cast<size_t>(c) * stride + x] + shift[c]);
      shifted[static_cast<size_t>(c) * columns + x] = value;
      // The sum takes the value after rounding to float, so it matches what is written.
      sum += value;
    }
    written[c] += sum;
  }
  writer.WriteRow(y, shifted.data(), columns);
}
