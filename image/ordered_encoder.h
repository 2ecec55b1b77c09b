// Pieces of an output encoded on threads of their own and handed back in the order they were given.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs each submitted piece of work on one of `threads` threads while the caller goes on forming
// the next, and gives the results to `store(index, bytes)` on the caller's thread, in the order
// of submission, from Submit() and Finish(). At most twice `threads` pieces are in flight: Submit
// waits for the oldest beyond that.
class OrderedEncoder {
 public:
  using Work = std::function<std::string()>;
  using StoreFunction = std::function<void(uint32_t index, const std::string& bytes)>;
  OrderedEncoder(int threads, StoreFunction store);
  ~OrderedEncoder();
  OrderedEncoder(const OrderedEncoder&) = delete;
  OrderedEncoder& operator=(const OrderedEncoder&) = delete;

  void Submit(Work work);
  // Returns once every piece submitted is done and stored.
  void Finish();

 private:
  struct Piece {
    uint32_t index = 0;
    Work work;
    std::string result;
    bool done = false;
  };
  void Serve();
  static void* ThreadMain(void* encoder);
  // Stores the finished pieces at the front of `pending`, waiting while `inFlight` or more remain.
  void StoreReady(std::unique_lock<std::mutex>& guard, size_t inFlight);

  StoreFunction store;
  size_t limit;
  uint32_t nextIndex = 0;
  std::mutex lock;
  std::condition_variable work, finished;
  std::deque<std::shared_ptr<Piece>> queue;    // submitted, not yet taken by a thread
  std::deque<std::shared_ptr<Piece>> pending;  // submitted, not yet stored, in order
  bool stop = false;
  std::vector<pthread_t> workers;
};

// The threads an encoder of this process may use: the processors it may run on, at most 4.
int EncoderThreads();

// The stack of each encoder thread.
constexpr size_t kEncoderThreadStackBytes = size_t(1) << 20;

// What an encoder of this process holds at most for an image of rows of `rowBytes` file bytes:
// its threads' stacks and its pieces in flight, each a TIFF strip or PNG block of 256 KiB of
// samples or one row where rows are longer, with its filtered and encoded bytes (three times
// that at most).
long long EncoderBytes(long long rowBytes);
