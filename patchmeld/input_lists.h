// Reading the image list and the position list that say which images make the composite and where they sit.
#pragma once

#include <string>
#include <vector>

struct Placement {
  int x = 0;
  int y = 0;
};

// A line of a list that cannot be used: its number (from 1) and its text, cut to a printable
// length with control characters shown as '?', so that a message about it stays one line.
struct ListLine {
  int number = 0;
  std::string text;
};

// Both lists are read whole with ReadTextFile (support/text_file.h) and parsed here; both skip
// blank lines and lines whose first non-blank character is '#'.

// The file names of an image list: separated by any white space, of any length, in order.
std::vector<std::string> ParseImageList(const std::string& text);

// The placements of a position list: one pair of whole numbers "x y" per line. False at the
// first other line, which `bad` then describes.
bool ParsePositionList(const std::string& text, std::vector<Placement>& placements, ListLine& bad);
