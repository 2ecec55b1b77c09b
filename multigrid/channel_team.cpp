// The threads that share the row operations of a solve: the colour channels and the pipeline stages of every step.
#include "multigrid/channel_team.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fatal_error.h"

namespace {

// A batch of tasks is published as one 64-bit word: its generation, how many threads may take
// part and how many tasks it has. Each task has a claim word of its own: the caller opens the
// batch's tasks (2 x generation) before it publishes the batch, and a thread takes a task by
// moving its claim word to 2 x generation + 1 with a compare-and-swap. Every task of a batch is
// taken before the batch is done, so a thread that is late for a batch (the batch done and the
// next one published) finds no task open in its generation and takes none. The task function
// and context are read after the word and used only when a claim succeeds, which can happen
// only while the batch is unfinished.
struct BatchWord {
  static constexpr int kTaskBits = 15;
  static constexpr int kThreadBits = 9;
  static constexpr uint64_t kTaskMask = (uint64_t{1} << kTaskBits) - 1;
  static constexpr uint64_t kThreadMask = (uint64_t{1} << kThreadBits) - 1;
  static constexpr int kMaxTasks = static_cast<int>(kTaskMask);
  static constexpr uint64_t kGenerationMask = (uint64_t{1} << (64 - kTaskBits - kThreadBits)) - 1;
  static uint64_t After(uint64_t generation) { return (generation + 1) & kGenerationMask; }
  static_assert(kMaxSolverThreads <= static_cast<int>(kThreadMask), "thread count fits its field");

