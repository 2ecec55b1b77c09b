// The runs a level's columns are cut into for the solver threads: whole blocks, every column once, as even as blocks allow.
#include "multigrid/column_runs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "multigrid/carried_rounding.h"

namespace {

TEST(ColumnRuns, EveryColumnOnceInWholeBlocksAsEvenAsBlocksAllow) {
  const int B = kRoundingBlockColumns;
  const int widths[] = {64, B, 2 * B, 4096, 4096 + 4, 4096 + 8, 3 * B + 100, 8192};
  for (int width : widths)
    for (int runs : {1, 2, 3, 4, 7, 8, 15, 40}) {
      SCOPED_TRACE(testing::Message() << width << " columns in " << runs << " runs");
      std::vector<ColumnRun> cut = CutColumnRuns(width, runs);
      ASSERT_EQ(static_cast<int>(cut.size()), runs);
      // The parts, run after run, are the channels' columns in order, each once.
      int channel = 0, next = 0, largest = 0;
      double lastStart = -1;
      for (const ColumnRun& run : cut) {
        int columns = 0;
        if (run.parts > 0) {
          EXPECT_GT(run.start, lastStart);
          EXPECT_DOUBLE_EQ(run.start, (run.part[0].channel * static_cast<double>(width) + run.part[0].from) / (3.0 * width));
          lastStart = run.start;
        }
        for (int p = 0; p < run.parts; p++) {
          const ColumnPart& part = run.part[p];
          if (next == width) channel++, next = 0;
          EXPECT_EQ(part.channel, channel);
          EXPECT_EQ(part.from, next);
          EXPECT_GT(part.to, part.from);
          EXPECT_TRUE(part.from % B == 0) << part.from;
          EXPECT_TRUE(part.to == width || (part.to % B == 0 && part.to <= width - 8)) << part.to;
          next = part.to;
          columns += part.to - part.from;
        }
        largest = std::max(largest, columns);
      }
      EXPECT_EQ(channel, 2);
      EXPECT_EQ(next, width);
      // No run holds more than its share and a block and a half (a merged last block).
      EXPECT_LE(largest, 3 * width / runs + 3 * B / 2 + 8);
      // Every run of a level with blocks to spare gets some.
      if (3 * ((width + B - 1) / B) >= 2 * runs) {
        for (const ColumnRun& run : cut) EXPECT_GT(run.parts, 0);
      }
    }
}

TEST(ColumnRuns, APositionBelongsToTheRunThatHoldsIt) {
  std::vector<ColumnRun> cut = CutColumnRuns(4096, 8);
  for (size_t r = 0; r < cut.size(); r++) {
    EXPECT_EQ(RunAt(cut, cut[r].start), static_cast<int>(r));
    if (r + 1 < cut.size()) {
      EXPECT_EQ(RunAt(cut, (cut[r].start + cut[r + 1].start) / 2), static_cast<int>(r));
    }
  }
  EXPECT_EQ(RunAt(cut, 0.999), 7);
  std::vector<ColumnRun> whole = WholeChannelRuns(100);
  ASSERT_EQ(whole.size(), 3u);
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(whole[c].parts, 1);
    EXPECT_EQ(whole[c].part[0].channel, c);
    EXPECT_EQ(whole[c].part[0].to, 100);
    EXPECT_EQ(RunAt(cut, whole[c].start), RunAt(cut, c / 3.0));
  }
}

// Each thread runs its run of the finest level and the coarser levels' runs placed with it; a
// step lasts as long as its busiest thread. Every level of a chain cut into one run a thread, each
// thread must get one run of each, over the same part of the image as its finest run.
TEST(ColumnRuns, EveryThreadTakesOneRunOfEachCoarserLevel) {
  const int B = kRoundingBlockColumns;
  for (int width : {4096, 8192, 8320, 16384})
    for (int threads = 2; threads <= 16; threads++) {
      SCOPED_TRACE(testing::Message() << width << " columns on " << threads << " threads");
      const std::vector<ColumnRun> lead = CutColumnRuns(width, threads);
      for (int coarse = width / 2; coarse >= 2 * B; coarse /= 2) {
        SCOPED_TRACE(testing::Message() << "the level of " << coarse << " columns");
        const std::vector<ColumnRun> level = CutColumnRuns(coarse, threads);
        std::vector<int> taken(static_cast<size_t>(threads), 0);
        for (int r = 0; r < threads; r++) {
          const int home = RunHome(lead, level, r);
          ASSERT_GE(home, 0);
          ASSERT_LT(home, threads);
          taken[static_cast<size_t>(home)]++;
          // Within a coarse block of the finest run's beginning: the same part of the image.
          EXPECT_NEAR(level[static_cast<size_t>(r)].start, lead[static_cast<size_t>(home)].start, B / (3.0 * coarse));
        }
        for (int count : taken) EXPECT_EQ(count, 1);
      }
      // Whole channels go with the run that holds their first column.
      const std::vector<ColumnRun> whole = WholeChannelRuns(width / 16);
      for (int c = 0; c < 3; c++) EXPECT_EQ(RunHome(lead, whole, c), RunAt(lead, c / 3.0));
    }
}

}  // namespace
