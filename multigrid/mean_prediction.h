// The covered mean of an out-of-core solve's finished rows, predicted before the prolongation pass.
#pragma once

#include <vector>

#include "multigrid/mean_weights.h"
#include "multigrid/solve_params.h"

// The columns of a level that one process of a banded solve holds: its rows start at column
// `origin` of the whole level, `levelWidth` wide, and it counts the columns [first, end) of its
// rows as its own (the others are its neighbours').
struct LevelColumns {
  int levelWidth = 0, origin = 0, first = 0, end = 0;
};

// The prediction is every level's stored solution (but the coarsest's, which the coarse solution
// replaces) and the coarse solution, each carried to the finest level by the prolongation
// weights. What the prolongation pass's relaxations move the mean is all it misses. The
// restriction pass sums the stored rows under the weights that this object attaches to the
// levels for its lifetime. A banded solve gives each level's columns: every process then sums
// its own columns, and the sums of all processes and the coarse solution's make the prediction.
template <class Level>
class MeanPrediction {
 public:
  MeanPrediction(Level* finest, const SolveGeometry& geometry, const std::vector<LevelColumns>* bands = nullptr)
      : finest(finest) {
    auto wholeWidth = [&](const Level* level, size_t k) { return bands ? (*bands)[k].levelWidth : level->Width(); };
    const int width = wholeWidth(finest, 0);
    columns.push_back(CoveredMeanWeights(width, geometry.CoveredColumns(width)));
    rows.push_back(CoveredMeanWeights(finest->Height(), geometry.CoveredRows(finest->Height())));
    count = static_cast<double>(geometry.CoveredColumns(width)) * geometry.CoveredRows(finest->Height());
    size_t k = 0;
    for (const Level* level = finest; level->coarser; level = level->coarser, k++) {
      columns.push_back(CoarserMeanWeights(columns.back(), level->ProlongationX(), wholeWidth(level->coarser, k + 1),
                                           level->PeriodicColumns()));
      rows.push_back(CoarserMeanWeights(rows.back(), level->ProlongationY(), level->coarser->Height(), false));
    }
    k = 0;
    for (Level* level = finest; level->coarser; level = level->coarser, k++) {
      if (bands) {
        // A band level's rows hold its own columns and its halo: only its own are counted.
        const LevelColumns& band = (*bands)[k];
        std::vector<double> own(static_cast<size_t>(level->Width()), 0.0);
        for (int x = band.first; x < band.end; x++)
          own[static_cast<size_t>(x)] = columns[k][static_cast<size_t>(band.origin + x)];
        bandColumns.push_back(std::move(own));
      }
      level->SetMeanWeights(bands ? bandColumns[k].data() : columns[k].data(), rows[k].data());
    }
  }
  ~MeanPrediction() {
    for (Level* level = finest; level; level = level->coarser) level->SetMeanWeights(nullptr, nullptr);
  }
  MeanPrediction(const MeanPrediction&) = delete;
  MeanPrediction& operator=(const MeanPrediction&) = delete;

  // After the restriction pass: adds to sums[c] the weighted sums of the stored solutions.
  void AddStoredSums(double sums[3]) const {
    for (int c = 0; c < 3; c++)
      for (const Level* level = finest; level->coarser; level = level->coarser) sums[c] += level->WeightedStoredSum(c);
  }
  // Adds to sums[c] the weighted sums of the whole coarse solution (rows of three planes of
  // `width` floats, `height` rows).
  void AddCoarseSums(const float* solution, int width, int height, double sums[3]) const {
    const std::vector<double>& x = columns.back();
    const std::vector<double>& y = rows.back();
    for (int c = 0; c < 3; c++)
      for (int row = 0; row < height; row++) {
        const float* values = solution + (static_cast<size_t>(3) * row + c) * width;
        double rowSum = 0;
        for (int column = 0; column < width; column++) rowSum += x[static_cast<size_t>(column)] * values[column];
        sums[c] += y[static_cast<size_t>(row)] * rowSum;
      }
  }
  // The covered pixels, by which the sums of all processes divide into the predicted mean.
  double Count() const { return count; }

  // A solve in one process: the predicted covered mean of each channel.
  void Predict(const float* solution, int width, int height, double mean[3]) const {
    double sums[3] = {};
    AddStoredSums(sums);
    AddCoarseSums(solution, width, height, sums);
    for (int c = 0; c < 3; c++) mean[c] = sums[c] / count;
  }

 private:
  Level* finest;
  std::vector<std::vector<double>> columns, rows;  // finest first, whole levels
  std::vector<std::vector<double>> bandColumns;    // a band's own columns of each level but the coarsest
  double count = 0;
};
