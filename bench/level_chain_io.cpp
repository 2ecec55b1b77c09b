// Scratch traffic of an out-of-core level chain: two stores per level written, then read, in lock step.
//
// Usage: bench_level_chain_io [directory [width [height [levels [sampleBytes]]]]]
// Level l of the chain is (width >> l) x (height >> l) samples of three channels of `sampleBytes`
// bytes (default 2, the half stores of a default run), stored in two scratch files in `directory`
// (default "."); defaults 16384 x 8192 and 6 levels. As in a solve, level l moves one row for
// every 2^l rows of the finest level, every store of the chain is attached to the one server, and
// the whole chain is written in one threaded pass and read back in the next. Rates are in GB/s
// of 10^9 bytes, counted from the bytes the row store reports, timed from the first reset() to
// join(); the read pass checks every row it reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "grid/io_counters.h"
#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "support/timing.h"

namespace {

struct Store {
  std::unique_ptr<MultiStreamIOClient> client;
  int stride;  // rows of the finest level per row of this one
  uint32_t seed;
  int next = 0;
};

// A word per 512 bytes of the row, from its store and row number, so that misplaced rows show.
void Stamp(unsigned char* row, int rowSize, uint32_t seed, int r) {
  uint64_t word = (uint64_t(seed) << 32) ^ uint64_t(r) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i + 8 <= rowSize; i += 512) memcpy(row + i, &word, 8);
}

bool Stamped(const unsigned char* row, int rowSize, uint32_t seed, int r) {
  uint64_t word = (uint64_t(seed) << 32) ^ uint64_t(r) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i + 8 <= rowSize; i += 512) {
    if (memcmp(row + i, &word, 8) != 0) return false;
  }
  return true;
}

struct PassResult {
  double seconds;
  long long transferred;
  bool intact;
};

PassResult RunPass(std::vector<Store>& stores, bool read, int windowRows) {
  long long before = read ? bytesRead.load() : bytesWritten.load();
  bool intact = true;
  double start = GetTime();
  multiStreamIOServer.join();
  for (Store& s : stores) {
    s.client->setServer(&multiStreamIOServer);
    s.client->reset(read, windowRows);
    s.next = 0;
  }
  multiStreamIOServer.start();
  for (long long step = 0;; step++) {
    bool any = false;
    for (Store& s : stores) {
      if (s.next >= s.client->rows()) continue;
      any = true;
      if (step % s.stride != 0) continue;
      auto* row = static_cast<unsigned char*>((*s.client)[s.next]);
      if (read) {
        intact = intact && Stamped(row, s.client->rowSize(), s.seed, s.next);
      } else {
        Stamp(row, s.client->rowSize(), s.seed, s.next);
      }
      s.client->advance();
      s.next++;
    }
    if (!any) break;
  }
  multiStreamIOServer.join();
  double seconds = GetTime() - start;
  for (Store& s : stores) s.client->releaseBuffers();
  long long after = read ? bytesRead.load() : bytesWritten.load();
  return {seconds, after - before, intact};
}

}  // namespace

int main(int argc, char** argv) {
  const char* directory = argc > 1 ? argv[1] : ".";
  int width = argc > 2 ? atoi(argv[2]) : 16384;
  int height = argc > 3 ? atoi(argv[3]) : 8192;
  int levels = argc > 4 ? atoi(argv[4]) : 6;
  int sampleBytes = argc > 5 ? atoi(argv[5]) : 2;
  if (width <= 0 || height <= 0 || levels <= 0 || sampleBytes <= 0 || (width >> (levels - 1)) == 0 ||
      (height >> (levels - 1)) == 0) {
    fprintf(stderr, "Usage: %s [directory [width [height [levels [sampleBytes]]]]]\n", argv[0]);
    return 1;
  }
  setenv("TMP", directory, 1);

  std::vector<Store> stores;
  long long storeBytes = 0;
  for (int l = 0; l < levels; l++) {
    int w = width >> l, h = height >> l;
    for (int k = 0; k < 2; k++) {
      Store s;
      s.client = std::make_unique<MultiStreamIOClient>(w * 3 * sampleBytes, h);
      s.stride = 1 << l;
      s.seed = uint32_t(2 * l + k + 1);
      stores.push_back(std::move(s));
      storeBytes += (long long)w * 3 * sampleBytes * h;
    }
  }
  // The window a level asks for in a solve with two iterations.
  const int windowRows = 9;
  PassResult write = RunPass(stores, false, windowRows);
  PassResult read = RunPass(stores, true, windowRows);

  printf("chain: %d levels from %d x %d, %zu stores, %.2f GB of rows in %s\n", levels, width, height, stores.size(),
         double(storeBytes) / 1e9, directory);
  printf("level chain write: %6.3f GB/s  (%.2f s, %lld bytes)\n", double(write.transferred) / 1e9 / write.seconds,
         write.seconds, write.transferred);
  printf("level chain read:  %6.3f GB/s  (%.2f s, %lld bytes)\n", double(read.transferred) / 1e9 / read.seconds,
         read.seconds, read.transferred);
  printf("level chain both:  %6.3f GB/s\n",
         double(write.transferred + read.transferred) / 1e9 / (write.seconds + read.seconds));
  if (!read.intact) {
    fprintf(stderr, "read back wrong rows\n");
    return 1;
  }
  return 0;
}
