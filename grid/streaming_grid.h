// The row-streamed grid interface that every two-dimensional array of the programs is seen through.
#pragma once

class MultiStreamIOServer;

// A grid of rows() rows of rowSize() bytes. Users follow the streamed contract: reset() before a
// pass, then for each row in order use operator[](row) and call advance(); only the current row
// is guaranteed to be present. Random-access grids allow more, but code written against the
// contract runs on every kind.
class StreamingGrid {
 public:
  virtual ~StreamingGrid() = default;
  virtual int rows() const = 0;
  virtual int rowSize() const = 0;
  virtual void* operator[](int row) = 0;
  virtual void advance() {}
  virtual void reset(bool /*read*/, int /*minWindowRows*/) {}
  virtual void releaseBuffers() {}
  // The coming read pass is the grid's last: a file-backed grid may give its rows' disk space back
  // as they are read. Called before reset().
  virtual void discardAsRead() {}
  virtual void setServer(MultiStreamIOServer* /*server*/) {}
};
