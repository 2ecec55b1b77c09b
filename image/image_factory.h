// The two factories that pick an image writer or reader by the extension of a file name.
#pragma once

#include <memory>

#include "grid/streaming_grid.h"

// A new writer of width x height for `path`, chosen by its extension without regard to case
// (jpg, jpeg, wdp, bmp, png, int, int16, half, float, double). Any other extension prints
// "Unsupported output file extension: %s\n" and returns none.
std::unique_ptr<StreamingGrid> OpenOutputImage(int quality, const char* path, int width, int height);

// A writer for the rows of a solve: rows of solveWidth x solveHeight go in, and the image keeps
// their top-left width x height (bmp, png, jpg, jpeg, float, half, wdp). Any other extension prints
// "Unknown file extension: %s\n" and returns none.
std::unique_ptr<StreamingGrid> OpenSolveOutputImage(int quality, const char* path, int solveWidth, int solveHeight,
                                                    int width, int height);

// A new reader of `path` (Real = int or float), chosen by its extension without regard to case
// (jpeg, jpg, wdp, png, int, int16, half, float, double), with the image size and whether rows
// carry a fourth (alpha) plane. Any other extension prints "Unsupported input file extension: %s\n"
// and returns none, leaving the three out-values untouched.
template <class Real>
std::unique_ptr<StreamingGrid> OpenInputImage(const char* path, int& width, int& height, bool& hasAlpha);
