// Conversion of a single-precision colour difference to the sample type of the gradient files.
#pragma once

#include <Imath/half.h>

#include <climits>
#include <cmath>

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

// The nearest half value, ties to even.
template <>
inline half ConvertGradient<half>(float difference) {
  return half(difference);
}

template <>
inline float ConvertGradient<float>(float difference) {
  return difference;
}

template <>
inline double ConvertGradient<double>(float difference) {
  return static_cast<double>(difference);
}
