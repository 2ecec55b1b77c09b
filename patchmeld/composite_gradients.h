// The compositor: places the inputs, follows the label image and writes the composite's X and Y gradient files.
#pragma once

#include "patchmeld/patchmeld_options.h"

// Runs the whole composite for the gradient sample type `Sample` (short, int, half, float or
// double): stores the composite's width and height in `width` and `height` and its mean colour in
// `colorMean`. Returns 0 when both gradient files were written, 1 when the image list or the
// position list cannot be used (after a message on standard error). Other failures end the process.
template <class Sample>
int CompositeGradients(const PatchmeldOptions& options, double colorMean[3], int& width, int& height);
