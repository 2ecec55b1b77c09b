// The thread that starts a file's write-back while it is written: stopping it, and descriptors that are no file.
#include "support/write_behind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Stopping may be repeated, and a descriptor that is no file (a pipe) is only passed over.
TEST(WriteBehind, StopsOnceOrTwiceOnAPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    WriteBehind behind(ends[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    behind.stop();
    behind.stop();
  }
  { WriteBehind destroyedAtOnce(ends[1]); }
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
