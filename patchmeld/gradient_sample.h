// Conversion of a single-precision colour difference to the sample type of the gradient files.
#pragma once

#include <Imath/half.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

// Truncates toward zero to a 32-bit integer. Values beyond the integer range saturate and NaN
// gives 0, so no input makes the conversion undefined.
inline int TruncateToInt(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT_MAX;
  if (value <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(value);
}

template <class Sample>
Sample ConvertGradient(float difference);

// 16-bit samples keep the low 16 bits of the truncated value: they wrap, they do not saturate.
template <>
inline short ConvertGradient<short>(float difference) {
  return static_cast<short>(static_cast<unsigned short>(static_cast<unsigned>(TruncateToInt(difference)) & 0xFFFFu));
}

template <>
inline int ConvertGradient<int>(float difference) {
  return TruncateToInt(difference);
}

// The nearest half value, ties to even, as half(difference) gives it. Values that become zero or
// a normal half (all that 8- and 16-bit colours differ by) take a path without branches, which
// the mix of zero and non-zero differences of a photo's rows would mispredict; the rest
// (subnormal halves, overflow, infinities and NaN) are left to half itself.
template <>
inline half ConvertGradient<half>(float difference) {
  uint32_t bits;
  memcpy(&bits, &difference, sizeof bits);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  // Below 0x33000001 the value rounds to zero; from 0x38800000 to 0x477FEFFF to a normal half.
  if ((magnitude >= 0x33000001u && magnitude < 0x38800000u) || magnitude > 0x477FEFFFu) return half(difference);
  const uint32_t rebiased = magnitude - 0x38000000u;
  const uint32_t normal = (rebiased + 0x00000FFFu + ((rebiased >> 13) & 1u)) >> 13;
  const uint32_t rounded = magnitude >= 0x38800000u ? normal : 0u;
  return half(half::FromBits, static_cast<uint16_t>(((bits >> 16) & 0x8000u) | rounded));
}

template <>
inline float ConvertGradient<float>(float difference) {
  return difference;
}

template <>
inline double ConvertGradient<double>(float difference) {
  return static_cast<double>(difference);
}
