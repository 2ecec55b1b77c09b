// Whether two paths name one file, however they are spelled.
#pragma once

#include <string>

// True when `a` and `b` are the same file: the same device and inode (another spelling of the
// path, a symbolic link or a hard link), or, for a file that does not exist yet, the same name
// in the same resolved directory.
bool IsSameFile(const std::string& a, const std::string& b);
