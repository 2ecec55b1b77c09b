// The exchange of a band's halo columns with the ranks that hold the neighbouring bands, over MPI.
#include "relumine_mpi/band_halo_exchange.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "relumine_mpi/band_layout.h"
#include "support/timing.h"

BandHaloExchange::BandHaloExchange(MPI_Comm comm, int rank, int ranks)
    : comm(comm), left(rank > 0 ? rank - 1 : MPI_PROC_NULL), right(rank + 1 < ranks ? rank + 1 : MPI_PROC_NULL) {}

namespace {

// Every slot of both windows, visited in the same order on every rank.
template <class Visit>
void ForEachWindowRow(StreamingSolver<float, 1, 2, 3>& level, Visit&& visit) {
  const int clock = level.RowClock();
  for (int row = clock; row < clock + level.SolutionRows(); row++)
    for (int channel = 0; channel < 3; channel++) visit(level.SolutionRow(row, channel));
  for (int row = clock; row < clock + level.RhsRows(); row++)
    for (int channel = 0; channel < 3; channel++) visit(level.RhsRow(row, channel));
}

// Waits for the transfers: a busy wait for the first 20 microseconds (a neighbour on a processor
// of its own answers within them), then short sleeps between the tests, so that a rank waiting
// for a neighbour that shares its processor leaves the processor to it. (With a plain busy wait,
// 8 ranks on a machine shared with other work spent 94% of a run waiting.)
void WaitForTransfers(int count, MPI_Request* requests) {
  int done = 0;
  const double start = GetTime();
  MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
  while (!done) {
    if (GetTime() - start > 20e-6) usleep(20);
    MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE);
  }
}

size_t WindowHaloFloats(const StreamingSolver<float, 1, 2, 3>& level) {
  return static_cast<size_t>(level.SolutionRows() + level.RhsRows()) * 3 * kBandHalo;
}

}  // namespace

void BandHaloExchange::Pack(StreamingSolver<float, 1, 2, 3>& level, int column, float* buffer) const {
  ForEachWindowRow(level, [&](const float* row) {
    memcpy(buffer, row + column, sizeof(float) * kBandHalo);
    buffer += kBandHalo;
  });
}

void BandHaloExchange::Unpack(StreamingSolver<float, 1, 2, 3>& level, int column, const float* buffer) const {
  ForEachWindowRow(level, [&](float* row) {
    memcpy(row + column, buffer, sizeof(float) * kBandHalo);
    buffer += kBandHalo;
  });
}

void BandHaloExchange::Exchange(StreamingSolver<float, 1, 2, 3>& level) {
  if (!level.HasWindows()) return;
  const double start = GetTime();
  const int haloLeft = level.FixedLeft(), haloRight = level.FixedRight();
  const int bandEnd = level.Width() - haloRight;
  const size_t floats = WindowHaloFloats(level);
  const int count = static_cast<int>(floats);
  MPI_Request requests[4];
  int pending = 0;
  if (haloLeft) {
    receiveLeft.resize(floats);
    sendLeft.resize(floats);
    Pack(level, haloLeft, sendLeft.data());
    MPI_Irecv(receiveLeft.data(), count, MPI_FLOAT, left, 0, comm, &requests[pending++]);
  }
  if (haloRight) {
    receiveRight.resize(floats);
    sendRight.resize(floats);
    Pack(level, bandEnd - kBandHalo, sendRight.data());
    MPI_Irecv(receiveRight.data(), count, MPI_FLOAT, right, 0, comm, &requests[pending++]);
  }
  if (haloLeft) MPI_Isend(sendLeft.data(), count, MPI_FLOAT, left, 0, comm, &requests[pending++]);
  if (haloRight) MPI_Isend(sendRight.data(), count, MPI_FLOAT, right, 0, comm, &requests[pending++]);
  WaitForTransfers(pending, requests);
  if (haloLeft) Unpack(level, 0, receiveLeft.data());
  if (haloRight) Unpack(level, bandEnd, receiveRight.data());
  const int neighbours = (haloLeft ? 1 : 0) + (haloRight ? 1 : 0);
  bytesSent += static_cast<long long>(neighbours) * count * static_cast<long long>(sizeof(float));
  messagesSent += neighbours;
  seconds += GetTime() - start;
}
