// Sums of a row's float samples in double precision, eight partial sums at a time.
#include "grid/row_sums.h"

double SumFloats(const float* values, int count) {
  double partial[8] = {};
  int i = 0;
  for (; i + 8 <= count; i += 8)
    for (int k = 0; k < 8; k++) partial[k] += values[i + k];
  for (int k = 0; i < count; i++, k++) partial[k] += values[i];
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}
