// Where an image file says it lies on a larger canvas: its offset and the canvas size, when the file records them.
#pragma once

// Stitchers write each remapped shot cropped to its content, with its place on the canvas and the
// canvas size in the file. Formats that have no such record leave both flags false.
struct ImagePlacement {
  bool hasPosition = false;
  // The pixel offset of the image's top-left corner on the canvas (may be negative).
  int x = 0;
  int y = 0;
  bool hasCanvasSize = false;
  int canvasWidth = 0;
  int canvasHeight = 0;
};
