// The solver threads run every task of a row operation exactly once, at the same time where they may.
#include "multigrid/channel_team.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Counts the calling task as started and waits until `all` tasks have; false after 30 seconds
// without them, when the tasks cannot all be running at once.
bool StartAndWaitForAll(std::atomic<int>& started, int all) {
  started++;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started.load() < all)
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

class ChannelTeamTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSolverThreads(1); }
};

TEST_F(ChannelTeamTest, ThreadCountsAreClamped) {
  const int asked[][2] = {{1, 1}, {2, 2}, {3, 3}, {9, 9}, {0, 1}, {-4, 1}, {kMaxSolverThreads + 1, kMaxSolverThreads}};
  for (const auto& c : asked) {
    SetSolverThreads(c[0]);
    EXPECT_EQ(SolverThreads(), c[1]) << "asked for " << c[0];
  }
  EXPECT_GE(DefaultSolverThreads(), 1);
}

// The default follows the processors the process may use, not those the machine has, however many.
TEST_F(ChannelTeamTest, DefaultCountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  EXPECT_EQ(DefaultSolverThreads(), std::min<int>(static_cast<int>(allowed.size()), kMaxSolverThreads));
  for (size_t count = 1; count <= std::min<size_t>(allowed.size(), 5); count++) {
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (size_t i = 0; i < count; i++) CPU_SET(allowed[i], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
    EXPECT_EQ(DefaultSolverThreads(), static_cast<int>(count)) << count << " processors allowed";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

// Every task runs once, on a worker below the thread count; narrow rows, single tasks and a team
// of one stay on the caller as worker 0. Helpers are met polling and, after the pauses, asleep,
// and a team made smaller leaves its other helpers out.
TEST_F(ChannelTeamTest, EachTaskOnceOnAWorkerOfTheTeam) {
  struct Case {
    int threads;
    int tasks;
    bool parallel;
    bool callerOnly;
  };
  const Case cases[] = {
      {1, 21, true, true},  {2, 21, true, false}, {5, 3, true, false},   {8, 40, true, false},
      {3, 1, true, true},   {6, 21, false, true}, {2, 100, true, false}, {4, 0, true, true},
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.tasks << " tasks");
    SetSolverThreads(c.threads);
    for (int round = 0; round < 100; round++) {
      if (round % 25 == 24) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::vector<std::atomic<int>> calls(c.tasks);
      std::vector<int> workers(c.tasks, -1);
      std::vector<std::thread::id> threads(c.tasks);
      ForEachTask(c.tasks, c.parallel, [&](int task, int worker) {
        calls[task]++;
        workers[task] = worker;
        threads[task] = std::this_thread::get_id();
      });
      for (int t = 0; t < c.tasks; t++) {
        ASSERT_EQ(calls[t].load(), 1) << "task " << t;
        ASSERT_GE(workers[t], 0);
        ASSERT_LT(workers[t], c.threads);
        ASSERT_EQ(workers[t] == 0, threads[t] == caller) << "worker 0 is the caller";
        if (c.callerOnly) {
          ASSERT_EQ(threads[t], caller);
        }
      }
    }
  }
}

// The first tasks of a call, as many as threads, each waiting until all of them have started:
// they finish only if every thread of the team runs one at the same time, each under its own
// worker number. As no thread can be through its own tasks before they all have started, none
// takes over another's: task w runs on worker w, which owns it (the tasks after them may go anywhere).
TEST_F(ChannelTeamTest, TasksRunAtTheSameTimeOnDistinctWorkers) {
  for (int threads : {2, 4, 7}) {
    for (int extra : {0, 9}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << extra << " tasks beyond them");
      SetSolverThreads(threads);
      std::atomic<int> started{0};
      std::vector<int> workers(threads + extra, -1);
      std::atomic<bool> timedOut{false};
      ForEachTask(threads + extra, true, [&](int task, int worker) {
        workers[task] = worker;
        if (task >= threads) return;
        if (!StartAndWaitForAll(started, threads)) timedOut = true;
      });
      ASSERT_FALSE(timedOut.load()) << "the tasks did not all run at once";
      for (int task = 0; task < threads + extra; task++) {
        ASSERT_GE(workers[task], 0) << "task " << task;
        if (task < threads) {
          EXPECT_EQ(workers[task], task) << "task " << task << " left its owner";
        }
      }
      workers.resize(threads);
      std::sort(workers.begin(), workers.end());
      for (int w = 0; w < threads; w++) EXPECT_EQ(workers[w], w);
    }
  }
}

// The first tasks of each of the P runs of a block of `block` tasks (as even as they go).
std::vector<int> RunFirsts(int threads, int block) {
  std::vector<int> firsts;
  for (int w = 0; w < threads; w++) firsts.push_back((w * block + threads - 1) / threads);
  return firsts;
}

// Runs `count` tasks with a block and homes, each of the tasks in `waiting` held until all of
// them have started; returns each task's worker after checking that every task ran once.
std::vector<int> RunHoldingTasks(int count, int block, const int* homes, const std::vector<int>& waiting) {
  std::atomic<int> started{0};
  std::atomic<bool> timedOut{false};
  std::vector<int> workers(count, -1), runs(count, 0);
  const int held = static_cast<int>(waiting.size());
  ForEachTask(
      count, true,
      [&](int task, int worker) {
        workers[task] = worker;
        runs[task]++;
        if (std::find(waiting.begin(), waiting.end(), task) == waiting.end()) return;
        if (!StartAndWaitForAll(started, held)) timedOut = true;
      },
      block, homes);
  EXPECT_FALSE(timedOut.load()) << "the held tasks did not all run at once";
  for (int task = 0; task < count; task++) EXPECT_EQ(runs[task], 1) << "task " << task;
  return workers;
}

// With a block, worker w owns the w-th of the runs into which the first block tasks are cut (as
// even as they go) and the rest one by one as before. The first task of each run waits until the
// first tasks of all runs have started, so each runs on its owner; every task runs once.
TEST_F(ChannelTeamTest, BlockTasksGoInRunsOfNeighbours) {
  for (int threads : {2, 3, 7}) {
    for (int block : {threads, 3 * threads + 1}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, a block of " << block);
      SetSolverThreads(threads);
      const std::vector<int> firsts = RunFirsts(threads, block);
      const std::vector<int> workers = RunHoldingTasks(block + 5, block, nullptr, firsts);
      for (int w = 0; w < threads; w++) EXPECT_EQ(workers[firsts[w]], w) << "the run of worker " << w;
    }
  }
}

// With homes, a task after the block belongs to the owner of its home block task and runs after
// that owner's block tasks. One such task per worker, homed in reverse order, waits until all of
// them have started: a thread reaches another's tasks only once its own are done, so each runs
// on the owner of its home. The tasks after them, homed anywhere, each run once.
TEST_F(ChannelTeamTest, TasksAfterTheBlockGoWithTheirHomes) {
  for (int threads : {2, 3, 7}) {
    for (int block : {threads, 3 * threads + 1}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, a block of " << block);
      SetSolverThreads(threads);
      const std::vector<int> firsts = RunFirsts(threads, block);
      std::vector<int> homes, held;
      for (int e = 0; e < threads; e++) {
        homes.push_back(firsts[threads - 1 - e]);
        held.push_back(block + e);
      }
      for (int e = 0; e < 4; e++) homes.push_back((e * 5) % block);
      const int count = block + static_cast<int>(homes.size());
      const std::vector<int> workers = RunHoldingTasks(count, block, homes.data(), held);
      for (int e = 0; e < threads; e++)
        EXPECT_EQ(workers[block + e], threads - 1 - e) << "the task homed at block task " << homes[e];
    }
  }
}

// A row operation started from inside a task runs all its tasks on that task's thread and worker.
TEST_F(ChannelTeamTest, NestedOperationsStayOnTheirThread) {
  SetSolverThreads(3);
  struct Inner {
    std::atomic<int> calls[3] = {};
    std::thread::id thread[3];
    int worker[3] = {-1, -1, -1};
  } inner[6];
  std::thread::id outerThread[6];
  int outerWorker[6];
  ForEachTask(6, true, [&](int outer, int worker) {
    outerThread[outer] = std::this_thread::get_id();
    outerWorker[outer] = worker;
    ForEachTask(3, true, [&](int task, int innerWorker) {
      inner[outer].calls[task]++;
      inner[outer].thread[task] = std::this_thread::get_id();
      inner[outer].worker[task] = innerWorker;
    });
  });
  for (int outer = 0; outer < 6; outer++)
    for (int task = 0; task < 3; task++) {
      EXPECT_EQ(inner[outer].calls[task].load(), 1);
      EXPECT_EQ(inner[outer].thread[task], outerThread[outer]);
      EXPECT_EQ(inner[outer].worker[task], outerWorker[outer]);
    }
}

// The work of every task is visible to the caller once the operation returns.
TEST_F(ChannelTeamTest, TaskResultsAreSeenByTheCaller) {
  SetSolverThreads(4);
  std::vector<double> rows[12];
  for (auto& row : rows) row.assign(1024, 0.0);
  for (int round = 1; round <= 300; round++) {
    ForEachTask(12, true, [&](int task, int) {
      for (double& value : rows[task]) value += task + 1;
    });
    for (int task = 0; task < 12; task++) {
      ASSERT_EQ(rows[task].front(), static_cast<double>(round) * (task + 1));
      ASSERT_EQ(rows[task].back(), static_cast<double>(round) * (task + 1));
    }
  }
  // The channel form: three tasks of a wide row, shared as well.
  double sums[3] = {};
  ForEachChannel(4096, [&](int channel) { sums[channel] = channel + 0.5; });
  for (int channel = 0; channel < 3; channel++) EXPECT_EQ(sums[channel], channel + 0.5);
}

}  // namespace
