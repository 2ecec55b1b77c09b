// The finished rows of a band: the last pass's rows, their sums, and their way into the output through rank 0.
#pragma once

#include <mpi.h>

#include <memory>
#include <vector>

#include "grid/streaming_grid.h"
#include "image/raw_band_writer.h"
#include "relumine_mpi/band_layout.h"

// Takes the finest level's rows (three planes of band.rowWidth() floats) as the prolongation
// pass writes them, keeps the columns the rank owns (in memory, or out-of-core in a scratch file
// of 12 bytes a column and row) and sums, per channel, those that cover the image.
class BandFinishedRows : public StreamingGrid {
 public:
  BandFinishedRows(const BandLevel& band, int rows, int imageWidth, int imageHeight, bool outOfCore);
  ~BandFinishedRows() override;
  BandFinishedRows(const BandFinishedRows&) = delete;
  BandFinishedRows& operator=(const BandFinishedRows&) = delete;

  int rows() const override { return rowCount; }
  int rowSize() const override { return static_cast<int>(row.size() * sizeof(float)); }
  void* operator[](int index) override;
  void advance() override;
  void reset(bool read, int minWindowRows) override;
  void releaseBuffers() override;
  void setServer(MultiStreamIOServer* server) override;
  // The sums over the rank's columns of the image, per channel.
  const double* Sums() const { return sums; }

  // Streams the image's rows, channel c moved by shift[c], to rank 0, which hands them to
  // `writer` (three planes of imageWidth floats a row; null on other ranks): `bands` holds the
  // finest band of every rank, `blockRows` rows travel in one gather. Every rank calls it.
  // Returns, on rank 0, the sums per channel of what went to the writer.
  void Write(MPI_Comm comm, const std::vector<BandLevel>& bands, const double shift[3], StreamingGrid* writer,
             int blockRows, double written[3]);
  // The same for a raw image that every rank writes in place, its own columns of each row:
  // `written` gets this rank's sums of the values before they are stored.
  void WriteInPlace(RawBandWriter& writer, const double shift[3], double written[3]);

 private:
  BandLevel band;
  int rowCount, imageWidth, imageHeight;
  int keptColumns;  // the owned columns that lie inside the image
  std::unique_ptr<StreamingGrid> store;
  std::vector<float> storage;
  std::vector<float> row;
  int current = -1;
  double sums[3] = {};
};
