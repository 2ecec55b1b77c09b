// Multigrid transfer tables: prolongation weights, Galerkin coarsening and the prolongation of a row.
#pragma once

#include "fem/axis.h"

// Row a holds the weights of the fine functions 2c - 1 .. 2c + 2 in the coarse function c of
// boundary case a, the zero-derivative reflection folded in. Returns the fine count 2 * coarseCount.
int BuildProlongationTable(int coarseCount, double table[5][4]);

// The coarse case table P^T A P of a fine case table, for coarse count nc and fine count nf = 2 nc.
void CoarsenCaseTable(const double fine[5][5], const double prolongation[5][4], int nc, int nf, double coarse[5][5]);

// The same for the coarse functions of an axis: on a periodic axis every coarse function is
// interior (the four fine functions under coarse function c are 2c - 1 .. 2c + 2 modulo the fine
// count), so all five rows are the interior row. Returns the fine count.
int BuildProlongationTable(const Axis& coarse, double table[5][4]);
// P^T A P for an axis whose fine tables were built for the fine axis (twice the coarse count).
void CoarsenCaseTable(const double fine[5][5], const double prolongation[5][4], const Axis& coarse, double table[5][5]);
