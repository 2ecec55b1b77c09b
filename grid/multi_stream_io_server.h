// The one I/O thread that moves the blocks of every attached row stream, serving a waiting stream first.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "grid/row_stream_state.h"

class MultiStreamIOClient;

// A threaded pass: join(); for each stream setServer(&server) and reset(...); start(); walk every
// attached stream to its end; join(), which returns once every stream has reported Finished and
// detaches them all. The lists never change while the thread runs.
class MultiStreamIOServer {
 public:
  MultiStreamIOServer();
  ~MultiStreamIOServer();
  MultiStreamIOServer(const MultiStreamIOServer&) = delete;
  MultiStreamIOServer& operator=(const MultiStreamIOServer&) = delete;

  // Creates the I/O thread. "Failed to create I/O thread\n" is fatal.
  void start();
  // Waits for the thread, if any, then empties the lists and detaches every client.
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
  void serve();
  // Sleeps until a client has signalled anything since `seen`.
  void waitForChange(unsigned long long seen);

  std::thread thread;
  std::vector<IOStreamState*> states;
  std::vector<MultiStreamIOClient*> clients;
  std::mutex lock;
  std::condition_variable signal;
  int urgent;
  // Counts the signals of the clients (under `lock`), so that the thread never misses one.
  unsigned long long generation;
};

extern MultiStreamIOServer multiStreamIOServer;
