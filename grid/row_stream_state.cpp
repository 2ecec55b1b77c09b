// The window of blocks of a file-backed row stream and the single step that moves one of them.
#include "grid/row_stream_state.h"

#include <algorithm>
#include <cstring>

#include "grid/io_counters.h"
#include "grid/unbuffered_file.h"
#include "support/fatal_error.h"

namespace {

constexpr int64_t kSector = 512;
constexpr int64_t kMinimumBlockBytes = 1 << 20;
// Space is given back in a quarter of the file at a time, at least 64 MiB, the last piece at the
// end of the pass. A hole punched into a file first waits for every direct transfer in flight on
// it and holds the file's lock while the file system journals it, now and then through a whole
// journal commit (0.25-0.63 s on a disk mounted with `discard`), the reads of that file waiting
// behind it: a hole for every 1 MiB block cost the I/O threads 11.7 s over the 2494 holes of a
// 256 MP solve, and each pause of the finest level's read-ahead holds up the whole pass.
constexpr int64_t kDiscardBytes = int64_t(64) << 20;
constexpr int kDiscardPieces = 4;

int64_t RoundUpToSector(int64_t bytes) { return (bytes + kSector - 1) / kSector * kSector; }

// What a row of no bytes points at, so that callers never see a null row.
alignas(16) unsigned char emptyRow[16];

}  // namespace

RowStreamState::RowStreamState(UnbufferedFile* file, int rowSize, int rows)
    : offsets{},
      landed{},
      blockSize(0),
      blockStride(0),
      buffer(nullptr),
      rowCount(rows),
      bytesPerRow(rowSize),
      windowRows(0),
      blockCount(2),
      file(file),
      readMode(false),
      current(0),
      fetchEnd(0),
      retireEnd(0),
      issueEnd(0),
      writing(false) {
  if (rows < 0 || rowSize < 0) FatalError("Invalid row store size: %d x %d\n", rowSize, rows);
}

RowStreamState::~RowStreamState() { FreePageAligned(buffer); }

unsigned char* RowStreamState::transferStart(int index, int64_t sectorStart) const {
  return block(index) + sectorStart % UnbufferedFile::kBlockAlignment;
}

int64_t RowStreamState::readTransfer(int index, int64_t sectorStart, int64_t length) {
  // Widened to whole file-system blocks, which devices read fastest; the buffer has room for the
  // widening on both sides, and the extra bytes are never looked at.
  const int64_t alignment = UnbufferedFile::kBlockAlignment;
  int64_t shift = sectorStart % alignment;
  int64_t wideLength = (shift + length + alignment - 1) / alignment * alignment;
  int64_t got = file->read(block(index), wideLength, sectorStart - shift);
  int64_t inTransfer = std::min(std::max<int64_t>(got - shift, 0), length);
  if (everyRowRequired && inTransfer < std::min(length, int64_t(rowCount) * bytesPerRow - sectorStart))
    FatalError("Failed to read: %s (the file is shorter than its rows need; did it change during the run?)\n",
               file->name().c_str());
  // Past the end of the file the block reads as zeros, never as what the buffer held before.
  memset(transferStart(index, sectorStart) + inTransfer, 0, size_t(length - inTransfer));
  return inTransfer;
}

namespace {

// The shape of the blocks of a pass: rows per block, bytes a transfer of a block moves and the
// distance between the buffers of two blocks.
struct BlockShape {
  int windowRows;
  int64_t blockSize;
  int64_t blockStride;
};

BlockShape ShapeBlocks(int rowSize, int rows, int minWindowRows) {
  BlockShape shape;
  shape.windowRows = std::min(std::max(minWindowRows, 0), rows);
  // Grow the block to at least 1 MiB (or every row), so that transfers stay large. The I/O threads
  // keep several transfers in flight, so 1 MiB moves a level chain about as fast as 4 MiB did,
  // while the three blocks of each store of every coarse level cost a quarter of the memory.
  if (rowSize == 0) {
    shape.windowRows = rows;
  } else if (int64_t(shape.windowRows) * rowSize < kMinimumBlockBytes) {
    int64_t rowsForMinimum = (kMinimumBlockBytes + rowSize - 1) / rowSize;
    shape.windowRows = int(std::min<int64_t>(rowsForMinimum, rows));
  }
  int64_t windowBytes = int64_t(shape.windowRows) * rowSize;
  // A block that does not start on a sector boundary needs room for the sector's earlier bytes.
  shape.blockSize = RoundUpToSector(windowBytes) + (windowBytes % kSector != 0 ? kSector : 0);
  // Room to place every transfer at its file position's offset within a file-system block.
  const int64_t alignment = UnbufferedFile::kBlockAlignment;
  shape.blockStride = (shape.blockSize + alignment - kSector + alignment - 1) / alignment * alignment;
  return shape;
}

// Buffers a pass holds: `blocks` (clamped to 1 ... the most a stream can hold), never more than
// the pass has blocks.
int BufferCount(const BlockShape& shape, int rows, int blocks, int maxBlocks) {
  if (shape.windowRows == 0) return 1;
  int passBlocks = int((int64_t(rows) + shape.windowRows - 1) / shape.windowRows);
  return std::max(1, std::min({blocks, maxBlocks, passBlocks}));
}

}  // namespace

