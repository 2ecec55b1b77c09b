// The threads that share the row operations of a solve: the colour channels and the pipeline stages of every step.
#pragma once

#include <cstddef>
#include <type_traits>

// The most threads a team holds, the caller included.
constexpr int kMaxSolverThreads = 256;

// How many threads (the caller included) share the tasks; values outside 1 .. kMaxSolverThreads
// are clamped. Only between row operations, never from inside one.
void SetSolverThreads(int threads);
int SolverThreads();
// The stack of each solver thread but the caller: the row operations need little.
constexpr size_t kSolverThreadStackBytes = size_t{1} << 20;
// The address space the stacks of the solver threads but the caller take.
inline long long SolverHelperStackBytes() {
  return static_cast<long long>(SolverThreads() - 1) * static_cast<long long>(kSolverThreadStackBytes);
}

// The number of processors the process may use (its affinity mask, as taskset or a container's
// cpuset leave it), not all the machine has.
int DefaultSolverThreads();

// Rows narrower than this are done on the calling thread: handing them over costs more than they take.
constexpr int kMinParallelColumns = 128;

using TeamTask = void (*)(void* context, int task, int worker);
// Calls task(context, t, worker) once for each t in [0, count) and returns when all are done.
// With `parallel` the tasks may run at the same time, so they must not touch each other's data:
// of the P threads taking part, worker w owns the w-th of P runs of the first `blockCount` tasks
// (as even as they go) and of the rest tasks blockCount + w, blockCount + w + P, ...; it runs its
// own in order, then takes over the tasks others have not begun, from the back of their lists.
// With `homes`, each task t from blockCount on belongs instead to the owner of block task
// homes[t - blockCount] (a task that works on the same data), after that owner's block tasks.
// So task t of calls that number their tasks alike (the steps of a pass) mostly runs on the same
// thread, by its cache, and neighbouring block tasks on the same one. `worker` (0 for the
// caller, below SolverThreads()) names the thread that runs the call, for per-thread scratch.
// A call from inside a task runs all its tasks on its own thread, with that task's worker.
void RunTeamTasks(TeamTask task, void* context, int count, bool parallel, int blockCount = 0,
                  const int* homes = nullptr);

// body(t, worker) for t in [0, count), as RunTeamTasks shares them out.
template <class Body>
void ForEachTask(int count, bool parallel, Body&& body, int blockCount = 0, const int* homes = nullptr) {
  using Callable = std::remove_reference_t<Body>;
  auto call = [](void* context, int task, int worker) { (*static_cast<Callable*>(context))(task, worker); };
  RunTeamTasks(call, const_cast<void*>(static_cast<const void*>(&body)), count, parallel, blockCount, homes);
}

// body(c) for the three channels of a row of `columns` samples. Channels are independent, so the
// result is the same for every thread count as long as body(c) touches only channel c's data.
template <class Body>
void ForEachChannel(int columns, Body&& body) {
  ForEachTask(3, columns >= kMinParallelColumns, [&body](int channel, int) { body(channel); });
}
