// The exchange of a band's halo columns with the ranks that hold the neighbouring bands, over MPI.
#pragma once

#include <mpi.h>

#include <vector>

#include "multigrid/level_halo_exchange.h"

// After every step of a level, the rank sends the first and last kBandHalo columns it owns of
// every row in the level's solution and right-hand-side windows to its left and right
// neighbours, and receives theirs into its halo columns: one message each way per neighbour and
// step. The windows of every rank hold the same rows, so their slots line up.
class BandHaloExchange : public LevelHaloExchange {
 public:
  BandHaloExchange(MPI_Comm comm, int rank, int ranks);
  void Exchange(StreamingSolver<float, 1, 2, 3>& level) override;

  // What went through this rank so far: bytes sent, messages sent and the seconds spent in the
  // exchange (packing, the transfers and unpacking).
  long long BytesSent() const { return bytesSent; }
  long long MessagesSent() const { return messagesSent; }
  double Seconds() const { return seconds; }

 private:
  // Copies kBandHalo columns starting at `column` of every window row into `buffer`, or back.
  void Pack(StreamingSolver<float, 1, 2, 3>& level, int column, float* buffer) const;
  void Unpack(StreamingSolver<float, 1, 2, 3>& level, int column, const float* buffer) const;

  MPI_Comm comm;
  int left, right;
  std::vector<float> sendLeft, sendRight, receiveLeft, receiveRight;
  long long bytesSent = 0, messagesSent = 0;
  double seconds = 0;
};