int64_t RowStreamState::BufferBytes(int rowSize, int rows, int minWindowRows, int blocks) {
  BlockShape shape = ShapeBlocks(rowSize, rows, minWindowRows);
  return shape.blockSize > 0 ? BufferCount(shape, rows, blocks, kMaxBlocks) * shape.blockStride : 0;
}

void RowStreamState::reset(bool read, int minWindowRows, int blocks) {
  readMode = read;
  discarding = read && discardRequested;
  discardRequested = false;
  discardedEnd = 0;
  BlockShape shape = ShapeBlocks(bytesPerRow, rowCount, minWindowRows);
  windowRows = shape.windowRows;
  blockSize = shape.blockSize;
  blockStride = shape.blockStride;
  blockCount = BufferCount(shape, rowCount, blocks, kMaxBlocks);

  FreePageAligned(buffer);
  buffer = nullptr;
  if (blockSize > 0) {
    buffer = static_cast<unsigned char*>(AllocatePageAligned(size_t(blockCount * blockStride)));
    if (!buffer) FatalError("Failed to allocate memory for StreamState buffer\n");
    if (readMode) bytesRead.fetch_add(readTransfer(0, 0, blockSize), std::memory_order_relaxed);
  }
  current = 0;
  retireEnd = 0;
  fetchEnd = windowRows;
  issueEnd = windowRows;
  writing = false;
  offsets[0] = 0;
  landed[0] = true;
}

void RowStreamState::releaseBuffers() {
  readMode = false;
  discarding = false;
  windowRows = 0;
  blockSize = 0;
  blockStride = 0;
  FreePageAligned(buffer);
  buffer = nullptr;
  current = 0;
  retireEnd = 0;
  fetchEnd = 0;
  issueEnd = 0;
  writing = false;
  offsets[0] = 0;
}

unsigned char* RowStreamState::rowAddress(int row) {
  std::lock_guard<std::mutex> guard(lock);
  if (row < 0 || row < current || row >= rowCount || row >= int64_t(current) + windowRows) {
    FatalError("StreamState: Index out of bounds: %d\t[%d, %d]\t%d x %d\n", row, current,
               current + windowRows, bytesPerRow, rowCount);
  }
  if (!buffer) return emptyRow;
  int b = slot(row);
  return block(b) + offsets[b] + int64_t(row % windowRows) * bytesPerRow;
}

