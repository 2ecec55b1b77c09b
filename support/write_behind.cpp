// The write-back of a file's written pages started while it is still being written, so that its final sync waits only for the tail.
#include "support/write_behind.h"

#include <fcntl.h>
#include <sched.h>

#include <chrono>

namespace {

// Often enough that the disk starts within a few megabytes of a fast writer, seldom enough to
// cost nothing beside it.
constexpr std::chrono::milliseconds kInterval{20};
// The thread only sleeps and makes one system call: a small stack, so that it takes little of an
// address-space limit.
constexpr size_t kStackBytes = 64 * 1024;

}  // namespace

WriteBehind::WriteBehind(int descriptor) : descriptor(descriptor) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, kStackBytes) == 0)
    started = pthread_create(&thread, &attributes, &WriteBehind::ThreadMain, this) == 0;
  pthread_attr_destroy(&attributes);
}

WriteBehind::~WriteBehind() { stop(); }

void WriteBehind::stop() {
  if (!started) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  wake.notify_one();
  pthread_join(thread, nullptr);
  started = false;
}

void* WriteBehind::ThreadMain(void* self) {
  static_cast<WriteBehind*>(self)->run();
  return nullptr;
}

void WriteBehind::run() {
  // The file system does much of the write-back's work (allocating blocks, building requests) in
  // the thread that starts it: on processors the solve keeps busy that work waits for idle time,
  // and what is left of it is the final fsync's, as without this thread.
  sched_param idle{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  std::unique_lock<std::mutex> guard(lock);
  while (!wake.wait_for(guard, kInterval, [this] { return stopping; })) {
    guard.unlock();
    // Failures are left to the caller's fsync, which reports them with the file's name.
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    guard.lock();
  }
}
