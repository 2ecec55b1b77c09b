// A streamed writer that hands its rows on to another on a thread of its own, through a ring of rows.
#include "grid/background_row_writer.h"

#include <cstring>
#include <utility>

#include "support/fatal_error.h"

BackgroundRowWriter::BackgroundRowWriter(StreamingGrid* target, int ringRows)
    : BackgroundRowWriter(
          target->rows(), target->rowSize(),
          [target](int row, const void* data) {
            memcpy((*target)[row], data, static_cast<size_t>(target->rowSize()));
            target->advance();
          },
          ringRows) {
  this->target = target;
}

BackgroundRowWriter::BackgroundRowWriter(int rows, int rowBytes, RowConsumer consume, int ringRows)
    : target(nullptr),
      consume(std::move(consume)),
      ringRows(ringRows),
      rowCount(rows),
      bytes(rowBytes),
      ring(static_cast<size_t>(ringRows) * static_cast<size_t>(rowBytes)) {
  writer = std::thread([this] { WriteRows(); });
}

BackgroundRowWriter::~BackgroundRowWriter() { Finish(); }

void* BackgroundRowWriter::operator[](int row) {
  if (row != currentRow) FatalError("Output row %d written out of order (row %d is next)\n", row, currentRow);
  // The slot is free once the row ringRows before it has reached the target.
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [&] { return row < writtenRows + ringRows; });
  return Slot(row);
}

void BackgroundRowWriter::advance() {
  {
    std::lock_guard<std::mutex> guard(lock);
    givenRows = ++currentRow;
  }
  changed.notify_all();
}

void BackgroundRowWriter::reset(bool read, int minWindowRows) {
  std::lock_guard<std::mutex> guard(lock);
  if (givenRows > 0) FatalError("Output rows restarted after %d rows were written\n", givenRows);
  if (target) target->reset(read, minWindowRows);
}

void BackgroundRowWriter::Finish() {
  if (!writer.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    closing = true;
  }
  changed.notify_all();
  writer.join();
}

void BackgroundRowWriter::WriteRows() {
  for (int row = 0; row < rowCount; row++) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return closing || row < givenRows; });
      if (row >= givenRows) return;
    }
    // The slot is this thread's alone until writtenRows passes it.
    consume(row, Slot(row));
    {
      std::lock_guard<std::mutex> guard(lock);
      writtenRows = row + 1;
    }
    changed.notify_all();
  }
}
