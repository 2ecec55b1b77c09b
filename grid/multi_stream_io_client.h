// A row-streamed grid that lives in a file, with a few blocks of rows in memory at a time.
#pragma once

#include "grid/row_stream_state.h"
#include "grid/streaming_grid.h"

#include <string>

class MultiStreamIOServer;
class UnbufferedFile;

// Without a server every advance() performs at most one block transfer itself (synchronous mode,
// two blocks held); attached to a server before reset(), the server's I/O threads move the blocks
// while the client works (three blocks held: reads ahead of the client, writes behind it).
class MultiStreamIOClient : public StreamingGrid {
 public:
  // A scratch grid in a file of its own in $TMP or ".", gone once the client is closed.
  MultiStreamIOClient(int rowSize, int rows);
  // The grid in the file `path`: read-write and created when missing, or read-only, when it must
  // exist (only read passes then). `presize` sets the length to rowSize * rows rounded up to
  // 512 bytes, cutting a longer file.
  MultiStreamIOClient(const char* path, int rowSize, int rows, bool presize, bool readOnly = false);
  // The grid in an open file, reached through a duplicate of `descriptor` (which stays the
  // caller's) and presized as above; `name` is what messages call it.
  MultiStreamIOClient(int descriptor, const std::string& name, int rowSize, int rows);
  // A read-only input whose length was checked to hold every row: a read that finds fewer bytes
  // means the file changed under the run, which ends with "Failed to read: <path>".
  static MultiStreamIOClient* OpenInput(const char* path, int rowSize, int rows);
  ~MultiStreamIOClient() override;
  MultiStreamIOClient(const MultiStreamIOClient&) = delete;
  MultiStreamIOClient& operator=(const MultiStreamIOClient&) = delete;

  int rows() const override { return state.rows(); }
  int rowSize() const override { return state.rowSize(); }
  void* operator[](int row) override { return state.rowAddress(row); }
  void advance() override;
  void reset(bool read, int minWindowRows) override;
  void releaseBuffers() override;
  void discardAsRead() override { state.discardNextReadPass(); }
  void setServer(MultiStreamIOServer* server) override;

 private:
  friend class MultiStreamIOServer;

  int index;
  UnbufferedFile* file;
  RowStreamState state;
  MultiStreamIOServer* server;
};
