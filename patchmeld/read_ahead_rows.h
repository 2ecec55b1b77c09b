// A reader's rows decoded on a thread of their own, a few rows ahead of the row its user has reached.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "grid/streaming_grid.h"

// Wraps a reader that presents rows [0, rowLimit) in order (row 0 current when handed over, as an
// image reader is once opened). A thread copies each row into a ring of kRowsAhead rows and moves
// the reader on, while the user works on earlier rows; operator[] waits for the current row
// only when the thread is behind. A failure of the reader ends the process from that thread
// through the fatal-error path. Rows past rowLimit are never read.
class ReadAheadRows : public StreamingGrid {
 public:
  static constexpr int kRowsAhead = 16;

  // Replaces `reader` by a ReadAheadRows that reads it on a thread of its own. When no thread can
  // be started `reader` is left as it was, to be read in the caller's thread.
  static void Wrap(std::unique_ptr<StreamingGrid>& reader, int rowLimit);
  // Stops the thread, then closes the reader.
  ~ReadAheadRows() override;
  ReadAheadRows(const ReadAheadRows&) = delete;
  ReadAheadRows& operator=(const ReadAheadRows&) = delete;

  int rows() const override { return rowLimit; }
  int rowSize() const override { return bytesPerRow; }
  // The current row; any other row ends the process.
  void* operator[](int row) override;
  void advance() override;

 private:
  ReadAheadRows(std::unique_ptr<StreamingGrid> source, int rowLimit);
  void Produce();
  unsigned char* Slot(int row) { return ring.data() + static_cast<size_t>(row % kRowsAhead) * bytesPerRow; }

  std::unique_ptr<StreamingGrid> source;
  int rowLimit;
  size_t bytesPerRow;
  std::vector<unsigned char> ring;
  std::mutex lock;
  std::condition_variable changed;
  int produced = 0;  // rows [0, produced) are in the ring (those not yet passed)
  int current = 0;
  bool stopping = false;
  std::thread producer;
};
