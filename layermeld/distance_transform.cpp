// The exact Euclidean distance transform: how far each cell of a grid lies from the nearest source cell.
#include "layermeld/distance_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The squared distance transform of one line of n samples f (0 or "far"): out[q] = min over p of
// (q - p)^2 + f[p]. Lower envelope of parabolas.
void TransformLine(const double* f, int n, double* out, std::vector<int>& apex, std::vector<double>& bound) {
  apex.resize(static_cast<size_t>(n));
  bound.resize(static_cast<size_t>(n) + 1);
  const double infinity = std::numeric_limits<double>::infinity();
  int k = -1;
  for (int q = 0; q < n; q++) {
    // A far sample is never the lowest, and two infinities subtracted below would give NaN.
    if (f[q] == infinity) continue;
    double s = -infinity;
    while (k >= 0) {
      const int p = apex[static_cast<size_t>(k)];
      // Where the parabolas of p and q cross: zeros at p = 0 and q = 4 give 16 / 8 = 2.
      s = ((f[q] + static_cast<double>(q) * q) - (f[p] + static_cast<double>(p) * p)) / (2.0 * (q - p));
      if (s > bound[static_cast<size_t>(k)]) break;
      // The new parabola undercuts this one over its whole stretch, so it leaves the envelope. The
      // first never goes, as its bound is minus infinity.
      k--;
    }
    k++;
    apex[static_cast<size_t>(k)] = q;
    bound[static_cast<size_t>(k)] = k == 0 ? -infinity : s;
    // The infinite end bound stops the walk of the second loop.
    bound[static_cast<size_t>(k) + 1] = infinity;
  }
  if (k < 0) {
    for (int q = 0; q < n; q++) out[q] = infinity;
    return;
  }
  // The bounds ascend, so j only moves forward and the line takes linear time.
  int j = 0;
  for (int q = 0; q < n; q++) {
    while (bound[static_cast<size_t>(j) + 1] < q) j++;
    const int p = apex[static_cast<size_t>(j)];
    out[q] = static_cast<double>(q - p) * (q - p) + f[p];
  }
}

}  // namespace

std::vector<float> DistanceToNearest(const std::vector<uint8_t>& source, int width, int height, float far) {
  const double infinity = std::numeric_limits<double>::infinity();
  std::vector<double> squared(static_cast<size_t>(width) * height, infinity);
  for (size_t i = 0; i < squared.size(); i++)
    if (source[i]) squared[i] = 0.0;

  std::vector<double> line(static_cast<size_t>(height)), result(static_cast<size_t>(std::max(width, height)));
  std::vector<int> apex;
  std::vector<double> bound;
  // Columns first, then rows over their results. For a source at (0, 0), the column pass puts 16
  // at (0, 4), and the row pass makes (3, 4) 9 + 16 = 25, a distance of 5.
  for (int x = 0; x < width; x++) {
    for (int y = 0; y < height; y++) line[static_cast<size_t>(y)] = squared[static_cast<size_t>(y) * width + x];
    TransformLine(line.data(), height, result.data(), apex, bound);
    for (int y = 0; y < height; y++) squared[static_cast<size_t>(y) * width + x] = result[static_cast<size_t>(y)];
  }
  for (int y = 0; y < height; y++) {
    double* row = squared.data() + static_cast<size_t>(y) * width;
    // The result needs its own buffer, because samples are still read after their positions in the
    // output are written.
    TransformLine(row, width, result.data(), apex, bound);
    for (int x = 0; x < width; x++) row[x] = result[static_cast<size_t>(x)];
  }

  // After both passes a cell is infinite only if the grid has no source at all.
  std::vector<float> distance(squared.size());
  for (size_t i = 0; i < squared.size(); i++)
    distance[i] = squared[i] == infinity ? far : std::min(far, static_cast<float>(std::sqrt(squared[i])));
  return distance;
}