  static uint64_t Pack(uint64_t generation, int threads, int count) {
    return (generation << (kTaskBits + kThreadBits)) | (static_cast<uint64_t>(threads) << kTaskBits) |
           static_cast<uint64_t>(count);
  }
  static uint64_t Generation(uint64_t word) { return word >> (kTaskBits + kThreadBits); }
  static int Threads(uint64_t word) { return static_cast<int>((word >> kTaskBits) & kThreadMask); }
  static int Count(uint64_t word) { return static_cast<int>(word & kTaskMask); }
  // A task's claim word while it is open in a batch of `generation`, and once it is taken.
  static uint64_t Open(uint64_t generation) { return generation << 1; }
  static uint64_t Taken(uint64_t generation) { return (generation << 1) | 1; }
};

// Helpers wait for the next batch by polling for kPollTime after the last one, then sleep on
// `wake`; the caller takes tasks too, then polls the count of unfinished tasks for as long and
// sleeps on `done`. So no thread stays busy for long without work (between passes, while the main
// thread reads, writes or waits for the disk, during the coarse solve). Helpers beyond the thread
// count of the moment are parked, and no batch wakes them.
class SolverTeam {
 public:
  ~SolverTeam() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop.store(true);
      generation = BatchWord::After(generation);
      word.store(BatchWord::Pack(generation, 0, 0));
    }
    wake.notify_all();
    parked.notify_all();
    for (pthread_t helper : helpers) pthread_join(helper, nullptr);
  }

  void SetThreads(int count) {
    count = std::min(std::max(count, 1), kMaxSolverThreads);
    while (static_cast<int>(helpers.size()) < count - 1) {
      // A new helper starts from the current generation, whose batch is long done. Its stack is
      // kSolverThreadStackBytes, not the process's stack limit: with many processors the stacks
      // of the default would take much of an address-space limit. Its start record lives in the
      // team: a helper that freed heap memory would get an arena of its own from the C library,
      // 64 MB of address space, before it ever works.
      HelperStart* start = &starts[helpers.size()];
      *start = HelperStart{this, static_cast<int>(helpers.size()) + 1, BatchWord::Generation(word.load())};
      pthread_attr_t attributes;
      pthread_t thread;
      int failed = pthread_attr_init(&attributes);
      if (!failed) failed = pthread_attr_setstacksize(&attributes, kSolverThreadStackBytes);
      if (!failed) failed = pthread_create(&thread, &attributes, &SolverTeam::HelperMain, start);
      pthread_attr_destroy(&attributes);
      if (failed) {
        FatalError("Failed to create solver thread: %s\n", strerror(failed));
      }
      helpers.push_back(thread);
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      threads.store(count);
    }
    parked.notify_all();
  }

  int Threads() const { return threads.load(std::memory_order_relaxed); }

  void Run(TeamTask newTask, void* newContext, int count, int blockCount, const int* homes) {
    const int participants = std::min(threads.load(std::memory_order_relaxed), count);
    task.store(newTask, std::memory_order_release);
    context.store(newContext, std::memory_order_release);
    ShareOut(count, participants, std::min(std::max(blockCount, 0), count), homes);
    remaining.store(count, std::memory_order_relaxed);
    generation = BatchWord::After(generation);
    for (int t = 0; t < count; t++) claims[t].store(BatchWord::Open(generation), std::memory_order_relaxed);
    word.store(BatchWord::Pack(generation, participants, count));
    // A helper counts itself asleep before it tests the word, and this thread tests the count after
    // publishing: one of the two sees the other.
    if (sleepers.load() > 0) {
      std::lock_guard<std::mutex> guard(lock);
      wake.notify_all();
    }
    insideTask = true;
    Work(generation, 0);
    insideTask = false;
    if (PollUntil([this] { return remaining.load(std::memory_order_acquire) == 0; })) return;
    // The thread that finishes the last task reads `callerWaiting` after its count-down and this
    // thread reads the count after setting it, both in one total order, so one sees the other.
    std::unique_lock<std::mutex> guard(lock);
    callerWaiting.store(true);
    while (remaining.load() != 0) done.wait(guard);
    callerWaiting.store(false);
  }

  static thread_local bool insideTask;
  static thread_local int worker;

 private:
  // Lays out which thread owns which task: thread w of the P taking part owns the w-th run of
  // the first `blockTasks` tasks (task t < blockTasks belongs to thread t * P / blockTasks), and
  // of the others, task t belongs to the owner of block task homes[t - blockTasks] or, without
  // homes, to thread (t - blockTasks) % P. `sequence` lists each thread's tasks in order, its
  // block tasks first, from segment[w] on.
  void ShareOut(int count, int participants, int blockTasks, const int* homes) {
    auto owner = [&](int t) {
      if (t < blockTasks) return static_cast<int>(static_cast<long long>(t) * participants / blockTasks);
      if (homes && blockTasks > 0) {
        const int home = std::min(std::max(homes[t - blockTasks], 0), blockTasks - 1);
        return static_cast<int>(static_cast<long long>(home) * participants / blockTasks);
      }
      return (t - blockTasks) % participants;
    };
    int filled[kMaxSolverThreads + 1] = {};
    for (int t = 0; t < count; t++) filled[owner(t) + 1]++;
    for (int w = 0; w < participants; w++) filled[w + 1] += filled[w];
    for (int w = 0; w <= participants; w++) segment[w].store(filled[w], std::memory_order_relaxed);
    for (int t = 0; t < count; t++) sequence[filled[owner(t)]++].store(t, std::memory_order_relaxed);
  }

  // Takes and runs tasks of batch `batch` until none is left to take: first its own, in order,
  // then what is left of the others' from the back of their lists. A task number stands for the
  // same work at every step of a pass (a channel's sweep, its residual half, ...), so each thread
  // keeps meeting the rows it left in its own cache at the step before, and moves over to another
  // thread's rows only to even out the load. The run of neighbouring numbers keeps the stages of a
  // channel through which its rows stream in order (in, the sweeps, the residual, out) mostly on
  // one thread, so that a row moves between caches a few times on its way through them rather
  // than at every stage.
  void Work(uint64_t batch, int self) {
    const uint64_t current = word.load(std::memory_order_acquire);
    if (BatchWord::Generation(current) != batch || self >= BatchWord::Threads(current)) return;
    const int participants = BatchWord::Threads(current);
    const TeamTask function = task.load(std::memory_order_acquire);
    void* const argument = context.load(std::memory_order_acquire);
    // False once the batch is over: then no task of it is left to take.
    auto take = [&](int t) {
      uint64_t claim = claims[t].load(std::memory_order_relaxed);
      if (claim != BatchWord::Open(batch)) return claim == BatchWord::Taken(batch);
      if (!claims[t].compare_exchange_strong(claim, BatchWord::Taken(batch), std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
        return claim == BatchWord::Taken(batch);
      function(argument, t, self);
      if (remaining.fetch_sub(1) == 1 && callerWaiting.load()) {
        std::lock_guard<std::mutex> guard(lock);
        done.notify_one();
      }
      return true;
    };
    auto first = [&](int w) { return segment[w].load(std::memory_order_relaxed); };
    for (int i = first(self); i < first(self + 1); i++)
      if (!take(sequence[i].load(std::memory_order_relaxed))) return;
    for (int other = 1; other < participants; other++) {
      const int owner = (self + other) % participants;
      for (int i = first(owner + 1) - 1; i >= first(owner); i--)
        if (!take(sequence[i].load(std::memory_order_relaxed))) return;
    }
  }

  struct HelperStart {
    SolverTeam* team;
    int index;
    uint64_t seen;
  };
  static void* HelperMain(void* argument) {
    const HelperStart start = *static_cast<const HelperStart*>(argument);
    start.team->Serve(start.index, start.seen);
    return nullptr;
  }

  void Serve(int index, uint64_t seen) {
    insideTask = true;
    worker = index;
    for (;;) {
      seen = WaitForGeneration(seen, index);
      if (stop.load()) return;
      Work(seen, index);
    }
  }

  uint64_t WaitForGeneration(uint64_t seen, int index) {
    if (index >= threads.load()) {
      // Left out of the team for now: parked until SetThreads takes it back in, so that batches
      // neither wake it nor wait for it.
      std::unique_lock<std::mutex> guard(lock);
      while (index >= threads.load() && !stop.load()) parked.wait(guard);
    }
    if (PollUntil([this, seen] { return BatchWord::Generation(word.load(std::memory_order_acquire)) != seen; }))
      return BatchWord::Generation(word.load(std::memory_order_acquire));
    std::unique_lock<std::mutex> guard(lock);
    sleepers.fetch_add(1);
    uint64_t current;
    while ((current = BatchWord::Generation(word.load())) == seen) wake.wait(guard);
    sleepers.fetch_sub(1);
    return current;
  }

  // Polls `ready` for up to kPollTime and returns whether it came true: a few microseconds of
  // pauses, then a yield of the processor between tests, so that on a machine with more runnable
  // threads than processors a thread that holds a task gets the processor of one that waits.
  // The steps of a pass follow each other within microseconds; sleeping at once after each (a
  // futex wake-up per step) made an in-core solve a third slower, while 50 microseconds keep its speed.
  template <class Ready>
  static bool PollUntil(Ready ready) {
    for (int polls = 0; polls < kPausePolls; polls++) {
      if (ready()) return true;
      _mm_pause();
    }
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kPollTime) {
      if (ready()) return true;
      sched_yield();
    }
    return ready();
  }
  static constexpr int kPausePolls = 256;
  static constexpr std::chrono::microseconds kPollTime{50};

  std::atomic<uint64_t> word{0};
  uint64_t generation = 0;  // the caller's count of batches
  std::atomic<int> remaining{0};
  std::atomic<int> sleepers{0};
  std::atomic<bool> callerWaiting{false};
  std::atomic<int> threads{1};
  std::atomic<TeamTask> task{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<uint64_t> claims[BatchWord::kMaxTasks] = {};
  // Read by late threads while the next batch is laid out, so atomic, like the claims.
  std::atomic<int> sequence[BatchWord::kMaxTasks] = {};
  std::atomic<int> segment[kMaxSolverThreads + 1] = {};
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable done;
  std::condition_variable parked;
  std::atomic<bool> stop{false};
  std::vector<pthread_t> helpers;
  HelperStart starts[kMaxSolverThreads] = {};
};

thread_local bool SolverTeam::insideTask = false;
thread_local int SolverTeam::worker = 0;

SolverTeam team;

}  // namespace

void SetSolverThreads(int threads) { team.SetThreads(threads); }

int SolverThreads() { return team.Threads(); }

int DefaultSolverThreads() {
  int processors = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::min(std::max(processors, 1), kMaxSolverThreads);
}

void RunTeamTasks(TeamTask task, void* context, int count, bool parallel, int blockCount, const int* homes) {
  if (!parallel || SolverTeam::insideTask || team.Threads() == 1 || count <= 1) {
    for (int t = 0; t < count; t++) task(context, t, SolverTeam::worker);
    return;
  }
  for (int first = 0; first < count; first += BatchWord::kMaxTasks) {
    const int batch = std::min(count - first, BatchWord::kMaxTasks);
    if (first == 0) {
      team.Run(task, context, batch, blockCount, homes);
      continue;
    }
    // Later batches of an oversized call: the task numbers are shifted through a small adapter.
    struct Shifted {
      TeamTask task;
      void* context;
      int first;
    } shifted{task, context, first};
    team.Run([](void* c, int t, int worker) {
      const Shifted& s = *static_cast<const Shifted*>(c);
      s.task(s.context, s.first + t, worker);
    }, &shifted, batch, 0, nullptr);
  }
}
