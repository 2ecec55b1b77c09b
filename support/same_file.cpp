// Whether two paths name one file, however they are spelled.
#include "support/same_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

// The file a path names once its directory is resolved, so that two spellings of one file compare
// equal (the file itself need not exist yet).
std::string ResolvedPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (!realpath(directory.c_str(), resolved)) return path;
  return std::string(resolved) + "/" + name;
}

}  // namespace

bool IsSameFile(const std::string& a, const std::string& b) {
  if (ResolvedPath(a) == ResolvedPath(b)) return true;
  struct stat infoA, infoB;
  return stat(a.c_str(), &infoA) == 0 && stat(b.c_str(), &infoB) == 0 && infoA.st_dev == infoB.st_dev &&
         infoA.st_ino == infoB.st_ino;
}
