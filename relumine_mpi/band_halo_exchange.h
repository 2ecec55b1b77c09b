// The exchange of a band's halo columns with the ranks that hold the neighbouring bands, over MPI.
#pragma once

#include <mpi.h>

#include <vector>

#include "multigrid/level_halo_exchange.h"

// After every step's sweeps, the rank sends the first and last kBandHalo columns it owns of every
// row in the level's solution and right-hand-side windows to its left and right neighbours
// (Post), and once the step's other stages have run, waits for theirs and puts them into its halo
// columns (Complete): one message each way per neighbour and step, sent while the step's residual
// and finished rows are formed. The windows of every rank hold the same rows, so their slots line
// up; each level has its own buffers and message tag, as several levels of a step travel at once.
class BandHaloExchange : public LevelHaloExchange {
 public:
  // `blocking` completes every exchange as soon as it is posted, before the step's residual: the
  // same values, without the overlap, to measure what the overlap hides.
  BandHaloExchange(MPI_Comm comm, int rank, int ranks, bool blocking = false);
  void Post(StreamingSolver<float, 1, 2, 3>& level) override;
  void Complete(StreamingSolver<float, 1, 2, 3>& level) override;

  // What went through this rank so far: bytes sent, messages sent and the seconds spent in the
  // exchange (packing and posting, the wait left after the overlapped work, and unpacking).
  long long BytesSent() const { return bytesSent; }
  long long MessagesSent() const { return messagesSent; }
  double Seconds() const { return seconds; }

 private:
  // One level's buffers and the requests of its exchange in flight.
  struct Transfer {
    const StreamingSolver<float, 1, 2, 3>* level = nullptr;
    int tag = 0;
    std::vector<float> sendLeft, sendRight, receiveLeft, receiveRight;
    MPI_Request requests[4];
    int pending = 0;
  };
  Transfer& TransferOf(const StreamingSolver<float, 1, 2, 3>& level);
  // Copies kBandHalo columns starting at `column` of every window row into `buffer`, or back.
  void Pack(StreamingSolver<float, 1, 2, 3>& level, int column, float* buffer) const;
  void Unpack(StreamingSolver<float, 1, 2, 3>& level, int column, const float* buffer) const;

  void Finish(StreamingSolver<float, 1, 2, 3>& level, Transfer& transfer);

  MPI_Comm comm;
  int left, right;
  bool blocking;
  std::vector<Transfer> transfers;
  long long bytesSent = 0, messagesSent = 0;
  double seconds = 0;
};
