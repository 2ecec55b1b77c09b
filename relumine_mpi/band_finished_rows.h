// The finished rows of a band: the last pass's rows, their sums, kept until the mean is known or passed on at once.
#pragma once

#include <memory>
#include <vector>

#include "grid/streaming_grid.h"
#include "relumine_mpi/band_layout.h"
#include "relumine_mpi/band_output.h"

// Takes the finest level's rows (three planes of band.rowWidth() floats) as the prolongation
// pass writes them and sums, per channel, the rank's own columns that cover the image. It keeps
// those columns for Write() once every rank's sums have fixed the mean: out-of-core in a scratch
// file of 12 bytes a column and row, in memory over the rows of the store that KeepOver() names
// before the pass. Given an output at construction, it keeps nothing instead and passes each image
// row on to it as it finishes, moved by the shift that SetShift() gave before the pass (a
// predicted mean).
class BandFinishedRows : public StreamingGrid {
 public:
  BandFinishedRows(const BandLevel& band, int rows, int imageWidth, int imageHeight, bool outOfCore,
                   BandOutput* passOn = nullptr);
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
  // The sums over the rank's columns of the image, per channel, before any shift.
  const double* Sums() const { return sums; }

  // In memory: keeps the finished rows' own columns over the rows of `store` (three planes of
  // band.rowWidth() floats a row, random access), which the pass no longer reads once it finishes
  // a row. The store stays the caller's and must outlive Write().
  void KeepOver(StreamingGrid& store);
  // The shift per channel of the rows passed on.
  void SetShift(const double shift[3]);
  // Gives the kept rows of the image to `output`, channel c moved by shift[c]. Every rank calls it.
  void Write(BandOutput& output, const double shift[3]);

 private:
  BandLevel band;
  int rowCount, imageHeight;
  int keptColumns;  // the owned columns that lie inside the image
  BandOutput* passOn;
  std::unique_ptr<StreamingGrid> scratch;  // out-of-core: the kept columns, band.bandWidth a plane
  StreamingGrid* store = nullptr;          // where the rows are kept: the scratch file or KeepOver's
  int keptWidth = 0, keptOffset = 0;       // a kept row's plane width, and its first own column
  std::vector<float> row;
  int current = -1;
  double sums[3] = {};
  double shift[3] = {};
};
