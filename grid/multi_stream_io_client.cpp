// A row-streamed grid that lives in a file, with a few blocks of rows in memory at a time.
#include "grid/multi_stream_io_client.h"

#include <cstdint>

#include "grid/multi_stream_io_server.h"
#include "grid/unbuffered_file.h"

namespace {

int64_t PresizedLength(int rowSize, int rows) { return (int64_t(rowSize) * rows + 511) / 512 * 512; }

}  // namespace

MultiStreamIOClient::MultiStreamIOClient(int rowSize, int rows)
    : index(-1), file(UnbufferedFile::CreateScratch()), state(file, rowSize, rows), server(nullptr) {
  file->setLength(PresizedLength(rowSize, rows));
}

MultiStreamIOClient::MultiStreamIOClient(const char* path, int rowSize, int rows, bool presize,
                                         bool readOnly)
    : index(-1),
      file(UnbufferedFile::OpenNamed(path, readOnly)),
      state(file, rowSize, rows),
      server(nullptr) {
  if (presize && !readOnly) file->setLength(PresizedLength(rowSize, rows));
}

MultiStreamIOClient::MultiStreamIOClient(int descriptor, const std::string& name, int rowSize, int rows)
    : index(-1), file(UnbufferedFile::OnDescriptor(descriptor, name)), state(file, rowSize, rows), server(nullptr) {
  file->setLength(PresizedLength(rowSize, rows));
}

MultiStreamIOClient* MultiStreamIOClient::OpenInput(const char* path, int rowSize, int rows) {
  auto* client = new MultiStreamIOClient(path, rowSize, rows, false, true);
  client->state.requireEveryRow();
  return client;
}

MultiStreamIOClient::~MultiStreamIOClient() {
  if (server) server->forget(this);
  delete file;
}

void MultiStreamIOClient::reset(bool read, int minWindowRows) {
  // Only I/O threads can move blocks while the client works; on its own the client would gain
  // nothing from more than the next block.
  state.reset(read, minWindowRows, server ? RowStreamState::kThreadedBlocks : RowStreamState::kSynchronousBlocks);
}

void MultiStreamIOClient::releaseBuffers() { state.releaseBuffers(); }

void MultiStreamIOClient::setServer(MultiStreamIOServer* newServer) {
  if (server && server != newServer) server->forget(this);
  server = newServer;
  index = server ? server->attach(this, &state) : -1;
}

void MultiStreamIOClient::advance() {
  if (!server) {
    // Synchronous: the client moves its own blocks, one transfer per row at most while the pass
    // runs. The move that ends the pass also writes out whatever is still held, so the file is
    // complete as soon as the last row has been passed.
    RowStreamState::Move move = state.moveToNextRow();
    if (move == RowStreamState::Blocked) {
      while (state.update() == Retired) {
      }
      move = state.moveToNextRow();
      if (move == RowStreamState::Blocked) state.failUnreachable();
    } else if (move != RowStreamState::EndedPass) {
      state.update();
    }
    if (move == RowStreamState::EndedPass) {
      while (state.update() != Finished) {
      }
    }
    return;
  }
  RowStreamState::Move move = state.moveToNextRow();
  if (move == RowStreamState::Blocked) {
    // The I/O thread is behind: have it serve this stream alone until the row arrives.
    server->setUrgent(index);
    state.waitForNextRow();
    server->setUrgent(-1);
  } else if (move != RowStreamState::WithinBlock) {
    server->wake();
  }
}
