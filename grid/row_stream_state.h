// The window of blocks of a file-backed row stream and the single step that moves one of them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class UnbufferedFile;

// What one step of a stream achieved; the I/O thread relies on these numbers.
enum UpdateResult {
  Idle = 0,      // nothing can be done until the client moves on
  Fetched = 1,   // one block was read in, or made ready to be filled
  Retired = 2,   // one block was written out, or given up after reading
  Finished = 3,  // every block of the pass is retired; nothing more will happen in it
};

// A stream that an I/O thread can drive one step at a time. Its lock guards the stream's
// position; `changed` is signalled whenever a step has moved a block, for a client that waits.
class IOStreamState {
 public:
  virtual UpdateResult update() = 0;

 protected:
  IOStreamState() = default;
  ~IOStreamState() = default;

  std::mutex lock;
  std::condition_variable changed;
};

// Rows of a file held a few blocks at a time. Block k holds rows k * windowRows ... and lives in
// buffer k mod blockCount; row r sits in the file at byte r * rowSize. Several threads may step
// one stream at once: reads of the blocks ahead of the client go on side by side, each into its
// own buffer, while the blocks behind it are written one after another, in order, because two
// neighbouring blocks share the file's sector (and file-system block) at their border. Every transfer starts on a
// 512-byte boundary, so a transfer begins with the up to 511 bytes of the sector that precede the
// block's first row. Inside its buffer a transfer is placed at its file position's offset within a
// file-system block, so that direct writes of whole file-system blocks go straight from the
// buffer; `offsets` holds where each buffer's first row starts.
class RowStreamState : public IOStreamState {
 public:
  // The file stays owned by the caller. rows or rowSize 0 make a valid stream without data.
  RowStreamState(UnbufferedFile* file, int rowSize, int rows);
  ~RowStreamState();
  RowStreamState(const RowStreamState&) = delete;
  RowStreamState& operator=(const RowStreamState&) = delete;

  int rows() const { return rowCount; }
  int rowSize() const { return bytesPerRow; }

  // From now on the file must hold every row: a read that finds it shorter ends the process with
  // "Failed to read: <file>" instead of reading the missing rows as zeros.
  void requireEveryRow() { everyRowRequired = true; }

  // Blocks a stream holds when the client moves them itself: the one it is in and the next.
  static constexpr int kSynchronousBlocks = 2;
  // Blocks a stream served by I/O threads holds: the one the client is in and two more, read
  // ahead of it or written behind it while it works.
  static constexpr int kThreadedBlocks = 3;

  // The bytes of block buffers that a pass of a stream of `rows` rows of `rowSize` bytes holds
  // (reset with `minWindowRows` and `blocks`), so that callers can tell before a solve what it
  // will need.
  static int64_t BufferBytes(int rowSize, int rows, int minWindowRows, int blocks = kThreadedBlocks);

  // Starts a pass: blocks of at least 1 MiB (or all rows), at most `blocks` of them held (never
  // more than the pass has), block 0 read at once in a read pass. Takes no lock; only while no
  // I/O thread runs.
  void reset(bool read, int minWindowRows, int blocks = kSynchronousBlocks);
  // Frees the block buffers and empties the window. Only while no I/O thread runs.
  void releaseBuffers();
  // The next read pass is the stream's last: the disk space of each block is given back as the
  // block is given up (rows before it read back as zeros afterwards). Only while no I/O thread runs.
  void discardNextReadPass() { discardRequested = true; }

  // Address of `row`, which must lie in the window current .. current + windowRows - 1;
  // anything else ends the process. Only the current row is sure to be fetched.
  unsigned char* rowAddress(int row);

  // At most one block transfer; see UpdateResult. Safe to call from several threads at once.
  UpdateResult update() override;

  // How a client's move to its next row went.
  enum Move {
    Blocked,       // the next row is not present yet
    WithinBlock,   // moved to a row of the block it was in
    EnteredBlock,  // moved to the first row of a new block
    EndedPass,     // moved past the last row
  };
  // Moves the client to the next row when it is present (or to the end after the last row).
  // Only entering a block or ending the pass can let `update` do more.
  Move moveToNextRow();
  // Waits until the next row is present, then moves to it as moveToNextRow does.
  Move waitForNextRow();
  // Ends the process: the next row cannot be reached.
  [[noreturn]] void failUnreachable();

 private:
  // Rows below this one are fetched, and the rows from retireEnd on are not yet retired.
  bool nextRowReady(int next) const { return retireEnd <= next && next < fetchEnd; }
  Move moveLocked();
  unsigned char* block(int index) const { return buffer + index * blockStride; }
  // The buffer of the block that starts at `row`.
  int slot(int row) const { return (row / windowRows) % blockCount; }
  // Rows of the block that starts at `row` that the file holds.
  int rowsOfBlock(int row) const { return std::min(windowRows, rowCount - row); }
  // Where in buffer `index` the transfer that starts at file byte `sectorStart` begins.
  unsigned char* transferStart(int index, int64_t sectorStart) const;
  // Reads the transfer of `length` bytes at file byte `sectorStart` into buffer `index`; returns
  // how many of its bytes the file held.
  int64_t readTransfer(int index, int64_t sectorStart, int64_t length);

  static constexpr int kMaxBlocks = kThreadedBlocks;
  int offsets[kMaxBlocks];
  // Per buffer: its read has landed (read passes, for blocks between fetchEnd and issueEnd).
  bool landed[kMaxBlocks];
  int64_t blockSize;
  int64_t blockStride;
  unsigned char* buffer;
  int rowCount;
  int bytesPerRow;
  int windowRows;
  int blockCount;
  UnbufferedFile* file;
  bool readMode;
  bool everyRowRequired = false;
  int current;
  int fetchEnd;
  int retireEnd;
  // Rows below this one have had their reads started; reads land in any order, and fetchEnd
  // follows over the blocks that have landed, in order. Equal to fetchEnd in a write pass.
  int issueEnd;
  // A write of the block at retireEnd is under way.
  bool writing;
  // This read pass gives the file's space back behind the client, up to byte discardedEnd.
  bool discardRequested = false;
  bool discarding = false;
  int64_t discardedEnd = 0;
};
