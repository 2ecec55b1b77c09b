// Where a band's finished rows go: gathered into rank 0's writer, or written in place by every rank.
#pragma once

#include <mpi.h>

#include <vector>

#include "grid/streaming_grid.h"
#include "image/raw_band_writer.h"
#include "relumine_mpi/band_layout.h"

// Takes the image's rows 0 .. imageHeight - 1 in order, each as three planes of the rank's own
// columns (the first of them at `planes`, the planes `stride` floats apart), channel c moved by
// shift[c]. Every rank gives every row.
class BandOutput {
 public:
  virtual ~BandOutput() = default;
  virtual void Put(int y, const float* planes, size_t stride, const double shift[3]) = 0;
  // The sums per channel of the values that went out from this rank (on rank 0 of the gathered
  // output: of the whole image).
  const double* Written() const { return written; }

 protected:
  double written[3] = {};
};

// The rows of an image `imageWidth` wide that one gather to rank 0 takes: 64, or as many as
// 4 MiB of floats hold.
int GatherBlockRows(int imageWidth);

// The rows streamed to rank 0, `blockRows` rows to one MPI_Gatherv, and handed there to `writer`
// (three planes of imageWidth floats a row; null on other ranks). `bands` holds the finest band
// of every rank. Each row's gather waits for the rank's own rows of its block only: the ranks
// give their rows at the same step of the pass, so they meet at every gather.
class GatheredBandOutput : public BandOutput {
 public:
  GatheredBandOutput(MPI_Comm comm, const std::vector<BandLevel>& bands, int imageWidth, int imageHeight,
                     StreamingGrid* writer, int blockRows);
  void Put(int y, const float* planes, size_t stride, const double shift[3]) override;

 private:
  void Gather(int first, int count);

  MPI_Comm comm;
  int rank = 0;
  std::vector<BandLevel> bands;
  int imageWidth, imageHeight;
  StreamingGrid* writer;
  int blockRows;
  std::vector<int> columns, counts, displacements;
  std::vector<float> block, gathered;
};

// The rank's own columns of every row written at their place in a presized raw image.
class InPlaceBandOutput : public BandOutput {
 public:
  InPlaceBandOutput(RawBandWriter& writer, int columns);
  void Put(int y, const float* planes, size_t stride, const double shift[3]) override;

 private:
  RawBandWriter& writer;
  int columns;
  std::vector<float> shifted;
};