UpdateResult RowStreamState::update() {
  std::unique_lock<std::mutex> guard(lock);
  // No pass has started (or the grid has no rows): nothing is held, nothing will be.
  if (windowRows == 0) return Finished;

  // Fetching comes first: whenever a buffer is free the next block is brought in.
  if (issueEnd < rowCount && int64_t(issueEnd) - retireEnd + windowRows <= int64_t(windowRows) * blockCount) {
    const int start = issueEnd;
    int64_t position = int64_t(start) * bytesPerRow;
    int64_t sectorStart = position / kSector * kSector;
    int lead = int(position - sectorStart);
    int b = slot(start);
    offsets[b] = int(sectorStart % UnbufferedFile::kBlockAlignment) + lead;
    if (!readMode) {
      // A write pass only makes the block ready for the client to fill.
      issueEnd += windowRows;
      fetchEnd = issueEnd;
    } else {
      int n = rowsOfBlock(start);
      issueEnd += n;
      landed[b] = false;
      guard.unlock();
      // The client cannot reach this buffer until fetchEnd passes it, and no other thread takes
      // the same block, so it is filled unlocked, possibly beside the reads of other blocks.
      int64_t length = RoundUpToSector(int64_t(bytesPerRow) * n + lead);
      bytesRead.fetch_add(readTransfer(b, sectorStart, length), std::memory_order_relaxed);
      guard.lock();
      landed[b] = true;
      while (fetchEnd < issueEnd && landed[slot(fetchEnd)]) fetchEnd += rowsOfBlock(fetchEnd);
    }
    guard.unlock();
    changed.notify_all();
    return Fetched;
  }

  // Otherwise the oldest held block, once the client has moved past it or ended the pass. Blocks
  // are retired in order, one at a time: another thread may be writing it already.
  if (retireEnd >= rowCount) return Finished;
  bool passed = current >= int64_t(retireEnd) + windowRows || current >= rowCount;
  if (!passed || writing) return Idle;

  int64_t position = int64_t(retireEnd) * bytesPerRow;
  int64_t sectorStart = position / kSector * kSector;
  int lead = int(position - sectorStart);
  int b = slot(retireEnd);
  int n = windowRows;
  int64_t length = 0;
  unsigned char* source = transferStart(b, sectorStart);
  if (!readMode) {
    n = rowsOfBlock(retireEnd);
    bool lastBlock = retireEnd + n == rowCount;
    writing = true;
    guard.unlock();
    // The client has left this block, so it is written unlocked.
    int64_t used = int64_t(bytesPerRow) * n + lead;
    length = RoundUpToSector(used);
    if (length > 0) {
      // The sector after the last row carries no data; keep it free of stale bytes.
      if (lastBlock) memset(source + used, 0, size_t(length - used));
      file->write(source, length, sectorStart);
      bytesWritten.fetch_add(length, std::memory_order_relaxed);
    }
    guard.lock();
    writing = false;
  }
  retireEnd += n;
  if (discarding) {
    // Whole file-system blocks below the first byte still to be read (the next block's reads start
    // at most a sector before its first row), every byte once the pass has read them all.
    int64_t end = retireEnd >= rowCount
                      ? (int64_t(rowCount) * bytesPerRow + UnbufferedFile::kBlockAlignment - 1) /
                            UnbufferedFile::kBlockAlignment * UnbufferedFile::kBlockAlignment
                      : int64_t(retireEnd) * bytesPerRow / UnbufferedFile::kBlockAlignment *
                            UnbufferedFile::kBlockAlignment;
    const int64_t piece = std::max(kDiscardBytes, int64_t(rowCount) * bytesPerRow / kDiscardPieces);
    if (end >= discardedEnd + piece || (retireEnd >= rowCount && end > discardedEnd)) {
      int64_t start = discardedEnd;
      discardedEnd = end;
      guard.unlock();
      file->discard(start, end - start);
      guard.lock();
    }
  }
  if (!readMode && retireEnd < rowCount) {
    // The next block's first write starts in the sector just written: carry that sector's
    // bytes of this block along, so they go back to the file unchanged. They lie before the
    // next block's first row, where the client never writes, and the next block is written
    // only after this one.
    int64_t next = int64_t(retireEnd) * bytesPerRow;
    int carried = int(next % kSector);
    if (carried != 0) {
      memcpy(transferStart(slot(retireEnd), next - carried), source + length - kSector, size_t(carried));
    }
  }
  guard.unlock();
  changed.notify_all();
  return Retired;
}

RowStreamState::Move RowStreamState::moveLocked() {
  int next = current + 1;
  if (next >= rowCount) {
    current = rowCount;
    return EndedPass;
  }
  if (!nextRowReady(next)) return Blocked;
  current = next;
  return current % windowRows == 0 ? EnteredBlock : WithinBlock;
}

RowStreamState::Move RowStreamState::moveToNextRow() {
  std::lock_guard<std::mutex> guard(lock);
  return moveLocked();
}

RowStreamState::Move RowStreamState::waitForNextRow() {
  std::unique_lock<std::mutex> guard(lock);
  Move move = Blocked;
  changed.wait(guard, [&] { return (move = moveLocked()) != Blocked; });
  return move;
}

void RowStreamState::failUnreachable() {
  std::lock_guard<std::mutex> guard(lock);
  FatalError("Shouldn't happen: %d %d %d\n", current, fetchEnd, rowCount);
}
