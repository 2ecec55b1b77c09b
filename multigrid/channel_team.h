// The threads that share the three colour channels of every row operation of a solve.
#pragma once

#include <type_traits>

// How many threads (1 to 3, the caller included) share the channels; values outside are clamped.
// Only between row operations, never from inside one.
void SetSolverThreads(int threads);
int SolverThreads();
// The number of processors the process may use (its affinity mask), at most 3: the channels are
// the only work that is shared.
int DefaultSolverThreads();

// Rows narrower than this are done on the calling thread: handing them over costs more than they take.
constexpr int kMinParallelColumns = 128;

using ChannelTask = void (*)(void* context, int channel);
// Calls task(context, c) once for each channel c = 0, 1, 2 and returns when all three are done.
// With `parallel` the calls are shared out over the solver threads, channel c to thread
// c mod threads, and may run at the same time; a call from inside a task runs on its own thread.
void RunChannelTask(ChannelTask task, void* context, bool parallel);

// body(c) for the three channels of a row of `columns` samples. Channels are independent, so the
// result is the same for every thread count as long as body(c) touches only channel c's data.
template <class Body>
void ForEachChannel(int columns, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  auto call = [](void* context, int channel) { (*static_cast<Callable*>(context))(channel); };
  RunChannelTask(call, const_cast<void*>(static_cast<const void*>(&body)), columns >= kMinParallelColumns);
}
