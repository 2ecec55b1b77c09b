// Reading the image list and the position list that say which images make the composite and where they sit.
#include "patchmeld/input_lists.h"

#include <sys/stat.h>

#include <fstream>

namespace {

// Opens a regular file (or anything else that is not a directory) for reading.
bool OpenList(const std::string& path, std::ifstream& stream) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  stream.open(path);
  return stream.is_open();
}

}  // namespace

bool ReadImageList(const std::string& path, std::vector<std::string>& names) {
  std::ifstream stream;
  if (!OpenList(path, stream)) return false;
  names.clear();
  std::string name;
  while (stream >> name) names.push_back(name);
  return !stream.bad();
}

int ReadPositionList(const std::string& path, int count, std::vector<Placement>& placements) {
  std::ifstream stream;
  if (!OpenList(path, stream)) return -1;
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
