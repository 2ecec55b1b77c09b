// The gradient rows of a blend, formed from the layers and the seams as the solver asks for them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "grid/streaming_grid.h"
#include "image/label_image_writer.h"
#include "layermeld/seam_source.h"
#include "patchmeld/pixel_rule.h"
#include "patchmeld/placed_image.h"

// One row generator behind two grids: xGrid() holds height rows of width - 1 float pixels (three
// samples each; width on a canvas that wraps around, the last from the last column to the first),
// yGrid() height - 1 rows of width pixels, as gradient files would. Canvas row n of
// both is formed from the labels of rows n and n + 1 and the layers' colours there, by patchmeld's
// pixel rule with smooth filling: a difference only between two pixels of one layer, none across a
// seam or into an unlabelled pixel. The labels also go to `savedSeams`, when given (unlabelled as
// `unlabelledValue`), and the covered pixels' colours are summed.
//
// Rows are formed in order on a thread of their own, up to kRowsAhead rows ahead of the row the
// solver reads, so that decoding the layers overlaps the solver's first pass. The solver reads
// each row once, X and Y row n before row n + 1; asking for row n + 1 gives back row n's buffers.
class GradientRows {
 public:
  static constexpr int kRowsAhead = 8;

  GradientRows(std::vector<PlacedImage<float>> colours, SeamSource& seams, int width, int height,
               LabelImageWriter* savedSeams, int unlabelledValue, bool wrap = false);
  ~GradientRows();
  GradientRows(const GradientRows&) = delete;
  GradientRows& operator=(const GradientRows&) = delete;

  StreamingGrid* xGrid() { return &xRows; }
  StreamingGrid* yGrid() { return &yRows; }
  // Whether every row has been formed; then CoveredMean() is the covered pixels' mean colour.
  bool finished();
  void CoveredMean(double mean[3]);

 private:
  class Grid : public StreamingGrid {
   public:
    Grid(GradientRows& owner, bool isX) : owner(owner), isX(isX) {}
    int rows() const override;
    int rowSize() const override;
    void* operator[](int row) override;

   private:
    GradientRows& owner;
    bool isX;
  };

  struct Slot {
    std::vector<float> x, y;
  };

  // The producer: every row in order, each into its slot once the solver has let go of it.
  void FormRows();
  void Form(int row, Slot& slot);
  // Row `row` of the X or Y grid, waiting for it to be formed.
  float* Request(int row, bool isX);

  std::vector<PlacedImage<float>> colours;
  SeamSource& seams;
  int width, height;
  bool wrap;
  LabelImageWriter* savedSeams;
  int unlabelledValue;
  std::vector<int> labels, labelsBelow, savedRow;
  std::vector<Slot> slots;
  ColorMean sum;

  std::mutex lock;
  std::condition_variable changed;
  int formedRows = 0;    // rows [0, formedRows) are formed
  int releasedRows = 0;  // rows below it are no longer read
  bool stopping = false;
  std::thread producer;
  Grid xRows{*this, true}, yRows{*this, false};
};
