// The background row writer: every row reaches the target in order and whole, whatever the ring's length.
#include "grid/background_row_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A target that keeps the rows it is given, the order they came in, the thread that gave them and
// its reset calls; each advance may take a while, as a slow disk would.
class RecordingTarget : public StreamingGrid {
 public:
  RecordingTarget(int rowBytes, int rowCount, int microsecondsPerRow)
      : bytes(rowBytes), count(rowCount), delay(microsecondsPerRow), row(static_cast<size_t>(rowBytes)) {}
  int rows() const override { return count; }
  int rowSize() const override { return bytes; }
  // Every index gets the same buffer, so a row exists only until the next one is written;
  // advance() files it under the index asked for last.
  void* operator[](int index) override {
    current = index;
    return row.data();
  }
  void advance() override {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    order.push_back(current);
    received.insert(received.end(), row.begin(), row.end());
    threads.push_back(std::this_thread::get_id());
  }
  // The sign records the direction: a reset for writing with a window of 1 is kept as 1, one for
  // reading as -1.
  void reset(bool read, int minWindowRows) override { resets.push_back(read ? -minWindowRows : minWindowRows); }

  int bytes, count, delay;
  std::vector<char> row, received;
  // Filled without a lock by whichever thread calls the target, so the test looks at them only
  // after the writer has finished and is gone.
  std::vector<int> order, resets;
  std::vector<std::thread::id> threads;
  int current = -1;
};

TEST(BackgroundRowWriter, EveryRowReachesTheTargetInOrderOnAnotherThread) {
  struct Case {
    const char* name;
    int ringRows, rowCount, rowBytes, microsecondsPerRow, givenRows;
  };
  // The rings are shorter and longer than the row count, down to a single row that has to be
  // reused each time. The last case gives 11 of 30 rows and expects exactly those.
  const Case cases[] = {
      {"one-row ring, slow target", 1, 40, 24, 200, 40},
      {"ring shorter than the rows, slow target", 3, 50, 36, 100, 50},
      {"ring longer than the rows", 16, 7, 12, 0, 7},
      {"finished early: only the rows given", 4, 30, 8, 50, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTarget target(c.rowBytes, c.rowCount, c.microsecondsPerRow);
    std::vector<char> expected;
    {
      BackgroundRowWriter writer(&target, c.ringRows);
      EXPECT_EQ(writer.rows(), c.rowCount);
      EXPECT_EQ(writer.rowSize(), c.rowBytes);
      writer.reset(false, 1);
      for (int y = 0; y < c.givenRows; y++) {
        char* row = static_cast<char*>(writer[y]);
        // Neighbouring rows differ by 7 in every byte, so a swapped, repeated or torn row shows up
        // in the comparison.
        for (int b = 0; b < c.rowBytes; b++) row[b] = static_cast<char>(y * 7 + b);
        // Copied before advance(), which gives the row up; in a one-row ring the next row needs
        // the same slot.
        expected.insert(expected.end(), row, row + c.rowBytes);
        writer.advance();
      }
      writer.Finish();
    }
    std::vector<int> order;
    for (int y = 0; y < c.givenRows; y++) order.push_back(y);
    EXPECT_EQ(target.order, order);
    EXPECT_EQ(target.received, expected);
    EXPECT_EQ(target.resets, std::vector<int>{1});
    for (const std::thread::id& id : target.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
}

// EXPECT_EXIT runs each block in a child process, so the exit does not end the test and the target
// here stays unused for the second block. A restart is refused only once a row has been written:
// the test above resets before its first row.
TEST(BackgroundRowWriterFailure, RowsOutOfOrderOrRestartedEndTheProcess) {
  RecordingTarget target(8, 10, 0);
  EXPECT_EXIT(
      {
        BackgroundRowWriter writer(&target, 2);
        writer[1];
      },
      ::testing::ExitedWithCode(1), "Output row 1 written out of order \\(row 0 is next\\)");
  EXPECT_EXIT(
      {
        BackgroundRowWriter writer(&target, 2);
        writer[0];
        writer.advance();
        writer.reset(false, 1);
      },
      ::testing::ExitedWithCode(1), "Output rows restarted after 1 rows were written");
}

}  // namespace
