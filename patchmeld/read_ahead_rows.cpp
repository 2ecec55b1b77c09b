// A reader's rows decoded on a thread of their own, a few rows ahead of the row its user has reached.
#include "patchmeld/read_ahead_rows.h"

#include <cstring>
#include <system_error>

#include "support/fatal_error.h"

ReadAheadRows::ReadAheadRows(std::unique_ptr<StreamingGrid> source, int rowLimit)
    : source(std::move(source)),
      rowLimit(rowLimit),
      bytesPerRow(static_cast<size_t>(this->source->rowSize())),
      ring(bytesPerRow * kRowsAhead) {}

void ReadAheadRows::Wrap(std::unique_ptr<StreamingGrid>& reader, int rowLimit) {
  if (!reader) return;
  std::unique_ptr<ReadAheadRows> wrapper(new ReadAheadRows(std::move(reader), rowLimit));
  try {
    wrapper->producer = std::thread(&ReadAheadRows::Produce, wrapper.get());
  } catch (const std::system_error&) {
    reader = std::move(wrapper->source);
    return;
  }
  reader = std::move(wrapper);
}

ReadAheadRows::~ReadAheadRows() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  changed.notify_all();
  if (producer.joinable()) producer.join();
}

void ReadAheadRows::Produce() {
  for (int row = 0; row < rowLimit; row++) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return stopping || row - current < kRowsAhead; });
      if (stopping) return;
    }
    // The user is on an earlier row (or has passed this one), never in this row's slot: it is
    // filled unlocked.
    memcpy(Slot(row), (*source)[row], bytesPerRow);
    if (row + 1 < rowLimit) source->advance();
    {
      std::lock_guard<std::mutex> guard(lock);
      produced = row + 1;
    }
    changed.notify_all();
  }
}

void* ReadAheadRows::operator[](int row) {
  std::unique_lock<std::mutex> guard(lock);
  if (row != current || row >= rowLimit) FatalError("Index out of bounds: %d != %d\n", row, current);
  changed.wait(guard, [&] { return produced > current; });
  return Slot(row);
}

void ReadAheadRows::advance() {
  {
    std::lock_guard<std::mutex> guard(lock);
    current++;
  }
  changed.notify_all();
}
