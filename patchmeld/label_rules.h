// Which input image a label value names, and which image a difference between two labelled pixels belongs to.
#pragma once

// The index that stands for "no image" wherever an image index is expected.
constexpr int kNoImage = -1;

// Channel 0 of a label pixel divided by the label index scale, truncated toward zero.
// `lScale` is at least 1 (the command line refuses smaller scales).
inline int LabelIndex(int value, int lScale) { return value / lScale; }

inline bool IsImageIndex(int index, int count) { return index >= 0 && index < count; }

// The image whose difference is taken between pixels labelled `a` and `b`: the common image when
// both name the same one, the one that names an image when the other does not, and none when they
// name two different images or no image at all.
inline int PickImage(int a, int b, int count) {
  bool aValid = IsImageIndex(a, count);
  bool bValid = IsImageIndex(b, count);
  if (aValid && bValid) return a == b ? a : kNoImage;
  if (aValid) return a;
  if (bValid) return b;
  return kNoImage;
}
