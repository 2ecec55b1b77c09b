// The elapsed-time clock and the memory query.
#include "support/timing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(GetTime, IsMonotonicAndMeasuresSleeps) {
  double first = GetTime();
  double second = GetTime();
  EXPECT_GE(second, first);
  timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  double elapsed = GetTime() - second;
  EXPECT_GE(elapsed, 0.019);
  EXPECT_LT(elapsed, 5.0);
}

TEST(GetMemoryUsage, PeakFollowsTouchedMemory) {
  uint64_t current = 0, peak = 0;
  GetMemoryUsage(current, peak);
  ASSERT_GT(current, 0u);
  EXPECT_GE(peak, current);
  const size_t bytes = 64u << 20;
  std::vector<char> block(bytes);
  memset(block.data(), 1, bytes);
  // The block is never read: without this barrier clang leaves out the allocation and the memset.
  asm volatile("" : : "r"(block.data()) : "memory");
  uint64_t currentAfter = 0, peakAfter = 0;
  GetMemoryUsage(currentAfter, peakAfter);
  EXPECT_GE(peakAfter, peak);
  EXPECT_GE(peakAfter, bytes);
  EXPECT_GE(currentAfter + (1u << 20), current + bytes);
}

}  // namespace
