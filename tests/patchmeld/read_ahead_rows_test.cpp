// The reading thread: every row in order whatever the pace of its user, no row read past the limit, and an early close.
#include "patchmeld/read_ahead_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// A reader whose row r holds r in each of its ints; it counts the rows it was moved to.
class CountingRows : public StreamingGrid {
 public:
  CountingRows(int rows, int width, std::atomic<int>& reached) : rowCount(rows), values(width), reached(reached) {
    Fill();
  }
  int rows() const override { return rowCount; }
  int rowSize() const override { return values * static_cast<int>(sizeof(int)); }
  void* operator[](int row) override { return row == current ? samples.data() : nullptr; }
  void advance() override {
    current++;
    reached = current;
    if (current >= rowCount) ADD_FAILURE() << "moved past the last row";
    Fill();
  }

 private:
  void Fill() { samples.assign(static_cast<size_t>(values), current); }
  int rowCount, values, current = 0;
  std::vector<int> samples;
  std::atomic<int>& reached;
};

TEST(ReadAheadRows, EveryRowArrivesInOrderWhateverThePaceOfItsUser) {
  for (int pause : {0, 1}) {
    SCOPED_TRACE(pause ? "slow user" : "fast user");
    std::atomic<int> reached{0};
    const int rows = 3 * ReadAheadRows::kRowsAhead + 5, width = 37;
    std::unique_ptr<StreamingGrid> source = std::make_unique<CountingRows>(rows + 10, width, reached);
    ReadAheadRows::Wrap(source, rows);
    StreamingGrid& reader = *source;
    ASSERT_NE(dynamic_cast<ReadAheadRows*>(source.get()), nullptr);
    EXPECT_EQ(reader.rows(), rows);
    EXPECT_EQ(reader.rowSize(), width * static_cast<int>(sizeof(int)));
    for (int r = 0; r < rows; r++) {
      if (pause && r % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int* row = static_cast<const int*>(reader[r]);
      for (int x = 0; x < width; x++) ASSERT_EQ(row[x], r) << "row " << r << " column " << x;
      // The thread never gets further ahead than its ring.
      EXPECT_LT(reached.load(), r + ReadAheadRows::kRowsAhead + 1);
      reader.advance();
    }
    // Rows past the limit are never read: the source was moved to the last row and no further.
    EXPECT_EQ(reached.load(), rows - 1);
  }
}

TEST(ReadAheadRows, ClosingBeforeTheLastRowStopsTheThread) {
  std::atomic<int> reached{0};
  {
    std::unique_ptr<StreamingGrid> reader = std::make_unique<CountingRows>(1000, 5, reached);
    ReadAheadRows::Wrap(reader, 1000);
    EXPECT_EQ(static_cast<const int*>((*reader)[0])[0], 0);
    reader->advance();
    EXPECT_EQ(static_cast<const int*>((*reader)[1])[4], 1);
  }
  EXPECT_LE(reached.load(), 2 + ReadAheadRows::kRowsAhead);
}

}  // namespace
