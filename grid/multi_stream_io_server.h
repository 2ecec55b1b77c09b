// The few I/O threads that move the blocks of every attached row stream, serving a waiting stream first.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "grid/row_stream_state.h"

class MultiStreamIOClient;

// A threaded pass: join(); for each stream setServer(&server) and reset(...); start(); walk every
// attached stream to its end; join(), which returns once every stream has reported Finished and
// detaches them all. The lists never change while the threads run.
// kThreads threads serve the streams together, so that several transfers are in flight at once
// (disks move two or more requests at a time much faster than one): each thread steps the stream
// the main thread waits for first, then the others in turn from where it last stopped, and sleeps
// on a condition variable when none has work. A thread ends once it has seen every stream
// Finished.
class MultiStreamIOServer {
 public:
  MultiStreamIOServer();
  ~MultiStreamIOServer();
  MultiStreamIOServer(const MultiStreamIOServer&) = delete;
  MultiStreamIOServer& operator=(const MultiStreamIOServer&) = delete;

  static constexpr int kThreads = 4;

  // Creates the I/O threads. "Failed to create I/O thread\n" is fatal.
  void start();
  // Waits for the threads, if any, then empties the lists and detaches every client.
  void join();

  // Attaches `client` with its stream state; returns the stream's position in the list.
  int attach(MultiStreamIOClient* client, IOStreamState* state);
  // Drops a client that is closed while still attached (never while the thread runs).
  void forget(MultiStreamIOClient* client);
  // The main thread waits for stream `index` (-1: for none); that stream is then served alone.
  void setUrgent(int index);
  // A client moved so that its stream may have work again.
  void wake();

 private:
  // The loop of one I/O thread; `first` spreads the threads' sweeps over the streams.
  void serve(int first);
  // Sleeps until a client or an ending thread has signalled anything since `seen`.
  void waitForChange(unsigned long long seen);
  bool running() const;

  std::thread threads[kThreads];
  std::vector<IOStreamState*> states;
  std::vector<MultiStreamIOClient*> clients;
  std::mutex lock;
  std::condition_variable signal;
  int urgent;
  // Counts the signals of the clients (under `lock`), so that no thread misses one.
  unsigned long long generation;
};

extern MultiStreamIOServer multiStreamIOServer;
