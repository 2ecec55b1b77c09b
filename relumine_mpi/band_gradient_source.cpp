// The columns of a gradient file that one band needs, read row by row with positioned reads.
#include "relumine_mpi/band_gradient_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "grid/io_counters.h"
#include "support/fatal_error.h"

// Serves a band's share of each file row from a single row buffer, which the next row read
// overwrites. operator[] works out the byte range that lies inside the file, reads it with pread
// and zeroes the rest. The descriptor stays open for the object's lifetime.
BandGradientSource::BandGradientSource(const std::string& path, int fileRows, int filePixels, int sampleSize,
                                       int first, int columns)
    : path(path), fileRows(fileRows), filePixels(filePixels), sampleSize(sampleSize), first(first), columns(columns),
      row(static_cast<size_t>(columns) * 3 * sampleSize, 0) {
  descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) FatalSystemError("Failed to open: %s\n", path.c_str());
}

BandGradientSource::~BandGradientSource() {
  if (descriptor >= 0) close(descriptor);
}

// Forgetting the loaded row makes the next access read the file again, even for the same index.
void BandGradientSource::reset(bool /*read*/, int /*minWindowRows*/) { loaded = -1; }

void* BandGradientSource::operator[](int index) {
  if (index == loaded) return row.data();
  const int pixelBytes = 3 * sampleSize;
  // With a file 100 pixels wide, first 90 and columns 20 leave 10 to read; first 120 would give
  // -20, hence the clamp to 0.
  const int available = std::max(std::min(first + columns, filePixels) - first, 0);
  const size_t wanted = static_cast<size_t>(available) * pixelBytes;
  // The cast comes before the multiplication so that offsets beyond 2 GiB do not overflow an int.
  const off_t offset = (static_cast<off_t>(index) * filePixels + first) * pixelBytes;
  size_t done = 0;
  // pread may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what has arrived.
  while (done < wanted) {
    ssize_t got = pread(descriptor, row.data() + done, wanted - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) FatalSystemError("Failed to read: %s\n", path.c_str());
    if (got == 0) FatalError("Failed to read: %s\n", path.c_str());
    done += static_cast<size_t>(got);
  }
  memset(row.data() + wanted, 0, row.size() - wanted);
  readBytes += static_cast<long long>(wanted);
  ::bytesRead += static_cast<long long>(wanted);
  loaded = index;
  return row.data();
}
