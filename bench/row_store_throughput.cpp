// Throughput of the threaded row store: a large scratch grid written and then read back in full.
//
// Usage: bench_row_store_throughput [directory [GiB [rowBytes]]]
// The scratch file goes to `directory` (default "."), holds at least `GiB` GiB (default 2) in rows
// of `rowBytes` bytes (default 120000, a 10000-pixel row of three floats, not a whole number of
// sectors, so block boundaries fall inside sectors as they do in the solver). Rates are in MB/s
// of 10^6 bytes, counted from the grid's bytes, timed from reset() to join().
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grid/io_counters.h"
#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "support/timing.h"

namespace {

struct PassResult {
  double seconds;
  long long transferred;
  uint64_t checksum;
};

// One threaded pass over `grid`; a write pass stamps every row, a read pass sums a word per sector.
PassResult RunPass(MultiStreamIOClient& grid, bool read) {
  long long before = read ? bytesRead.load() : bytesWritten.load();
  uint64_t checksum = 0;
  double start = GetTime();
  multiStreamIOServer.join();
  grid.setServer(&multiStreamIOServer);
  grid.reset(read, 1);
  multiStreamIOServer.start();
  for (int r = 0; r < grid.rows(); r++) {
    unsigned char* row = static_cast<unsigned char*>(grid[r]);
    if (read) {
      for (int i = 0; i + 8 <= grid.rowSize(); i += 512) {
        uint64_t word;
        memcpy(&word, row + i, 8);
        checksum += word;
      }
    } else {
      memset(row, r & 0xFF, size_t(grid.rowSize()));
    }
    grid.advance();
  }
  multiStreamIOServer.join();
  double seconds = GetTime() - start;
  grid.releaseBuffers();
  long long after = read ? bytesRead.load() : bytesWritten.load();
  return {seconds, after - before, checksum};
}

}  // namespace

int main(int argc, char** argv) {
  const char* directory = argc > 1 ? argv[1] : ".";
  double gib = argc > 2 ? atof(argv[2]) : 2.0;
  int rowBytes = argc > 3 ? atoi(argv[3]) : 120000;
  if (gib <= 0 || rowBytes <= 0) {
    fprintf(stderr, "Usage: %s [directory [GiB [rowBytes]]]\n", argv[0]);
    return 1;
  }
  long long wanted = (long long)(gib * double(1LL << 30));
  int rows = int((wanted + rowBytes - 1) / rowBytes);
  long long gridBytes = (long long)rows * rowBytes;
  setenv("TMP", directory, 1);

  MultiStreamIOClient grid(rowBytes, rows);
  PassResult write = RunPass(grid, false);
  PassResult read = RunPass(grid, true);

  // Each row r is stamped with r mod 256, so the words summed by the read pass are known.
  uint64_t expected = 0;
  for (int r = 0; r < rows; r++) {
    uint64_t word = 0x0101010101010101ull * uint64_t(r & 0xFF);
    for (int i = 0; i + 8 <= rowBytes; i += 512) expected += word;
  }
  printf("grid: %d rows of %d bytes = %.1f MB in %s\n", rows, rowBytes, double(gridBytes) / 1e6, directory);
  printf("row store write: %8.1f MB/s  (%.2f s, %lld bytes transferred)\n", double(gridBytes) / 1e6 / write.seconds,
         write.seconds, write.transferred);
  printf("row store read:  %8.1f MB/s  (%.2f s, %lld bytes transferred)\n", double(gridBytes) / 1e6 / read.seconds,
         read.seconds, read.transferred);
  if (read.checksum != expected) {
    fprintf(stderr, "read back wrong data: checksum %" PRIu64 ", expected %" PRIu64 "\n", read.checksum, expected);
    return 1;
  }
  return 0;
}
