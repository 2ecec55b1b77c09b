// File extensions and the case-insensitive comparison that picks a format by them.
#pragma once

#include <string>

// The last non-empty piece of `path` between dots; the whole path when it has no dot; empty
// when the path is empty or only dots.
std::string GetFileExtension(const std::string& path);

// 0 when the strings are equal with ASCII letters compared without regard to case, otherwise
// the sign of the first difference.
int CompareNoCase(const std::string& a, const std::string& b);

inline bool SameNoCase(const std::string& a, const std::string& b) { return CompareNoCase(a, b) == 0; }
