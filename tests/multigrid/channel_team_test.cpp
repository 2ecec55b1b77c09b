// The solver threads run every channel of a row operation exactly once, on the thread its number picks.
#include "multigrid/channel_team.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct ChannelRecord {
  std::atomic<int> calls[3] = {};
  std::thread::id thread[3];
};

class ChannelTeamTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSolverThreads(1); }
};

TEST_F(ChannelTeamTest, ThreadCountsAreClampedToOneToThree) {
  const int asked[][2] = {{1, 1}, {2, 2}, {3, 3}, {0, 1}, {-4, 1}, {7, 3}};
  for (const auto& c : asked) {
    SetSolverThreads(c[0]);
    EXPECT_EQ(SolverThreads(), c[1]) << "asked for " << c[0];
  }
  EXPECT_GE(DefaultSolverThreads(), 1);
  EXPECT_LE(DefaultSolverThreads(), 3);
}

// The default follows the processors the process may use, not those the machine has.
TEST_F(ChannelTeamTest, DefaultCountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  for (size_t count = 1; count <= std::min<size_t>(allowed.size(), 4); count++) {
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (size_t i = 0; i < count; i++) CPU_SET(allowed[i], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
    EXPECT_EQ(DefaultSolverThreads(), std::min<int>(static_cast<int>(count), 3)) << count << " processors allowed";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

// Channel c runs on thread c mod threads, the caller being thread 0; narrow rows stay on the caller.
TEST_F(ChannelTeamTest, EachChannelOnceOnItsThread) {
  struct Case {
    int threads;
    int columns;
    int distinctThreads;
  };
  const Case cases[] = {
      {1, 4096, 1}, {2, 4096, 2}, {3, 4096, 3}, {3, kMinParallelColumns, 3}, {3, kMinParallelColumns - 4, 1},
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.columns << " columns");
    SetSolverThreads(c.threads);
    // Enough rounds that helpers are met polling, and, after the pauses, asleep.
    for (int round = 0; round < 200; round++) {
      if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ChannelRecord record;
      ForEachChannel(c.columns, [&](int channel) {
        record.calls[channel]++;
        record.thread[channel] = std::this_thread::get_id();
      });
      for (int channel = 0; channel < 3; channel++) ASSERT_EQ(record.calls[channel].load(), 1) << "channel " << channel;
      EXPECT_EQ(record.thread[0], caller);
      int distinct = 1 + (record.thread[1] != record.thread[0]) +
                     (record.thread[2] != record.thread[0] && record.thread[2] != record.thread[1]);
      ASSERT_EQ(distinct, c.distinctThreads);
      if (c.distinctThreads == 2) {
        ASSERT_EQ(record.thread[2], record.thread[0]) << "channel 2 goes with channel 0";
      }
    }
  }
}

// A row operation started from inside a channel's task runs its three channels on that task's thread.
TEST_F(ChannelTeamTest, NestedOperationsStayOnTheirThread) {
  SetSolverThreads(3);
  ChannelRecord inner[3];
  std::thread::id outerThread[3];
  ForEachChannel(4096, [&](int outer) {
    outerThread[outer] = std::this_thread::get_id();
    ForEachChannel(4096, [&](int channel) {
      inner[outer].calls[channel]++;
      inner[outer].thread[channel] = std::this_thread::get_id();
    });
  });
  for (int outer = 0; outer < 3; outer++)
    for (int channel = 0; channel < 3; channel++) {
      EXPECT_EQ(inner[outer].calls[channel].load(), 1);
      EXPECT_EQ(inner[outer].thread[channel], outerThread[outer]);
    }
}

// The work of every channel is visible to the caller once the operation returns.
TEST_F(ChannelTeamTest, ChannelResultsAreSeenByTheCaller) {
  SetSolverThreads(3);
  std::vector<double> rows[3];
  for (auto& row : rows) row.assign(1024, 0.0);
  for (int round = 1; round <= 500; round++) {
    ForEachChannel(1024, [&](int channel) {
      for (double& value : rows[channel]) value += channel + 1;
    });
    for (int channel = 0; channel < 3; channel++) {
      ASSERT_EQ(rows[channel].front(), static_cast<double>(round) * (channel + 1));
      ASSERT_EQ(rows[channel].back(), static_cast<double>(round) * (channel + 1));
    }
  }
}

}  // namespace
