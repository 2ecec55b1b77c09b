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

// combined = weights[2] * rows[2] + weights[1] * (rows[1] + rows[3]) + weights[0] * (rows[0] + rows[4]),
// over `vectors` aligned four-float vectors: a symmetric five-row weighting.
void CombineSymmetricRows(const float* const rows[5], const float weights[5], float* combined, int vectors);

// combined = weights[1] * (rows[1] - rows[2]) + weights[0] * (rows[0] - rows[3]), over `vectors`
// aligned four-float vectors: an antisymmetric four-row weighting (weights[2] = -weights[1],
// weights[3] = -weights[0]).
void CombineAntisymmetricRows(const float* const rows[4], const float weights[4], float* combined, int vectors);

// For the columns j = begin, begin + 4, ... below end (end - begin a multiple of 4), writes
//   mass[2] * cy[j] + mass[1] * (cy[j-1] + cy[j+1]) + mass[0] * (cy[j-2] + cy[j+2])
//   + divergence[1] * (cx[j-1] - cx[j]) + divergence[0] * (cx[j-2] - cx[j+1])
// to destination[j] (any alignment) and returns the sum of the squares of the values written.
// cy and cx must be readable from begin - 2 to end + 1.
double SeparableColumns(const float* cy, const float* cx, const float mass[5], const float divergence[4],
                        float* destination, int begin, int end);
