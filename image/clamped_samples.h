// Float planes turned into 8- and 16-bit image samples: clamped to the working range 0..255, rounded, a vector at a time.
#pragma once

#include <cstdint>

// clamped[x] = plane[x] limited to 0..255 for x in [0, count); NaN stays NaN, so that a sum of
// the clamped values shows it.
void ClampToWorkingRange(const float* plane, float* clamped, int count);

// Clamped working values (0..255 or NaN, as ClampToWorkingRange leaves them) to file samples:
// value + 0.5 (8 bits) or value x 257 + 0.5 (16 bits, 255 giving 65535) in double precision,
// truncated, NaN giving 0. The numbers of ToFileSample, without a branch per sample.
void ClampedToSamples(const float* clamped, uint8_t* samples, int count);
void ClampedToSamples(const float* clamped, uint16_t* samples, int count);
