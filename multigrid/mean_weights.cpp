// The weights that carry the samples of a coarser level to the covered mean of the finest level.
#include "multigrid/mean_weights.h"

#include "fem/case_tables.h"
#include "multigrid/relaxation_kernels.h"

// Turns a sum over fine samples into an equal sum over coarse ones by applying the prolongation's
// transpose, one axis at a time. CoveredMeanWeights gives the finest axis its weights, and each
// CoarserMeanWeights call takes the previous level's result as `fine`.
std::vector<double> CoarserMeanWeights(const std::vector<double>& fine, const double prolong[5][4], int coarseSize,
                                       bool periodic) {
  std::vector<double> coarse(static_cast<size_t>(coarseSize), 0.0);
  const int fineSize = static_cast<int>(fine.size());
  for (int j = 0; j < coarseSize; j++) {
    const double* weights = prolong[BoundaryCase(j, coarseSize)];
    double sum = 0;
    for (int m = 0; m < 4; m++) {
      // With 8 fine samples, j = 0 reaches -1, 0, 1 and 2: a periodic axis takes -1 as 7, any
      // other drops that term.
      const int i = RowColumn(2 * j - 1 + m, fineSize, periodic);
      if (i >= 0) sum += fine[static_cast<size_t>(i)] * weights[m];
    }
    coarse[static_cast<size_t>(j)] = sum;
  }
  return coarse;
}

std::vector<double> CoveredMeanWeights(int size, int covered) {
  std::vector<double> weights(static_cast<size_t>(size), 0.0);
  // A `covered` beyond `size` stops at the axis end; zero or less leaves every weight 0.
  for (int i = 0; i < covered && i < size; i++) weights[static_cast<size_t>(i)] = 1.0;
  return weights;
}
