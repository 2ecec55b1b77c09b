// Seams through the middle of the overlaps: each pixel goes to the covering layer it lies deepest inside.
#pragma once

#include <cstdint>
#include <vector>

#include "layermeld/layer.h"
#include "layermeld/seam_source.h"

// The depth of a layer's pixel is how far it lies inside the layer from the nearest place where the
// layer stops covering but another layer goes on: its alpha edges and box edges inside other
// layers' coverage, not the panorama's outer border. So where two layers overlap, the seam (where
// their depths are equal) runs through the middle of the overlap, away from both layers' edges.
// Depths are measured on a grid reduced by `scale` in each direction (a cell is covered when most
// of its pixels are; another layer covers a cell when it covers the cell's centre pixel) and
// interpolated bilinearly at full resolution, so the seam runs smoothly between reduced cells. A
// canvas pixel goes to the deepest layer among those whose full-resolution coverage holds it, ties
// to the earlier layer; so a label always names a layer that covers its pixel. Memory: five bytes
// per reduced cell of every layer.
class DistanceSeams : public SeamSource {
 public:
  // The smallest power-of-two scale from 4 up whose reduced grids of all layers fit `cellBudget`.
  static int ChooseScale(const std::vector<Layer>& layers, int64_t cellBudget);

  DistanceSeams(const std::vector<Layer>& layers, int canvasWidth, int scale);
  // Counts layer `k`'s covered pixels per reduced cell as its coverage is scanned: call after each
  // scanned row, then FinishLayer(k) after the last; Finish() once every layer is finished.
  void AddScannedRow(int k, int row);
  void FinishLayer(int k);
  void Finish();

  void LabelRow(int y, int* labels) override;
  // The depth of layer `k` at its own pixel (column, row), as LabelRow weighs it.
  float Depth(int k, int column, int row);

 private:
  struct Reduced {
    int width = 0, height = 0;
    std::vector<uint32_t> counts;  // covered pixels per cell while the layer is scanned
    std::vector<uint8_t> covered;  // cells row by row, once scanned
    std::vector<float> depth;      // cells row by row, once finished
  };
  // Layer k's depths along its row `row`, interpolated between reduced rows, into rowDepth.
  void DepthRow(int k, int row);
  // Whether layer j covers the cell holding canvas pixel (x, y).
  bool CellCovered(int j, long long x, long long y) const;
  float Interpolate(const std::vector<float>& rowDepth, int reducedWidth, int column) const;

  const std::vector<Layer>& layers;
  int canvasWidth;
  int scale;
  double inverseScale;
  std::vector<Reduced> reduced;
  std::vector<float> rowDepth, best;
};
