// The threads that share the three colour channels of every row operation of a solve.
#include "multigrid/channel_team.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/fatal_error.h"

namespace {

constexpr int kChannels = 3;
constexpr int kMaxHelpers = kChannels - 1;
// A helper that has finished a task polls for the next one for kHelperPollTime, then sleeps on
// `wake` until a new generation is published; it runs its channels of the task published with it
// and counts down `remaining`, and the last one wakes the caller if it sleeps. The caller runs its
// own channels meanwhile, then polls the count a little (the channels of a row take about as long
// each) and sleeps on `done` when the helpers are still busy. So no thread stays busy for longer
// than a few tens of microseconds without work (between passes, while the main thread reads,
// writes or waits for the disk, during the coarse solve). A generation carries the thread count of its task in its low two bits,
// so that a helper left out of a task never looks at the task, which the caller may already be
// replacing.
class ChannelTeam {
 public:
  ~ChannelTeam() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop.store(true);
      generation.store(generation.load() + 4);
    }
    wake.notify_all();
    for (int h = 0; h < helperCount; h++) helpers[h].join();
  }

  void SetThreads(int count) {
    count = std::min(std::max(count, 1), kChannels);
    for (; helperCount < count - 1; helperCount++) {
      try {
        // A new helper starts from the current generation, whose task is long done.
        helpers[helperCount] = std::thread(&ChannelTeam::Serve, this, helperCount + 1, generation.load());
      } catch (const std::system_error&) {
        FatalError("Failed to create solver thread\n");
      }
    }
    threads.store(count, std::memory_order_relaxed);
  }

  int Threads() const { return threads.load(std::memory_order_relaxed); }

  void Run(ChannelTask newTask, void* newContext) {
    const int count = threads.load(std::memory_order_relaxed);
    task = newTask;
    context = newContext;
    remaining.store(count - 1, std::memory_order_relaxed);
    {
      // Published under the lock, so that a helper between its test and its sleep cannot miss it.
      std::lock_guard<std::mutex> guard(lock);
      generation.store((generation.load(std::memory_order_relaxed) + 4) / 4 * 4 + static_cast<uint64_t>(count));
    }
    wake.notify_all();
    insideTask = true;
    for (int channel = 0; channel < kChannels; channel += count) newTask(newContext, channel);
    insideTask = false;
    for (int polls = 0; polls < kCallerPolls; polls++) {
      if (remaining.load(std::memory_order_acquire) == 0) return;
      _mm_pause();
    }
    // Sleep. The last helper reads `callerWaiting` after its count-down and this thread reads the
    // count after setting it, both in one total order, so one of them sees the other.
    std::unique_lock<std::mutex> guard(lock);
    callerWaiting.store(true);
    while (remaining.load() != 0) done.wait(guard);
    callerWaiting.store(false);
  }

  static thread_local bool insideTask;

 private:
  // Helper `index` (1 or 2) runs the channels index, index + threads, ... of every task.
  void Serve(int index, uint64_t seen) {
    insideTask = true;
    for (;;) {
      seen = WaitForGeneration(seen);
      if (stop.load()) return;
      const int count = static_cast<int>(seen % 4);
      if (index >= count) continue;
      for (int channel = index; channel < kChannels; channel += count) task(context, channel);
      if (remaining.fetch_sub(1) == 1 && callerWaiting.load()) {
        std::lock_guard<std::mutex> guard(lock);
        done.notify_one();
      }
    }
  }

  uint64_t WaitForGeneration(uint64_t seen) {
    auto start = std::chrono::steady_clock::now();
    for (int polls = 0;; polls++) {
      uint64_t current = generation.load(std::memory_order_acquire);
      if (current != seen) return current;
      _mm_pause();
      if (polls % 64 == 63 && std::chrono::steady_clock::now() - start > kHelperPollTime) break;
    }
    std::unique_lock<std::mutex> guard(lock);
    uint64_t current;
    while ((current = generation.load()) == seen) wake.wait(guard);
    return current;
  }

  // How long the caller polls for its helpers before it sleeps: a few microseconds, about what a
  // wake-up costs.
  static constexpr int kCallerPolls = 2048;
  // How long a helper polls for the next task before it sleeps. The row operations of a pass
  // follow each other within microseconds; sleeping at once after each (a futex wake-up per
  // operation) made an in-core solve a third slower, while 50 microseconds keep its speed.
  static constexpr std::chrono::microseconds kHelperPollTime{50};

  std::atomic<uint64_t> generation{0};
  std::atomic<int> remaining{0};
  std::atomic<bool> callerWaiting{false};
  std::atomic<int> threads{1};
  // Written by the caller before it publishes a generation, read by the helpers after they see it.
  ChannelTask task = nullptr;
  void* context = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable done;
  std::atomic<bool> stop{false};
  std::thread helpers[kMaxHelpers];
  int helperCount = 0;
};

thread_local bool ChannelTeam::insideTask = false;

ChannelTeam team;

}  // namespace

void SetSolverThreads(int threads) { team.SetThreads(threads); }

int SolverThreads() { return team.Threads(); }

int DefaultSolverThreads() {
  // The processors this process may run on (its affinity mask, as taskset or a container's cpuset
  // leave it), not all the machine has.
  int processors = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::min(std::max(processors, 1), kChannels);
}

void RunChannelTask(ChannelTask task, void* context, bool parallel) {
  if (!parallel || ChannelTeam::insideTask || team.Threads() == 1) {
    for (int channel = 0; channel < kChannels; channel++) task(context, channel);
    return;
  }
  team.Run(task, context);
}
