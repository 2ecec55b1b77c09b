// File extensions and the case-insensitive comparison that picks a format by them.
#include "support/file_extension.h"

#include <cctype>

// Extracts the text after a path's last dot, ignoring trailing dots, and orders strings by their
// lower-cased bytes. "a.png." gives "png"; a name without a dot comes back whole.
std::string GetFileExtension(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '.') end--;
  if (end == 0) return std::string();
  size_t start = path.rfind('.', end - 1);
  start = (start == std::string::npos) ? 0 : start + 1;
  return path.substr(start, end - start);
}

int CompareNoCase(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    int x = tolower(static_cast<unsigned char>(a[i]));
    int y = tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal common parts the shorter string sorts first: "tif" before "tiff".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
