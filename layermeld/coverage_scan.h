// The first read of a blend: every layer's coverage, and the reduced grids the seams are found on.
#pragma once

#include <cstdint>
#include <vector>

#include "layermeld/distance_seams.h"
#include "layermeld/layer.h"

// Reads every layer's coverage once, several layers at a time on their own threads; with `seams`,
// their reduced grids are filled on the way. Returns the pixels of the canvasWidth x canvasHeight canvas that some layer
// covers.
int64_t ScanLayers(std::vector<Layer>& layers, int canvasWidth, int canvasHeight, DistanceSeams* seams);
