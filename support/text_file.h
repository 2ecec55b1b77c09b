// Reading a small text file whole, refusing anything that is not a regular file of sane size.
#pragma once

#include <cstdint>
#include <string>

// The largest text file ReadTextFile takes. Lists of file names and positions stay far below it.
constexpr int64_t kMaxTextFileBytes = int64_t(64) << 20;

// Reads the whole of `path` into `text`. A path that is not a regular file (a directory, a
// device such as /dev/zero, a FIFO, which would block) or a file larger than kMaxTextFileBytes
// is refused before anything is read, so reading never grows beyond that bound or hangs.
// False on failure, with `reason` saying why in a few words (the system's text for a failed call).
bool ReadTextFile(const std::string& path, std::string& text, std::string& reason);
