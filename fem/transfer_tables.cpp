// Prolongation weights with the reflected boundary folded in, Galerkin coarsening of case tables, and row prolongation.
#include "fem/transfer_tables.h"

#include <cstdio>

#include "fem/case_tables.h"

namespace {

// The weights of the four fine functions under one coarse function: the order-3 binomial
// coefficients scaled to sum to 2 (1/4, 3/4, 3/4, 1/4).
void ProlongationWeights(double weights[4]) {
  double binomial[4] = {1, 1, 0, 0};
  for (int pass = 0; pass < 2; pass++)
    for (int k = 3; k > 0; k--) binomial[k] += binomial[k - 1];
  double sum = binomial[0] + binomial[1] + binomial[2] + binomial[3];
  for (int k = 0; k < 4; k++) weights[k] = 2 * binomial[k] / sum;
}

// The fine function that index f stands for under the even reflection of a family of `fineCount`
// cell-centred functions (period 2 * fineCount, the mirror of f is -1 - f).
int FoldFineIndex(int f, int fineCount) {
  int period = 2 * fineCount;
  int wrapped = ((f % period) + period) % period;
  return wrapped < fineCount ? wrapped : period - 1 - wrapped;
}

void FillProlongationRow(int c, int fineCount, const double weights[4], double row[4]) {
  for (int k = 0; k < 4; k++) row[k] = 0;
  int first = 2 * c - 1;
  for (int k = 0; k < 4; k++) {
    int slot = FoldFineIndex(first + k, fineCount) - first;
    if (slot >= 0 && slot < 4) row[slot] += weights[k];
  }
}

// Floor division for a positive divisor.
int FloorDivide(int numerator, int divisor) {
  int quotient = numerator / divisor;
  return (numerator % divisor != 0 && numerator < 0) ? quotient - 1 : quotient;
}

}  // namespace

int BuildProlongationTable(int coarseCount, double table[5][4]) {
  for (int a = 0; a < 5; a++)
    for (int k = 0; k < 4; k++) table[a][k] = 0;
  double weights[4];
  ProlongationWeights(weights);
  int fineCount = 2 * coarseCount;
  for (int c = 0; c < 2 && c < coarseCount; c++) FillProlongationRow(c, fineCount, weights, table[c]);
  if (coarseCount - 1 >= 0) FillProlongationRow(coarseCount - 1, fineCount, weights, table[4]);
  if (coarseCount - 2 >= 0) FillProlongationRow(coarseCount - 2, fineCount, weights, table[3]);
  if (coarseCount > 4) FillProlongationRow(2, fineCount, weights, table[2]);
  return fineCount;
}

void CoarsenCaseTable(const double fine[5][5], const double prolongation[5][4], int nc, int nf, double coarse[5][5]) {
  for (int a = 0; a < 5; a++)
    for (int o = 0; o < 5; o++) coarse[a][o] = 0;
  for (int a = 0; a < 5; a++) {
    int c = a <= 2 ? a : a + nc - 5;
    for (int k1 = 0; k1 < 4; k1++) {
      int j = 2 * c - 1 + k1;
      if (j < 0 || j >= nf) continue;
      int e = BoundaryCase(j, nf);
      for (int k = j - 2; k <= j + 2; k++) {
        if (k < 0 || k >= nf) continue;
        for (int l = FloorDivide(k - 1, 2); l <= FloorDivide(k + 1, 2); l++) {
          if (l < 0 || l >= nc) continue;
          int g = BoundaryCase(l, nc);
          int m = 2 * l - 1;
          // Both checks guard the index arithmetic; the ranges above never trip them, and a
          // tripped one contributes nothing rather than reading or writing out of bounds.
          bool inside = true;
          if (k - m < 0 || k - m > 3) {
            fprintf(stderr, "Badness 1\n");
            inside = false;
          }
          if (c - l < -2 || c - l > 2) {
            fprintf(stderr, "Badness 2\n");
            inside = false;
          }
          if (inside) coarse[a][l - c + 2] += prolongation[g][k - m] * fine[e][k - j + 2] * prolongation[a][k1];
        }
      }
    }
  }
}

namespace {

// Coarse functions of a reflected axis long enough that coarse function 2 and everything it
// reaches are interior, as on a periodic axis.
constexpr int kInteriorCoarse = 16;

}  // namespace

int BuildProlongationTable(const Axis& coarse, double table[5][4]) {
  if (!coarse.periodic) return BuildProlongationTable(coarse.count, table);
  BuildProlongationTable(kInteriorCoarse, table);
  for (int a = 0; a < 5; a++)
    for (int k = 0; k < 4; k++) table[a][k] = table[2][k];
  return 2 * coarse.count;
}

void CoarsenCaseTable(const double fine[5][5], const double prolongation[5][4], const Axis& coarse,
                      double table[5][5]) {
  if (!coarse.periodic) return CoarsenCaseTable(fine, prolongation, coarse.count, 2 * coarse.count, table);
  // The fine and prolongation rows are all interior; so is every coarse row.
  CoarsenCaseTable(fine, prolongation, kInteriorCoarse, 2 * kInteriorCoarse, table);
  for (int a = 0; a < 5; a++)
    for (int o = 0; o < 5; o++) table[a][o] = table[2][o];
}
