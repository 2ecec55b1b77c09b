// Write-then-read passes through the row store, checked against the file layout and read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "row_store_fixture.h"

namespace row_store_test {
namespace {

struct RoundTripCase {
  const char* name;
  int rowSize;
  int rows;
  int minWindowRows;
  bool presize;
};

// Blocks hold at least 1 MiB of rows, so the larger grids span several blocks; the comments say
// where their block boundaries fall.
const RoundTripCase kCases[] = {
    {"rows_fill_whole_sectors", 2048, 5000, 1, true},            // 512-row blocks, all aligned
    {"block_boundaries_inside_sectors", 1000, 10000, 0, false},  // 1049-row blocks, 424 and 336 into a sector, ...
    {"many_blocks_of_odd_rows", 3996, 4200, 16, true},           // 263-row blocks, 324 into a sector, ...
    {"rows_larger_than_a_block", 4194316, 5, 1, false},          // one-row blocks, 12, 24, 36, 48 into a sector
    {"small_rows_many_per_block", 24, 200000, 0, true},          // 43691-row blocks, 8 into a sector
    {"window_request_above_minimum", 1000, 12000, 6000, true},   // two blocks of 6000 rows
    {"grid_smaller_than_a_block", 37, 100, 1, true},
    {"window_request_beyond_rows", 300, 1000, 5000, false},
    {"single_row", 5, 1, 1, false},
};

enum class Mode { Synchronous, Threaded };

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::Threaded ? "threaded" : "synchronous"); }

// One whole pass over `client`, writing (read false) or checking the pattern of `seed`; returns
// the first wrong row of a read pass, or -1.
int RunPass(MultiStreamIOClient& client, Mode mode, bool read, int minWindowRows, uint32_t seed) {
  if (mode == Mode::Threaded) {
    std::vector<LockStepStream> streams = {{&client, read, seed, 1, minWindowRows}};
    RunLockStepPass(multiStreamIOServer, streams);
    return streams[0].firstWrong;
  }
  client.reset(read, minWindowRows);
  int wrong = -1;
  if (read) {
    wrong = FirstWrongRow(client, seed);
  } else {
    WritePass(client, seed);
  }
  client.releaseBuffers();
  return wrong;
}

// The first byte where `actual` and `expected` differ, or -1 when `actual` starts with `expected`.
long long FirstDifference(const std::vector<unsigned char>& actual, const std::vector<unsigned char>& expected) {
  size_t common = std::min(actual.size(), expected.size());
  auto mismatch = std::mismatch(expected.begin(), expected.begin() + long(common), actual.begin());
  if (mismatch.first != expected.begin() + long(common)) return mismatch.first - expected.begin();
  return common < expected.size() ? (long long)common : -1;
}

class RowStoreRoundTrip : public testing::TestWithParam<std::tuple<RoundTripCase, Mode>> {};

TEST_P(RowStoreRoundTrip, FileHoldsRowsBackToBackAndReadsBack) {
  const RoundTripCase& c = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  ScratchDirectory directory;
  const std::string path = directory.file("grid.raw");
  MultiStreamIOClient client(path.c_str(), c.rowSize, c.rows, c.presize);

  RunPass(client, mode, false, c.minWindowRows, 7);

  // Once the pass is over, the file holds every row at row * rowSize, and ends on the next sector
  // boundary whether it was presized or grew with the writes; the tail carries no stale bytes.
  std::vector<unsigned char> file = ReadWholeFile(path);
  const int64_t dataBytes = int64_t(c.rowSize) * c.rows;
  EXPECT_EQ(int64_t(file.size()), RoundUpToSector(dataBytes));
  long long difference = FirstDifference(file, ExpectedFile(c.rowSize, c.rows, 7));
  EXPECT_EQ(difference, -1) << "first wrong byte in row " << difference / c.rowSize;
  for (size_t i = size_t(std::min<int64_t>(dataBytes, int64_t(file.size()))); i < file.size(); i++) {
    ASSERT_EQ(file[i], 0) << "tail byte " << i;
  }

  EXPECT_EQ(RunPass(client, mode, true, c.minWindowRows, 7), -1);
}

// The disk space a file holds, in 512-byte units.
long long AllocatedSectors(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? (long long)info.st_blocks : -1;
}

// A read pass announced as the last gives the file's space back behind the client, every row
// still read whole (the reads of a block start in the sector shared with the block before), and
// only that pass does: the length stays.
TEST_P(RowStoreRoundTrip, LastReadPassGivesTheSpaceBack) {
  const RoundTripCase& c = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  ScratchDirectory directory;
  const std::string path = directory.file("grid.raw");
  MultiStreamIOClient client(path.c_str(), c.rowSize, c.rows, c.presize);
  RunPass(client, mode, false, c.minWindowRows, 9);
  const long long written = AllocatedSectors(path);
  ASSERT_GT(written, 0);

  EXPECT_EQ(RunPass(client, mode, true, c.minWindowRows, 9), -1);
  EXPECT_EQ(AllocatedSectors(path), written);
  client.discardAsRead();
  EXPECT_EQ(RunPass(client, mode, true, c.minWindowRows, 9), -1);
  EXPECT_EQ(AllocatedSectors(path), 0);
  EXPECT_EQ(int64_t(ReadWholeFile(path).size()), RoundUpToSector(int64_t(c.rowSize) * c.rows));
}

// A long last read pass gives its space back while it goes, in pieces of tens of megabytes rather
// than a hole for every block, and the rest at its end.
TEST(RowStoreDiscard, SpaceComesBackInLargePiecesDuringTheLastPass) {
  ScratchDirectory directory;
  const std::string path = directory.file("long.raw");
  const int rowSize = 1 << 20, rows = 160;
  MultiStreamIOClient client(path.c_str(), rowSize, rows, true);
  client.reset(false, 1);
  WritePass(client, 3);
  client.releaseBuffers();
  const long long written = AllocatedSectors(path);
  if (written < (long long)rows * rowSize / 512) GTEST_SKIP() << "the file system does not allocate every block";

  client.discardAsRead();
  client.reset(true, 1);
  std::vector<long long> heldAt(rows);
  int wrong = -1;
  for (int r = 0; r < rows; r++) {
    heldAt[r] = AllocatedSectors(path);
    if (wrong < 0 && memcmp(client[r], ExpectedRow(rowSize, r, 3).data(), size_t(rowSize)) != 0) wrong = r;
    client.advance();
  }
  client.releaseBuffers();
  EXPECT_EQ(wrong, -1);
  const long long megabyte = (1 << 20) / 512;
  // Nothing is given back for the first 32 rows read, and the space held never falls by less than
  // 32 MB at a time; by the last rows at least half has come back.
  int drops = 0;
  for (int r = 1; r < rows; r++) {
    if (heldAt[r] == heldAt[r - 1]) continue;
    drops++;
    EXPECT_GE(r, 32) << "space given back after row " << r;
    EXPECT_GE(heldAt[r - 1] - heldAt[r], 32 * megabyte) << "after row " << r;
  }
  EXPECT_GE(drops, 1);
  EXPECT_LE(heldAt[rows - 1], written / 2);
  EXPECT_EQ(AllocatedSectors(path), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, RowStoreRoundTrip, testing::Combine(testing::ValuesIn(kCases), testing::Values(Mode::Synchronous, Mode::Threaded)),
    [](const testing::TestParamInfo<RowStoreRoundTrip::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Mode::Threaded ? "_threaded" : "_synchronous");
    });

}  // namespace
}  // namespace row_store_test
