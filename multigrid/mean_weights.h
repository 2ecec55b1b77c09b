// The weights that carry the samples of a coarser level to the covered mean of the finest level.
#pragma once

#include <vector>

// A prolongation is a tensor product of two one-dimensional maps, so the sum of a prolonged
// correction over the finest level's covered rectangle is a weighted sum of the coarse samples
// whose weights are outer products of one-dimensional vectors: the covered indicator of each axis
// carried down the chain through the transpose of that axis's map.

// The weights of the coarseSize samples of an axis whose values prolong onto the fine axis
// through `prolong` (fine index 2j - 1 + m takes prolong[case of j][m] times coarse sample j),
// given the weights `fine` of the 2 * coarseSize fine samples. On a periodic axis fine indices
// beyond either end wrap around; otherwise they are dropped.
std::vector<double> CoarserMeanWeights(const std::vector<double>& fine, const double prolong[5][4], int coarseSize,
                                       bool periodic);

// The finest level's weights of one axis: 1 on the first `covered` of `size` samples, 0 beyond.
std::vector<double> CoveredMeanWeights(int size, int covered);
