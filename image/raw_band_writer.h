// A band of columns of a raw float or half image, written in place into a file that holds the whole image.
#pragma once

#include <string>

// Whether `path` names a raw float or half image (by its extension, any case), whose rows the
// processes of a distributed run can write side by side, each its own columns; `sampleSize`
// is then 4 or 2.
bool IsRawBandOutput(const std::string& path, int& sampleSize);

// Writes the header of a width x height raw image through `descriptor` and sets the file's
// length to hold every row. Failures end the process with "Failed to write file: <name>" and the
// system's reason.
void PresizeRawImage(int descriptor, const std::string& name, int sampleSize, int width, int height);

// Columns first .. first + count - 1 of every row of a presized raw image of `sampleSize`-byte
// samples, written at their place through `descriptor` (which stays the caller's). Each row
// arrives as three planes of floats, `planeStride` apart.
class RawBandWriter {
 public:
  RawBandWriter(int descriptor, const std::string& name, int sampleSize, int width, int first, int count);
  void WriteRow(int row, const float* planes, int planeStride);

 private:
  int descriptor;
  std::string name;
  int sampleSize, width, first, count;
  std::string bytes;
};
