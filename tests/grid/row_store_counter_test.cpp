// The process-wide byte counters: every sector moved is counted, once, whichever thread moves it.
#include <gtest/gtest.h>

#include <numeric>

#include "grid/io_counters.h"
#include "row_store_fixture.h"

namespace row_store_test {
namespace {

// The transfers of one write pass and one read pass over a presized file, worked out by hand from
// 1 MiB blocks and 512-byte sectors: a block starts at the sector holding its first row and ends
// at the sector boundary after its last row; block 0 of a read pass is read by reset() and asks
// for the whole block buffer (one extra sector when rows do not fill whole sectors), which the
// end of the file may cut short.
struct CounterCase {
  const char* name;
  int rowSize;
  int rows;
  std::vector<long long> writes;      // one per advance that wrote
  long long resetRead;                // bytes read by reset()
  std::vector<long long> laterReads;  // one per advance that read
};

const CounterCase kCases[] = {
    // 512-row blocks of exactly 1 MiB; the last block holds 226 rows.
    {"whole_sector_rows", 2048, 1250, {1048576, 1048576, 462848}, 1048576, {1048576, 462848}},
    // 1049-row blocks (1,049,000 bytes); blocks 1 and 2 start 424 and 336 bytes into a sector,
    // which is written twice. The file is 2,500,096 bytes; reset reads 1,049,088 + 512.
    {"rows_crossing_sectors", 1000, 2500, {1049088, 1049600, 402432}, 1049600, {1049600, 402432}},
    // One block; the buffer has a spare sector that lies past the end of the file.
    {"one_block", 300, 1000, {300032}, 300032, {}},
    {"no_rows", 300, 0, {}, 0, {}},
    {"rows_without_bytes", 0, 300, {}, 0, {}},
};

void PrintTo(const CounterCase& c, std::ostream* out) { *out << c.name; }

long long Sum(const std::vector<long long>& values) { return std::accumulate(values.begin(), values.end(), 0LL); }

class RowStoreCounters : public testing::TestWithParam<CounterCase> {};

TEST_P(RowStoreCounters, SynchronousPassesCountEachTransferInTheAdvanceThatMakesIt) {
  const CounterCase& c = GetParam();
  ScratchDirectory directory;
  MultiStreamIOClient client(directory.file("grid.raw").c_str(), c.rowSize, c.rows, true);

  std::vector<long long> writes;
  long long writtenBefore = bytesWritten;
  long long readBefore = bytesRead;
  client.reset(false, 1);
  for (int r = 0; r < c.rows; r++) {
    long long before = bytesWritten;
    MakeRow(static_cast<unsigned char*>(client[r]), c.rowSize, r, 3);
    client.advance();
    if (bytesWritten != before) writes.push_back(bytesWritten - before);
  }
  client.releaseBuffers();
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(bytesWritten - writtenBefore, Sum(c.writes));
  EXPECT_EQ(bytesRead, readBefore) << "a write pass reads nothing";

  std::vector<long long> reads;
  writtenBefore = bytesWritten;
  readBefore = bytesRead;
  client.reset(true, 1);
  EXPECT_EQ(bytesRead - readBefore, c.resetRead);
  for (int r = 0; r < c.rows; r++) {
    long long before = bytesRead;
    client.advance();
    if (bytesRead != before) reads.push_back(bytesRead - before);
  }
  client.releaseBuffers();
  EXPECT_EQ(reads, c.laterReads);
  EXPECT_EQ(bytesWritten, writtenBefore) << "a read pass writes nothing";
}

TEST_P(RowStoreCounters, ThreadedPassesCountTheSameBytes) {
  const CounterCase& c = GetParam();
  ScratchDirectory directory;
  MultiStreamIOClient client(directory.file("grid.raw").c_str(), c.rowSize, c.rows, true);

  std::vector<LockStepStream> write = {{&client, false, 3, 1, 1}};
  long long writtenBefore = bytesWritten;
  long long readBefore = bytesRead;
  RunLockStepPass(multiStreamIOServer, write);
  EXPECT_EQ(bytesWritten - writtenBefore, Sum(c.writes));
  EXPECT_EQ(bytesRead, readBefore);

  std::vector<LockStepStream> read = {{&client, true, 3, 1, 1}};
  writtenBefore = bytesWritten;
  RunLockStepPass(multiStreamIOServer, read);
  EXPECT_EQ(read[0].firstWrong, -1);
  EXPECT_EQ(bytesRead - readBefore, c.resetRead + Sum(c.laterReads));
  EXPECT_EQ(bytesWritten, writtenBefore);
}

INSTANTIATE_TEST_SUITE_P(Grids, RowStoreCounters, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace row_store_test
