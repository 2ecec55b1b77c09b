// The exact Euclidean distance transform: how far each cell of a grid lies from the nearest source cell.
#pragma once

#include <cstdint>
#include <vector>

// `source` is width x height cells, row by row. Returns, for every cell, the distance in cells
// from its centre to the centre of the nearest source cell (0 for those), or `far` when the grid
// holds no source. Two passes of the lower envelope of parabolas, one per axis.
std::vector<float> DistanceToNearest(const std::vector<uint8_t>& source, int width, int height, float far);
