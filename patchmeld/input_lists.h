// Reading the image list and the position list that say which images make the composite and where they sit.
#pragma once

#include <string>
#include <vector>

struct Placement {
  int x = 0;
  int y = 0;
};

// Both lists are small text files: a path that is not a regular file, or a file beyond the text
// file bound, is refused before it is read; `reason` (when given) then says why.

// Reads the whitespace-separated file names of `path`, of any length, in order. False when the
// file cannot be read.
bool ReadImageList(const std::string& path, std::vector<std::string>& names, std::string* reason = nullptr);

// Reads up to `count` whitespace-separated x y pairs from `path`, stopping early at the first
// pair that cannot be read; what follows the first `count` pairs is not read. Returns the number
// of pairs read, or -1 when the file cannot be read.
int ReadPositionList(const std::string& path, int count, std::vector<Placement>& placements,
                     std::string* reason = nullptr);
