// The shape of a gradient file (rows of three-sample pixels) and the check of its length.
#include "relumine/gradient_shape.h"

#include <sys/stat.h>

#include <cstdio>

bool HasExpectedLength(const GradientShape& shape) {
  struct stat info;
  if (stat(shape.path, &info) != 0) return true;
  long long expected = shape.bytes();
  long long padded = (expected + 511) / 512 * 512;
  long long length = static_cast<long long>(info.st_size);
  if (length == expected || length == padded) return true;
  fprintf(stderr,
          "Gradient file %s holds %lld bytes, but %d rows of %d pixels need %lld (%lld padded): check --width, "
          "--height, --noPad and --wrap\n",
          shape.path, length, shape.rows, shape.pixels, expected, padded);
  return false;
}
