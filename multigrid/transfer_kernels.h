// Vector kernels that move rows between levels: restriction, prolongation and stored-row conversion.
#pragma once

#include <Imath/half.h>

#include "multigrid/carried_rounding.h"
#include "multigrid/vector_support.h"

// One channel of a restricted row: the fine rows fineRows[l] (null outside the fine grid) are
// combined with rowWeights[l], then every coarse column x takes columnWeights[case of x][m] times
// fine column 2x - 1 + m. With pairedRows (all four rows present and symmetric weights) the rows
// are added in pairs first. The sums are formed in double precision (`combined`, fine width, and
// `exact`, coarse width, are scratch rows) and rounded with the channel's carries (RoundBlocksWithCarry),
// so that a long level's smooth residual reaches the coarser level whole.
// On periodic rows the fine columns of the first and last coarse columns are taken across the wrap.
void RestrictRow(const float* const fineRows[4], const double rowWeights[4], bool pairedRows,
                 const double columnWeights[5][4], int fineWidth, double* combined, double* exact, float* coarse,
                 int coarseWidth, RowCarries& carries, bool periodic = false);
// RestrictRow over coarse columns [from, to) alone, cut at rounding-block edges
// (RoundBlocksWithCarry): the same bits there, with nothing of `exact` and `coarse` written
// elsewhere, so that parts of a row may be restricted at once. Each part fills its own `combined`
// (fine width) with the fine columns it reaches.
void RestrictColumns(const float* const fineRows[4], const double rowWeights[4], bool pairedRows,
                     const double columnWeights[5][4], int fineWidth, double* combined, double* exact, float* coarse,
                     int coarseWidth, RowCarries& carries, bool periodic, int from, int to);

// Adds one channel of coarse row r (coarseWidth samples of a grid coarseHeight rows high),
// prolonged, into the fine rows fineRows[l] = fine row 2r - 1 + l (null outside the fine grid),
// columns 0 .. 2 coarseWidth - 1. Each coarse value times prolongY[case of r][l] is rounded to
// float, each product with prolongX[case of x][m] and each sum is formed in double precision and
// stored in float, contributions to a fine sample in increasing coarse column (the tests hold it
// to the bit against the tables). `weighted` is a coarse-width scratch row from AllocateAlignedFloats.
// On periodic rows the last coarse column reaches fine columns 0 and the first the last fine column.
// Fine rows whose bit l is set in `freshRows` are taken as zero before this row's contributions,
// whatever they hold: the rows this coarse row reaches first need no clearing beforehand.
void ProlongChannel(const float* coarse, int coarseWidth, int coarseHeight, int r, float* const fineRows[4],
                    const double prolongX[5][4], const double prolongY[5][4], float* weighted,
                    bool periodic = false, unsigned freshRows = 0);
// ProlongChannel over fine columns [from, to) alone (even): the same bits there and nothing
// written elsewhere in the fine rows, so that parts of a row may be prolonged at once. Each part
// fills its own `weighted` with the coarse columns it reaches.
void ProlongColumns(const float* coarse, int coarseWidth, int coarseHeight, int r, float* const fineRows[4],
                    const double prolongX[5][4], const double prolongY[5][4], float* weighted, bool periodic,
                    unsigned freshRows, int from, int to);
// The fine rows (bits of ProlongChannel's freshRows) that coarse row r is the first to reach,
// prolonging rows in increasing order.
inline unsigned FirstReachedFineRows(int r) { return r == 0 ? 0xEu : 0xCu; }

// The largest magnitude among `count` values; NaN when one of them is NaN.
float LargestMagnitude(const float* values, int count);

// Stored-row conversions (half rounds to nearest, ties to even).
void ConvertToStorage(const float* source, float* destination, int count);
void ConvertToStorage(const float* source, half* destination, int count);
void ConvertFromStorage(const float* source, float* destination, int count);
void ConvertFromStorage(const half* source, float* destination, int count);
void AddFromStorage(const float* source, float* destination, int count);
void AddFromStorage(const half* source, float* destination, int count);
