// Reading the image list and the position list that say which images make the composite and where they sit.
#pragma once

#include <string>
#include <vector>

struct Placement {
  int x = 0;
  int y = 0;
};

// Reads the whitespace-separated file names of `path`, of any length, in order. False when the
// file cannot be read.
bool ReadImageList(const std::string& path, std::vector<std::string>& names);

// Reads up to `count` whitespace-separated x y pairs from `path`, stopping early at the first
// pair that cannot be read; what follows the first `count` pairs is not read. Returns the number
// of pairs read, or -1 when the file cannot be read.
int ReadPositionList(const std::string& path, int count, std::vector<Placement>& placements);
