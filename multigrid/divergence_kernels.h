// The four-wide vector loops of the streaming divergence: de-interleaving, row combination, columns.
#pragma once

#include <Imath/half.h>

// Converts `pixels` pixel-interleaved three-channel samples to float, stores the first
// `keptPixels` of them (keptPixels <= pixels) channel-planar at planes + c * planeStride, and
// returns the sum of the squares of all converted samples.
double DeinterleaveRow(const int* samples, int pixels, int keptPixels, float* planes, int planeStride);
double DeinterleaveRow(const short* samples, int pixels, int keptPixels, float* planes, int planeStride);
double DeinterleaveRow(const float* samples, int pixels, int keptPixels, float* planes, int planeStride);
double DeinterleaveRow(const double* samples, int pixels, int keptPixels, float* planes, int planeStride);
double DeinterleaveRow(const half* samples, int pixels, int keptPixels, float* planes, int planeStride);

// The row sums below are formed in double precision from single-precision rows, so that the
// divergence keeps the cancellations of its large terms (a photo stepping to zero at the padding)
// exact; RoundBlocksWithCarry (carried_rounding.h) then hands them on in single precision without losing their sums.

// combined = weights[2] * rows[2] + weights[1] * (rows[1] + rows[3]) + weights[0] * (rows[0] + rows[4]),
// over `count` values: a symmetric five-row weighting.
void CombineSymmetricRows(const float* const rows[5], const double weights[5], double* combined, int count);

// combined = weights[1] * (rows[1] - rows[2]) + weights[0] * (rows[0] - rows[3]), over `count`
// values: an antisymmetric four-row weighting (weights[2] = -weights[1], weights[3] = -weights[0]).
void CombineAntisymmetricRows(const float* const rows[4], const double weights[4], double* combined, int count);

// For the columns j = begin .. end - 1, writes
//   mass[2] * cy[j] + mass[1] * (cy[j-1] + cy[j+1]) + mass[0] * (cy[j-2] + cy[j+2])
//   + divergence[1] * (cx[j-1] - cx[j]) + divergence[0] * (cx[j-2] - cx[j+1])
// to destination[j]. cy and cx must be readable from begin - 2 to end + 1.
void SeparableColumns(const double* cy, const double* cx, const double mass[5], const double divergence[4],
                      double* destination, int begin, int end);
// SeparableColumns(begin, end) over the columns of [from, to) alone, with the same bits: its vector
// loop takes groups of four columns from `begin` and does the rest one by one, which rounds
// otherwise, so a group the part cuts is formed whole on the side and the part's columns taken.
// cy and cx must be readable from from - 5 to to + 4, within [begin - 2, end + 1].
void SeparableColumnsOfPart(const double* cy, const double* cx, const double mass[5], const double divergence[4],
                            double* destination, int begin, int end, int from, int to);
