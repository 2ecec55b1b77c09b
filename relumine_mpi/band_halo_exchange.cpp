// The exchange of a band's halo columns with the ranks that hold the neighbouring bands, over MPI.
#include "relumine_mpi/band_halo_exchange.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "relumine_mpi/band_layout.h"
#include "support/fatal_error.h"
#include "support/timing.h"

BandHaloExchange::BandHaloExchange(MPI_Comm comm, int rank, int ranks, bool blocking)
    : comm(comm),
      left(rank > 0 ? rank - 1 : MPI_PROC_NULL),
      right(rank + 1 < ranks ? rank + 1 : MPI_PROC_NULL),
      blocking(blocking) {}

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

// Levels are met in the same order on every rank (the steps are), so their tags agree.
BandHaloExchange::Transfer& BandHaloExchange::TransferOf(const StreamingSolver<float, 1, 2, 3>& level) {
  for (Transfer& transfer : transfers)
    if (transfer.level == &level) return transfer;
  transfers.emplace_back();
  transfers.back().level = &level;
  transfers.back().tag = static_cast<int>(transfers.size()) - 1;
  return transfers.back();
}

void BandHaloExchange::Post(StreamingSolver<float, 1, 2, 3>& level) {
  if (!level.HasWindows()) return;
  const double start = GetTime();
  Transfer& transfer = TransferOf(level);
  if (transfer.pending) FatalError("Badness: a halo exchange posted twice\n");
  const int haloLeft = level.FixedLeft(), haloRight = level.FixedRight();
  const int bandEnd = level.Width() - haloRight;
  const size_t floats = WindowHaloFloats(level);
  const int count = static_cast<int>(floats);
  if (haloLeft) {
    transfer.receiveLeft.resize(floats);
    transfer.sendLeft.resize(floats);
    Pack(level, haloLeft, transfer.sendLeft.data());
    MPI_Irecv(transfer.receiveLeft.data(), count, MPI_FLOAT, left, transfer.tag, comm,
              &transfer.requests[transfer.pending++]);
  }
  if (haloRight) {
    transfer.receiveRight.resize(floats);
    transfer.sendRight.resize(floats);
    Pack(level, bandEnd - kBandHalo, transfer.sendRight.data());
    MPI_Irecv(transfer.receiveRight.data(), count, MPI_FLOAT, right, transfer.tag, comm,
              &transfer.requests[transfer.pending++]);
  }
  if (haloLeft)
    MPI_Isend(transfer.sendLeft.data(), count, MPI_FLOAT, left, transfer.tag, comm,
              &transfer.requests[transfer.pending++]);
  if (haloRight)
    MPI_Isend(transfer.sendRight.data(), count, MPI_FLOAT, right, transfer.tag, comm,
              &transfer.requests[transfer.pending++]);
  const int neighbours = (haloLeft ? 1 : 0) + (haloRight ? 1 : 0);
  bytesSent += static_cast<long long>(neighbours) * count * static_cast<long long>(sizeof(float));
  messagesSent += neighbours;
  if (blocking) Finish(level, transfer);
  seconds += GetTime() - start;
}

void BandHaloExchange::Complete(StreamingSolver<float, 1, 2, 3>& level) {
  if (!level.HasWindows() || blocking) return;
  const double start = GetTime();
  Finish(level, TransferOf(level));
  seconds += GetTime() - start;
}

void BandHaloExchange::Finish(StreamingSolver<float, 1, 2, 3>& level, Transfer& transfer) {
  WaitForTransfers(transfer.pending, transfer.requests);
  transfer.pending = 0;
  if (level.FixedLeft()) Unpack(level, 0, transfer.receiveLeft.data());
  if (level.FixedRight()) Unpack(level, level.Width() - level.FixedRight(), transfer.receiveRight.data());
}
