// Multigrid transfer tables: prolongation weights, Galerkin coarsening and the prolongation of a row.
#pragma once

// Row a holds the weights of the fine functions 2c - 1 .. 2c + 2 in the coarse function c of
// boundary case a, the zero-derivative reflection folded in. Returns the fine count 2 * coarseCount.
int BuildProlongationTable(int coarseCount, double table[5][4]);

// The coarse case table P^T A P of a fine case table, for coarse count nc and fine count nf = 2 nc.
void CoarsenCaseTable(const double fine[5][5], const double prolongation[5][4], int nc, int nf, double coarse[5][5]);

// Adds coarse row r (three planes `coarsePlaneStride` floats apart, coarseWidth samples each, of a
// grid coarseHeight rows high), prolonged, into fine rows 2r - 1 .. 2r + 2. fineRows[l] is fine
// row 2r - 1 + l (three planes `finePlaneStride` floats apart), null when that row lies outside
// 0 .. fineHeight - 1. prolongX and prolongY are the fine level's tables (built for coarse counts).
void ProlongRow(const float* coarseRow, int coarsePlaneStride, int coarseWidth, int coarseHeight, int r,
                float* const fineRows[4], int finePlaneStride, int fineHeight, const double prolongX[5][4],
                const double prolongY[5][4]);
