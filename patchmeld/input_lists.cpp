// Reading the image list and the position list that say which images make the composite and where they sit.
#include "patchmeld/input_lists.h"

#include <sstream>
#include <utility>

#include "support/text_file.h"

namespace {

// The whole list as a stream to parse.
bool OpenList(const std::string& path, std::istringstream& stream, std::string* reason) {
  std::string text, why;
  if (!ReadTextFile(path, text, why)) {
    if (reason) *reason = why;
    return false;
  }
  stream.str(std::move(text));
  return true;
}

}  // namespace

bool ReadImageList(const std::string& path, std::vector<std::string>& names, std::string* reason) {
  std::istringstream stream;
  if (!OpenList(path, stream, reason)) return false;
  names.clear();
  std::string name;
  while (stream >> name) names.push_back(name);
  return !stream.bad();
}

int ReadPositionList(const std::string& path, int count, std::vector<Placement>& placements,
                     std::string* reason) {
  std::istringstream stream;
  if (!OpenList(path, stream, reason)) return -1;
  placements.assign(static_cast<size_t>(count > 0 ? count : 0), Placement());
  int read = 0;
  while (read < count) {
    Placement placement;
    if (!(stream >> placement.x >> placement.y)) break;
    placements[static_cast<size_t>(read++)] = placement;
  }
  if (stream.bad()) return -1;
  return read;
}
