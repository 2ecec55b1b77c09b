// The write-back of a file's written pages started while it is still being written, so that its final sync waits only for the tail.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

// While it lives, a small thread asks the kernel every kInterval to start writing the file's
// dirty pages to the disk (sync_file_range with SYNC_FILE_RANGE_WRITE, which does not wait for
// them). Without it a file written faster than the disk takes it sits in the page cache until
// the fsync that completes it, and the disk idles while the program computes or writes: 192 MB
// of image written in 0.19 s, then a 0.41 s fsync. The file system decides where the bytes go
// either way; what is written and when it counts as safe (the caller's fsync) do not change.
// Where the system has no such call, or no thread can be made, nothing happens.
class WriteBehind {
 public:
  explicit WriteBehind(int descriptor);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Ends the thread; the descriptor may then be closed. Safe to call more than once.
  void stop();

 private:
  static void* ThreadMain(void* self);
  void run();

  int descriptor;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool started = false;
  pthread_t thread{};
};
