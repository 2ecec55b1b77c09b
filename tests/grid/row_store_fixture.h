// Shared helpers of the row store tests: a private directory, row patterns and whole passes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"

namespace row_store_test {

// A directory of its own under the test temporary directory, removed with its contents.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = testing::TempDir() + "row_store_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path = name.data();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string path;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name(name) {
    const char* old = getenv(name);
    hadValue = old != nullptr;
    if (hadValue) oldValue = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (hadValue) {
      setenv(name.c_str(), oldValue.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::string name;
  std::string oldValue;
  bool hadValue;
};

// The bytes of row `rowIndex` in pass `seed`: every row and every 8-byte word of a row differs,
// so a row moved by any number of bytes or rows, or taken from another pass, shows up.
inline void MakeRow(unsigned char* row, int rowSize, int rowIndex, uint32_t seed) {
  uint64_t x = (uint64_t(seed) << 32) ^ (uint64_t(rowIndex) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  int j = 0;
  uint64_t word = x;
  for (; j + 8 <= rowSize; j += 8, word += 0xD6E8FEB86659FD93ull) memcpy(row + j, &word, 8);
  size_t tail = size_t(rowSize - j);
  if (tail > 0 && tail < 8) memcpy(row + j, &word, tail);
}

inline std::vector<unsigned char> ExpectedRow(int rowSize, int rowIndex, uint32_t seed) {
  std::vector<unsigned char> row(size_t(rowSize) + 1);
  MakeRow(row.data(), rowSize, rowIndex, seed);
  row.resize(size_t(rowSize));
  return row;
}

inline std::vector<unsigned char> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<unsigned char> bytes(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

inline void WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The grid of pass `seed` laid out as a file holds it: rows back to back, no header.
inline std::vector<unsigned char> ExpectedFile(int rowSize, int rows, uint32_t seed) {
  std::vector<unsigned char> bytes(size_t(rowSize) * size_t(rows));
  for (int r = 0; r < rows; r++) MakeRow(bytes.data() + size_t(r) * size_t(rowSize), rowSize, r, seed);
  return bytes;
}

inline int64_t RoundUpToSector(int64_t bytes) { return (bytes + 511) / 512 * 512; }

// Walks a whole write pass, filling every row with the pattern of `seed`.
inline void WritePass(StreamingGrid& grid, uint32_t seed) {
  for (int r = 0; r < grid.rows(); r++) {
    MakeRow(static_cast<unsigned char*>(grid[r]), grid.rowSize(), r, seed);
    grid.advance();
  }
}

// Walks a whole read pass; returns the first row that does not hold the pattern of `seed`, or -1.
inline int FirstWrongRow(StreamingGrid& grid, uint32_t seed) {
  int wrong = -1;
  for (int r = 0; r < grid.rows(); r++) {
    if (wrong < 0) {
      std::vector<unsigned char> expected = ExpectedRow(grid.rowSize(), r, seed);
      if (memcmp(grid[r], expected.data(), expected.size()) != 0) wrong = r;
    }
    grid.advance();
  }
  return wrong;
}

// One stream of a threaded pass walked in lock step with others: it moves one row every
// `stride` steps of the main loop, as coarser levels of a chain do.
struct LockStepStream {
  MultiStreamIOClient* client;
  bool read;
  uint32_t seed;
  int stride;
  int minWindowRows;
  int next = 0;
  int firstWrong = -1;
};

// Runs one threaded pass over all `streams` in the solver's calling order and returns when the
// server is joined.
inline void RunLockStepPass(MultiStreamIOServer& server, std::vector<LockStepStream>& streams) {
  server.join();
  for (LockStepStream& s : streams) {
    s.client->setServer(&server);
    s.client->reset(s.read, s.minWindowRows);
    s.next = 0;
    s.firstWrong = -1;
  }
  server.start();
  for (long long step = 0;; step++) {
    bool any = false;
    for (LockStepStream& s : streams) {
      int rows = s.client->rows();
      if (s.next >= rows) continue;
      any = true;
      if (step % s.stride != 0) continue;
      unsigned char* row = static_cast<unsigned char*>((*s.client)[s.next]);
      if (s.read) {
        std::vector<unsigned char> expected = ExpectedRow(s.client->rowSize(), s.next, s.seed);
        if (s.firstWrong < 0 && memcmp(row, expected.data(), expected.size()) != 0) s.firstWrong = s.next;
      } else {
        MakeRow(row, s.client->rowSize(), s.next, s.seed);
      }
      s.client->advance();
      s.next++;
    }
    if (!any) break;
  }
  server.join();
  for (LockStepStream& s : streams) s.client->releaseBuffers();
}

}  // namespace row_store_test
