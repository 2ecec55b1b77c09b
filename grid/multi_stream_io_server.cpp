// The few I/O threads that move the blocks of every attached row stream, serving a waiting stream first.
#include "grid/multi_stream_io_server.h"

#include <system_error>

#include "grid/multi_stream_io_client.h"
#include "support/fatal_error.h"

MultiStreamIOServer multiStreamIOServer;

MultiStreamIOServer::MultiStreamIOServer() : urgent(-1), generation(0) {}

MultiStreamIOServer::~MultiStreamIOServer() {
  // Threads still running at exit serve streams that are being torn down; let them go with the
  // process instead of terminating on joinable threads.
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.detach();
  }
}

bool MultiStreamIOServer::running() const {
  for (const std::thread& thread : threads) {
    if (thread.joinable()) return true;
  }
  return false;
}

void MultiStreamIOServer::start() {
  if (running()) FatalError("Failed to create I/O thread\n");
  {
    std::lock_guard<std::mutex> guard(lock);
    urgent = -1;
  }
  try {
    for (int t = 0; t < kThreads; t++) threads[t] = std::thread(&MultiStreamIOServer::serve, this, t);
  } catch (const std::system_error&) {
    FatalError("Failed to create I/O thread\n");
  }
}

void MultiStreamIOServer::join() {
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  states.clear();
  std::vector<MultiStreamIOClient*> attached;
  attached.swap(clients);
  for (MultiStreamIOClient* client : attached) client->setServer(nullptr);
}

int MultiStreamIOServer::attach(MultiStreamIOClient* client, IOStreamState* state) {
  if (running()) FatalError("Streams cannot be attached while the I/O thread runs\n");
  for (size_t i = 0; i < clients.size(); i++) {
    if (clients[i] == client) return int(i);
  }
  states.push_back(state);
  clients.push_back(client);
  return int(states.size()) - 1;
}

void MultiStreamIOServer::forget(MultiStreamIOClient* client) {
  for (size_t i = 0; i < clients.size(); i++) {
    if (clients[i] != client) continue;
    if (running()) FatalError("Streams cannot be detached while the I/O thread runs\n");
    clients.erase(clients.begin() + long(i));
    states.erase(states.begin() + long(i));
    for (size_t k = i; k < clients.size(); k++) clients[k]->index = int(k);
    return;
  }
}

void MultiStreamIOServer::setUrgent(int index) {
  {
    std::lock_guard<std::mutex> guard(lock);
    urgent = index;
    generation++;
  }
  signal.notify_one();
}

void MultiStreamIOServer::wake() {
  {
    std::lock_guard<std::mutex> guard(lock);
    generation++;
  }
  signal.notify_one();
}

void MultiStreamIOServer::waitForChange(unsigned long long seen) {
  std::unique_lock<std::mutex> guard(lock);
  signal.wait(guard, [&] { return generation != seen; });
}

void MultiStreamIOServer::serve(int first) {
  const int count = int(states.size());
  int position = count > 0 ? first % count : 0;
  for (;;) {
    int waitedFor;
    unsigned long long seen;
    {
      std::lock_guard<std::mutex> guard(lock);
      waitedFor = urgent;
      seen = generation;
    }
    if (waitedFor >= 0) {
      // The main thread is blocked on this stream: it goes first. When its next block is already
      // on its way (or it has nothing to do), the other streams are served meanwhile.
      UpdateResult result = states[waitedFor]->update();
      if (result == Fetched || result == Retired) continue;
    }
    // One sweep, in turn from where the last one stopped, up to the first transfer.
    int finished = 0;
    bool transferred = false;
    for (int step = 0; step < count; step++) {
      position = (position + 1) % count;
      UpdateResult result = states[position]->update();
      if (result == Fetched || result == Retired) {
        transferred = true;
        break;
      }
      if (result == Finished) finished++;
    }
    if (finished == count) {
      // Finished is final, so the other threads, asleep or not, end on their next sweep.
      wake();
      signal.notify_all();
      return;
    }
    if (!transferred) waitForChange(seen);
  }
}
