// Conversion of a single-precision colour difference to the sample type of the gradient files.
#pragma once

#include <Imath/half.h>

#include <climits>
#include <cmath>
#include <cstddef>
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

namespace gradient_sample {

// The bits of the half nearest to the float of `bits`, ties to even, for values that become zero
// or a normal half (all that 8- and 16-bit colours differ by), computed without branches, which
// the mix of zero and non-zero differences of a photo's rows would mispredict. `special` is set
// for the rest (subnormal halves, overflow, infinities and NaN), which half itself must convert.
inline uint16_t OrdinaryHalfBits(uint32_t bits, uint32_t& special) {
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  // Below 0x33000001 the value rounds to zero; from 0x38800000 to 0x477FEFFF to a normal half.
  special = static_cast<uint32_t>(magnitude - 0x33000001u < 0x38800000u - 0x33000001u) |
            static_cast<uint32_t>(magnitude > 0x477FEFFFu);
  const uint32_t rebiased = magnitude - 0x38000000u;
  const uint32_t normal = (rebiased + 0x00000FFFu + ((rebiased >> 13) & 1u)) >> 13;
  const uint32_t rounded = magnitude >= 0x38800000u ? normal : 0u;
  return static_cast<uint16_t>(((bits >> 16) & 0x8000u) | rounded);
}

}  // namespace gradient_sample

// The nearest half value, ties to even, exactly as half(difference) gives it.
template <>
inline half ConvertGradient<half>(float difference) {
  uint32_t bits, special;
  memcpy(&bits, &difference, sizeof bits);
  const uint16_t ordinary = gradient_sample::OrdinaryHalfBits(bits, special);
  return special ? half(difference) : half(half::FromBits, ordinary);
}

template <>
inline float ConvertGradient<float>(float difference) {
  return difference;
}

template <>
inline double ConvertGradient<double>(float difference) {
  return static_cast<double>(difference);
}

// Converts `count` differences as ConvertGradient does one by one.
template <class Sample>
inline void ConvertGradients(const float* differences, size_t count, Sample* out) {
  for (size_t i = 0; i < count; i++) out[i] = ConvertGradient<Sample>(differences[i]);
}

// Halves in a loop without branches, which the compiler vectorizes; when any value needs half's
// own conversion, the whole batch is converted again one by one.
template <>
inline void ConvertGradients<half>(const float* differences, size_t count, half* out) {
  uint32_t anySpecial = 0;
  for (size_t i = 0; i < count; i++) {
    uint32_t bits, special;
    memcpy(&bits, differences + i, sizeof bits);
    out[i] = half(half::FromBits, gradient_sample::OrdinaryHalfBits(bits, special));
    anySpecial |= special;
  }
  if (anySpecial)
    for (size_t i = 0; i < count; i++) out[i] = ConvertGradient<half>(differences[i]);
}
