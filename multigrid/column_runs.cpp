// The column runs of a level: its three channels' rounding blocks, in channel order, cut into one run of whole blocks per solver thread.
#include "multigrid/column_runs.h"

#include <algorithm>

#include "multigrid/carried_rounding.h"

namespace {

// The narrowest part a sweep over a row's columns may leave at the row's end.
constexpr int kLastPartColumns = 8;

int minSplitColumns = kDefaultMinSplitColumns;

void AddPart(ColumnRun& run, int channel, int from, int to) {
  if (run.parts > 0 && run.part[run.parts - 1].channel == channel) {
    run.part[run.parts - 1].to = to;
  } else {
    run.part[run.parts++] = ColumnPart{channel, from, to};
  }
}

}  // namespace

std::vector<ColumnRun> CutColumnRuns(int width, int runs) {
  // The places a run may begin: every block edge of every channel but those too near a channel's end.
  std::vector<int> edges;
  for (int from = 0; from < width; from += kRoundingBlockColumns)
    if (from == 0 || from <= width - kLastPartColumns) edges.push_back(from);
  const long long total = 3LL * width;
  std::vector<ColumnRun> cut(static_cast<size_t>(std::max(runs, 1)));
  // Unit u is edge u % edges of channel u / edges; run r takes the units whose start is nearest
  // after r / runs of the total.
  const int units = 3 * static_cast<int>(edges.size());
  auto unitStart = [&](int u) { return static_cast<long long>(u / edges.size()) * width + edges[u % edges.size()]; };
  int unit = 0;
  for (size_t r = 0; r < cut.size(); r++) {
    const long long end = total * static_cast<long long>(r + 1) / static_cast<long long>(cut.size());
    ColumnRun& run = cut[r];
    run.start = unit < units ? static_cast<double>(unitStart(unit)) / static_cast<double>(total) : 1.0;
    for (; unit < units; unit++) {
      const long long begin = unitStart(unit);
      const size_t e = unit % edges.size();
      const int channel = unit / static_cast<int>(edges.size());
      const int from = edges[e], to = e + 1 < edges.size() ? edges[e + 1] : width;
      // The unit goes to this run if it starts nearer to this run's share than to the next's.
      if (r + 1 < cut.size() && 2 * begin + (to - from) > 2 * end) break;
      AddPart(run, channel, from, to);
    }
  }
  return cut;
}

std::vector<ColumnRun> WholeChannelRuns(int width) {
  std::vector<ColumnRun> runs(3);
  for (int c = 0; c < 3; c++) {
    runs[c].parts = 1;
    runs[c].part[0] = ColumnPart{c, 0, width};
    runs[c].start = c / 3.0;
  }
  return runs;
}

int RunAt(const std::vector<ColumnRun>& runs, double start) {
  int at = 0;
  for (size_t r = 0; r < runs.size(); r++)
    if (runs[r].parts > 0 && runs[r].start <= start) at = static_cast<int>(r);
  return at;
}

int RunHome(const std::vector<ColumnRun>& lead, const std::vector<ColumnRun>& level, int r) {
  if (level.size() == lead.size()) return r;
  return RunAt(lead, level[static_cast<size_t>(r)].start);
}

void SetMinSplitColumns(int columns) { minSplitColumns = columns; }
int MinSplitColumns() { return minSplitColumns; }
