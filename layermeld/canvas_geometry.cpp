// The canvas of a blend: its size and where its top-left corner lies among the layers' positions.
#include "layermeld/canvas_geometry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// A whole number filling text[begin, end) exactly.
bool ParseWhole(const std::string& text, size_t begin, size_t end, long long& value) {
  if (begin >= end) return false;
  const std::string part = text.substr(begin, end - begin);
  // strtoll itself would skip a leading space and accept a plus sign; a minus sign passes.
  if (part[0] == ' ' || part[0] == '+') return false;
  // Overflow shows only in errno, which a successful call leaves as it was, so it is cleared
  // first.
  errno = 0;
  char* stop = nullptr;
  value = strtoll(part.c_str(), &stop, 10);
  return errno == 0 && stop == part.c_str() + part.size();
}

// Splits at the first separator: "3x4x5" leaves "4x5" as the second part, which ParseWhole refuses
// because strtoll stops at the x.
bool ParsePair(const std::string& text, char separator, long long& a, long long& b) {
  const size_t at = text.find(separator);
  return at != std::string::npos && ParseWhole(text, 0, at, a) && ParseWhole(text, at + 1, text.size(), b);
}

}  // namespace

bool ParseCanvasSize(const std::string& text, int& width, int& height) {
  long long w = 0, h = 0;
  if (!ParsePair(text, 'x', w, h) || w < 1 || h < 1 || w > INT_MAX || h > INT_MAX) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

bool ParseCanvasOffset(const std::string& text, long long& x, long long& y) {
  // A quarter of the range leaves room to add or subtract a few such offsets without overflow.
  return ParsePair(text, ',', x, y) && x > LLONG_MIN / 4 && x < LLONG_MAX / 4 && y > LLONG_MIN / 4 &&
         y < LLONG_MAX / 4;
}

CanvasGeometry LayerUnion(const std::vector<Layer>& layers) {
  // Needs at least one layer: the extremes start inverted so that the first layer replaces all
  // four.
  long long left = LLONG_MAX, top = LLONG_MAX, right = LLONG_MIN, bottom = LLONG_MIN;
  for (const Layer& layer : layers) {
    left = std::min(left, layer.x());
    top = std::min(top, layer.y());
    right = std::max(right, layer.x() + layer.width());
    bottom = std::max(bottom, layer.y() + layer.height());
  }
  CanvasGeometry canvas;
  canvas.x = left;
  canvas.y = top;
  // Layers 100 wide at x = -10 and x = 50 give 150 - (-10) = 160; a span beyond int is capped.
  canvas.width = static_cast<int>(std::min<long long>(right - left, INT_MAX));
  canvas.height = static_cast<int>(std::min<long long>(bottom - top, INT_MAX));
  return canvas;
}
