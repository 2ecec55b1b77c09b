// A streamed writer that hands its rows on to another on a thread of its own, through a ring of rows.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "grid/streaming_grid.h"

// Rows written to it in order go to `target` (rows and row size as the target's) on a thread of
// their own, up to ringRows rows behind, so that the target's conversion and writing overlap the
// work that forms the rows. The target is used by that thread only, but for reset(), which is
// passed on before the first row. Finish() (or the destructor) waits for every row handed over.
class BackgroundRowWriter : public StreamingGrid {
 public:
  // The rows the ring holds unless asked otherwise, so that callers can count its bytes before a run.
  static constexpr int kDefaultRingRows = 16;

  explicit BackgroundRowWriter(StreamingGrid* target, int ringRows = kDefaultRingRows);
  // The same for `rows` rows of rowBytes bytes, each handed to consume(row, data) on the thread
  // instead of a target grid; reset() then only checks that no row was given yet.
  using RowConsumer = std::function<void(int row, const void* data)>;
  BackgroundRowWriter(int rows, int rowBytes, RowConsumer consume, int ringRows = kDefaultRingRows);
  ~BackgroundRowWriter() override;
  BackgroundRowWriter(const BackgroundRowWriter&) = delete;
  BackgroundRowWriter& operator=(const BackgroundRowWriter&) = delete;

  int rows() const override { return rowCount; }
  int rowSize() const override { return bytes; }
  void* operator[](int row) override;
  void advance() override;
  void reset(bool read, int minWindowRows) override;
  // Returns once every row handed over has reached the target; no row may follow.
  void Finish();

 private:
  void WriteRows();
  char* Slot(int row) { return ring.data() + static_cast<size_t>(row % ringRows) * static_cast<size_t>(bytes); }

  StreamingGrid* target;
  RowConsumer consume;
  const int ringRows, rowCount, bytes;
  std::vector<char> ring;
  std::mutex lock;
  std::condition_variable changed;
  int currentRow = 0;   // the row the producer writes next
  int givenRows = 0;    // rows [0, givenRows) are in the ring or written
  int writtenRows = 0;  // rows [0, writtenRows) have reached the target
  bool closing = false;
  std::thread writer;
};
