// The canvas of a blend: its size and where its top-left corner lies among the layers' positions.
#pragma once

#include <string>
#include <vector>

#include "layermeld/layer.h"

struct CanvasGeometry {
  int width = 0;
  int height = 0;
  long long x = 0;
  long long y = 0;
};

// "WxH" with two whole numbers of at least 1, and "x,y" with two whole numbers; false for
// anything else.
bool ParseCanvasSize(const std::string& text, int& width, int& height);
bool ParseCanvasOffset(const std::string& text, long long& x, long long& y);

// The union of the layers' boxes.
CanvasGeometry LayerUnion(const std::vector<Layer>& layers);
