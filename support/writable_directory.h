// The check that a path names a directory this process can create files in.
#pragma once

#include <string>

// Whether `path` is a directory this process can create files in; otherwise `errorCode` says why.
bool IsWritableDirectory(const std::string& path, int& errorCode);
