// Seams read from a label image: the one a previous run saved, perhaps edited in a paint program.
#include "layermeld/loaded_seams.h"

#include <cstdio>

#include "image/image_factory.h"
#include "support/fatal_error.h"

// Serves labels row by row from an image whose size is checked once, on opening. Each row first
// loses the values that name no layer, then the labels whose layer misses the pixel; only the
// latter are counted for the warning. The layers are held by reference and must outlive this
// object.
LoadedSeams::LoadedSeams(const std::string& path, const std::vector<Layer>& layers, int canvasWidth,
                         int canvasHeight)
    : path(path), layers(layers), canvasWidth(canvasWidth), covers(static_cast<size_t>(canvasWidth)) {
  int width = 0, height = 0;
  bool alpha = false;
  reader = OpenInputImage<int>(path.c_str(), width, height, alpha);
  if (!reader) FatalExit(1);
  if (width != canvasWidth || height != canvasHeight)
    FatalError("The label image %s is %d x %d, but the canvas is %d x %d: load the seams saved for this canvas\n",
               path.c_str(), width, height, canvasWidth, canvasHeight);
}

void LoadedSeams::LabelRow(int y, int* labels) {
  const int* values = static_cast<const int*>((*reader)[y]);
  const int count = static_cast<int>(layers.size());
  // With 3 layers, 0 to 2 stay, while -1 and 3 become kUnlabelled.
  for (int x = 0; x < canvasWidth; x++) labels[x] = values[x] >= 0 && values[x] < count ? values[x] : kUnlabelled;
  // A label stands only where its layer covers the pixel.
  std::fill(covers.begin(), covers.end(), 0);
  // A pixel labelled 2 but covered only by layers 0 and 1 stays unmarked.
  ForEachCoveredSpan(layers, y, canvasWidth, [&](int k, int begin, int end) {
    for (int x = begin; x < end; x++)
      if (labels[x] == k) covers[static_cast<size_t>(x)] = 1;
  });
  for (int x = 0; x < canvasWidth; x++) {
    if (labels[x] == kUnlabelled || covers[static_cast<size_t>(x)]) continue;
    // Tests the count before adding, so only the first drop is recorded, while its label still
    // stands.
    if (uncovered++ == 0) firstX = x, firstY = y, firstLayer = labels[x];
    labels[x] = kUnlabelled;
  }
  reader->advance();
}

void LoadedSeams::Warn() const {
  // Past this test firstLayer is a valid index, range-checked in LabelRow.
  if (uncovered == 0) return;
  fprintf(stderr,
          "Warning: %lld pixels of %s name a layer that does not cover them (the first, at %d, %d, names layer %d, "
          "%s): they are filled in smoothly\n",
          uncovered, path.c_str(), firstX, firstY, firstLayer,
          layers[static_cast<size_t>(firstLayer)].path().c_str());
}
