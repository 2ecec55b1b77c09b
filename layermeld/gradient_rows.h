// The gradient rows of a blend, formed from the layers and the seams as the solver asks for them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "grid/streaming_grid.h"
#include "image/label_image_writer.h"
#include "layermeld/layer.h"
#include "layermeld/layer_colour_rows.h"
#include "layermeld/seam_source.h"
#include "patchmeld/pixel_rule.h"

// One row generator behind two grids: xGrid() holds height rows of width - 1 float pixels (three
// samples each), yGrid() height - 1 rows of width pixels, as gradient files would. Canvas row n of
// both is formed from the labels of rows n and n + 1 and the layers' colours there, by patchmeld's
// pixel rule with smooth filling: a difference only between two pixels of one layer, none across a
// seam or into an unlabelled pixel. The labels also go to `savedSeams`, when given (unlabelled as
// `unlabelledValue`), and the covered pixels' colours are summed.
//
// Rows are formed in order on a thread of their own, up to kRowsAhead rows ahead of the row the
// solver reads, from the layers' colour rows, which their own threads decode (LayerColourRows);
// so decoding the layers overlaps forming the rows, and both overlap the solver's first pass. The solver reads
// each row once, X and Y row n before row n + 1; asking for row n + 1 gives back row n's buffers.
class GradientRows {
 public:
  static constexpr int kRowsAhead = 8;

  // The layers lie on the canvas (Layer::MoveOrigin done); each is opened here.
  GradientRows(const std::vector<Layer>& layers, SeamSource& seams, int width, int height,
               LabelImageWriter* savedSeams, int unlabelledValue);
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

  std::vector<std::unique_ptr<LayerColourRows>> colours;
  SeamSource& seams;
  int width, height;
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
