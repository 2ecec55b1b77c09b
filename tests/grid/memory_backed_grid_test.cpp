// The in-memory grid: row addressing, bounds, wrapping and the streamed contract.
#include "grid/memory_backed_grid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(MemoryBackedGrid, RowsFollowEachOther) {
  MemoryBackedGrid grid(12, 3);
  EXPECT_EQ(grid.rows(), 3);
  EXPECT_EQ(grid.rowSize(), 12);
  auto* base = static_cast<unsigned char*>(grid[0]);
  // Rows are packed with no padding, so with 12-byte rows, row 2 must start 24 bytes after row 0.
  for (int r = 0; r < 3; r++) EXPECT_EQ(static_cast<unsigned char*>(grid[r]), base + 12 * r);
}

TEST(MemoryBackedGrid, StreamingCallsChangeNothing) {
  MemoryBackedGrid grid(4, 2);
  memcpy(grid[0], "abcd", 4);
  memcpy(grid[1], "efgh", 4);
  // A false first argument starts a write pass; the rows must survive it and even
  // releaseBuffers().
  grid.reset(false, 1);
  grid.advance();
  grid.releaseBuffers();
  grid.setServer(nullptr);
  EXPECT_EQ(memcmp(grid[0], "abcd", 4), 0);
  EXPECT_EQ(memcmp(grid[1], "efgh", 4), 0);
}

TEST(MemoryBackedGrid, WrappingLeavesTheCallersMemory) {
  std::vector<float> memory = {1, 2, 3, 4, 5, 6};
  {
    // The inner scope destroys the grid before the check, so the vector must outlive it intact.
    // Row size is in bytes: row 1 starts at element 3, turning 4 into 40.
    MemoryBackedGrid grid(memory.data(), 3 * sizeof(float), 2);
    static_cast<float*>(grid[1])[0] = 40;
  }
  EXPECT_EQ(memory, (std::vector<float>{1, 2, 3, 40, 5, 6}));
}

TEST(MemoryBackedGridDeath, RowsOutsideTheGridAreFatal) {
  struct Case {
    int rows;
    int row;
    // A regular expression matched against stderr, hence the escaped brackets. The upper bound
    // printed is the row count, itself already out of range.
    const char* message;
  } cases[] = {
      {0, 0, "Index out of bounds: 0 \\[0, 0\\]"},
      {3, -1, "Index out of bounds: -1 \\[0, 3\\]"},
      {3, 3, "Index out of bounds: 3 \\[0, 3\\]"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          MemoryBackedGrid grid(8, c.rows);
          grid[c.row];
        },
        testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
