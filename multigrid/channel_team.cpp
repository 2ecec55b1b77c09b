// The threads that share the three colour channels of every row operation of a solve.
#include "multigrid/channel_team.h"

#include <immintrin.h>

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
// A helper keeps polling this long after a task before it sleeps: tasks of one pass follow each
// other within microseconds, and a wake-up from sleep costs tens of them.
constexpr std::chrono::microseconds kSpinTime(1000);

// Helpers wait for a new generation, run their channels of the task published with it and count
// down `remaining`. The caller runs its own channels meanwhile and then waits for the count. A
// generation carries the thread count of its task in its low two bits, so that a helper left out
// of a task never looks at the task, which the caller may already be replacing.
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
    generation.store((generation.load(std::memory_order_relaxed) + 4) / 4 * 4 + static_cast<uint64_t>(count));
    if (sleepers.load() > 0) {
      std::lock_guard<std::mutex> guard(lock);
      wake.notify_all();
    }
    insideTask = true;
    for (int channel = 0; channel < kChannels; channel += count) newTask(newContext, channel);
    insideTask = false;
    for (int spins = 0; remaining.load(std::memory_order_acquire) != 0; spins++) {
      if (spins < 4096) {
        _mm_pause();
      } else {
        std::this_thread::yield();
      }
    }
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
      remaining.fetch_sub(1, std::memory_order_release);
    }
  }

  uint64_t WaitForGeneration(uint64_t seen) {
    auto start = std::chrono::steady_clock::now();
    for (int polls = 0;; polls++) {
      uint64_t current = generation.load(std::memory_order_acquire);
      if (current != seen) return current;
      _mm_pause();
      if (polls % 64 == 63 && std::chrono::steady_clock::now() - start > kSpinTime) break;
    }
    // Sleep. The caller reads `sleepers` after publishing a generation, and this thread reads the
    // generation after counting itself in, both in one total order, so one of them sees the other.
    std::unique_lock<std::mutex> guard(lock);
    sleepers.fetch_add(1);
    uint64_t current;
    while ((current = generation.load()) == seen) wake.wait(guard);
    sleepers.fetch_sub(1);
    return current;
  }

  std::atomic<uint64_t> generation{0};
  std::atomic<int> remaining{0};
  std::atomic<int> sleepers{0};
  std::atomic<int> threads{1};
  // Written by the caller before it publishes a generation, read by the helpers after they see it.
  ChannelTask task = nullptr;
  void* context = nullptr;
  std::mutex lock;
  std::condition_variable wake;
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
  unsigned processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::min<unsigned>(std::max(processors, 1u), kChannels));
}

void RunChannelTask(ChannelTask task, void* context, bool parallel) {
  if (!parallel || ChannelTeam::insideTask || team.Threads() == 1) {
    for (int channel = 0; channel < kChannels; channel++) task(context, channel);
    return;
  }
  team.Run(task, context);
}
