// The column runs of a level: its three channels' rounding blocks, in channel order, cut into one run of whole blocks per solver thread.
#pragma once

#include <vector>

// Columns [from, to) of one channel.
struct ColumnPart {
  int channel = 0, from = 0, to = 0;
};

// A run of neighbouring blocks: at most one part in each channel it reaches, in channel order.
// `start` is where the run begins, as a fraction of the level's three channels laid end to end.
struct ColumnRun {
  int parts = 0;
  ColumnPart part[3];
  double start = 0;
};

// The three channels of a level `width` columns wide cut into `runs` runs (some possibly empty) as
// even in columns as whole rounding blocks allow. A part never ends within the last 8 columns of
// a channel but at its end, as a sweep over a row's columns needs: a last block narrower than that
// goes with the block before it.
std::vector<ColumnRun> CutColumnRuns(int width, int runs);

// The three whole channels, one run each.
std::vector<ColumnRun> WholeChannelRuns(int width);

// The run of `runs` (in order) that holds position `start` of the three channels laid end to end.
int RunAt(const std::vector<ColumnRun>& runs, double start);

// The run of `lead` (a finer level's runs, one a thread) on whose thread run r of `level` goes. A
// level cut into as many runs holds the same shares of the channels, up to a block, so run r goes
// with run r and every thread gets one run of it. (Placed by where it begins, a run that begins a
// block before its share would go to the thread before, which would then have two and the next
// none.) Runs of other counts (whole channels) go with the run that holds their beginning.
int RunHome(const std::vector<ColumnRun>& lead, const std::vector<ColumnRun>& level, int r);

// The narrowest finest level whose rows the solver threads split by columns, each thread running
// every stage of its runs (below it they share the stages of whole channels). On the 15-processor
// machine the benchmarks run on, eight threads split 8192-column rows 7% faster than they share
// channel stages, and 4096-column rows 8% slower: the steps of a narrower level are too short for
// runs of one task per thread to even out. Only between solves, never during one.
constexpr int kDefaultMinSplitColumns = 8192;
void SetMinSplitColumns(int columns);
int MinSplitColumns();
