// Pieces of an output encoded on threads of their own and handed back in the order they were given.
#include "image/ordered_encoder.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

#include "support/fatal_error.h"

// Runs pieces of work on a few threads and passes the results to a store callback in the order of
// submission. Submit puts each piece on two lists: workers take from the queue, while pending
// keeps the order. Serve marks a piece done, and StoreReady, on the thread that called Submit or
// Finish, stores from the front of pending. One mutex guards both lists and the done flags. Call
// Finish before destruction, since the destructor joins the workers without storing anything.
int EncoderThreads() {
  int processors = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors, 1, 4);
}

// Counts one stack and two pieces per thread, matching the limit of 2 * threads in the
// constructor. A piece is three rows, with a row taken as at least 256 KiB.
long long EncoderBytes(long long rowBytes) {
  const long long piece = 3 * std::max(rowBytes, 256LL << 10);
  return static_cast<long long>(EncoderThreads()) * (static_cast<long long>(kEncoderThreadStackBytes) + 2 * piece);
}

OrderedEncoder::OrderedEncoder(int threads, StoreFunction store)
    : store(std::move(store)), limit(static_cast<size_t>(2 * std::max(threads, 1))) {
  // Small stacks, as the solver's threads have: the process's stack limit could take much of an
  // address-space limit.
  for (int t = 0; t < std::max(threads, 1); t++) {
    pthread_attr_t attributes;
    pthread_t thread;
    int failed = pthread_attr_init(&attributes);
    if (!failed) failed = pthread_attr_setstacksize(&attributes, kEncoderThreadStackBytes);
    if (!failed) failed = pthread_create(&thread, &attributes, &OrderedEncoder::ThreadMain, this);
    pthread_attr_destroy(&attributes);
    if (failed) FatalError("Failed to create encoder thread: %s\n", strerror(failed));
    workers.push_back(thread);
  }
}

void* OrderedEncoder::ThreadMain(void* encoder) {
  static_cast<OrderedEncoder*>(encoder)->Serve();
  return nullptr;
}

OrderedEncoder::~OrderedEncoder() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  work.notify_all();
  for (pthread_t worker : workers) pthread_join(worker, nullptr);
}

void OrderedEncoder::Submit(Work pieceWork) {
  auto piece = std::make_shared<Piece>();
  piece->index = nextIndex++;
  piece->work = std::move(pieceWork);
  std::unique_lock<std::mutex> guard(lock);
  queue.push_back(piece);
  pending.push_back(piece);
  work.notify_one();
  // Blocks while the backlog is full: with 4 threads the limit is 8, so at most 7 pieces remain
  // pending on return.
  StoreReady(guard, limit);
}

void OrderedEncoder::Finish() {
  std::unique_lock<std::mutex> guard(lock);
  // A limit of 1 returns only once pending is empty.
  StoreReady(guard, 1);
}

void OrderedEncoder::StoreReady(std::unique_lock<std::mutex>& guard, size_t inFlight) {
  for (;;) {
    while (!pending.empty() && pending.front()->done) {
      std::shared_ptr<Piece> piece = pending.front();
      pending.pop_front();
      // The lock is released during the store so that workers can go on taking and completing
      // pieces.
      guard.unlock();
      store(piece->index, piece->result);
      guard.lock();
    }
    if (pending.size() < inFlight) return;
    // Pending cannot be empty here, as inFlight is at least 1. Only the oldest piece matters, even
    // if later ones are done.
    finished.wait(guard, [this] { return pending.front()->done; });
  }
}

void OrderedEncoder::Serve() {
  for (;;) {
    std::shared_ptr<Piece> piece;
    {
      std::unique_lock<std::mutex> guard(lock);
      work.wait(guard, [this] { return stop || !queue.empty(); });
      // After stop, workers still drain the queue before they exit.
      if (queue.empty()) return;
      piece = queue.front();
      queue.pop_front();
    }
    std::string result = piece->work();
    {
      std::lock_guard<std::mutex> guard(lock);
      piece->result = std::move(result);
      piece->work = nullptr;
      piece->done = true;
    }
    finished.notify_all();
  }
}
