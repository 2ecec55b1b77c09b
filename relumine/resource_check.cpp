// Refusals before a solve starts: memory for the in-core solve, scratch space for the out-of-core levels.
#include "relumine/resource_check.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "grid/background_row_writer.h"
#include "grid/multi_stream_io_server.h"
#include "grid/row_stream_state.h"
#include "image/ordered_encoder.h"
#include "multigrid/channel_team.h"
#include "multigrid/multigrid_streaming_solver.h"
#include "multigrid/solve_drivers.h"
#include "multigrid/streaming_solver.h"

namespace {

constexpr int64_t kMegabyte = 1 << 20;

// A control group's limit, or -1 when there is none (or none can be read).
int64_t ControlGroupLimit() {
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    FILE* file = fopen(path, "r");
    if (!file) continue;
    long long limit = -1;
    int fields = fscanf(file, "%lld", &limit);
    fclose(file);
    if (fields == 1 && limit > 0) return limit;  // "max" reads as no number
  }
  return -1;
}

// Whether `needed` bytes fit the memory this process may have; otherwise says so, naming the
// --inCoreRes (`advice`) that would move the solve of width x height out of memory.
bool ReportMemory(const char* what, int64_t width, int64_t height, int64_t needed, const char* advice) {
  int64_t available = MachineMemoryBytes();
  if (available <= 0 || needed <= available) return true;
  fprintf(stderr, "%s of %lld x %lld needs %lld MB, but this machine has %lld MB: %s\n", what,
          static_cast<long long>(width), static_cast<long long>(height),
          static_cast<long long>((needed + kMegabyte - 1) / kMegabyte), static_cast<long long>(available / kMegabyte),
          advice);
  return false;
}

// The X differences of a row: one more than the gaps between columns when the row wraps around.
int XGradientPixels(const SolvePlan& plan) { return plan.wrapX ? plan.workingWidth : plan.workingWidth - 1; }

// The coarsest out-of-core level of a solve with `levels` levels.
struct CoarseLevel {
  int64_t width, height;
};

CoarseLevel CoarsestLevel(const SolvePlan& plan, int levels) {
  return {static_cast<int64_t>(plan.solveWidth) >> (levels - 1), static_cast<int64_t>(plan.solveHeight) >> (levels - 1)};
}

// Everything an out-of-core run of `levels` levels holds in memory: the nested in-core solve of
// the coarsest level with its two coarse buffers, the block buffers of both stores of every
// level, of the two gradient sources and of the file of finished rows, the output's rows and the
// ring that carries them to the output's thread, the levels' row windows and the threads' stacks.
int64_t OutOfCoreRunBytes(const SolvePlan& plan, int levels, int storageSize, int sampleSize, int iterations,
                          bool finishedRowsFile) {
  CoarseLevel coarse = CoarsestLevel(plan, levels);
  int64_t bytes = InCoreSolveBytes(coarse.width, coarse.height) + coarse.width * coarse.height * 2 * 12;
  int64_t width = plan.solveWidth, height = plan.solveHeight;
  for (int level = 0; level < levels; level++, width /= 2, height /= 2)
    bytes += LevelStreamBytes(width, height, storageSize, iterations, true);
  const int Wp = plan.workingWidth, Hp = plan.workingHeight;
  bytes += RowStreamState::BufferBytes(XGradientPixels(plan) * 3 * sampleSize, Hp, 1);
  bytes += RowStreamState::BufferBytes(Wp * 3 * sampleSize, Hp - 1, 1);
  // The finished rows wait in a float scratch file until their mean is known (not when the output
  // takes them as they finish, at the mean predicted before the last pass).
  if (finishedRowsFile) bytes += RowStreamState::BufferBytes(plan.solveWidth * 3 * 4, plan.solveHeight, 1);
  // The output's rows, as floats and as file samples, and the ring of float rows that hands them to
  // the output's own thread.
  bytes += static_cast<int64_t>(plan.solveWidth) * 3 * (4 + 8);
  bytes += static_cast<int64_t>(BackgroundRowWriter::kDefaultRingRows) * plan.solveWidth * 3 * 4;
  return bytes + ThreadStackBytes() + OutputEncoderBytes(plan);
}

}  // namespace

int64_t RoundUpToSector(int64_t bytes) { return (bytes + 511) / 512 * 512; }

int OutOfCoreResolution(int64_t width, int64_t height) {
  int64_t resolution = static_cast<int64_t>(std::sqrt(static_cast<double>(width * height)));
  while (resolution * resolution > width * height) resolution--;
  while ((resolution + 1) * (resolution + 1) <= width * height) resolution++;
  return static_cast<int>(resolution);
}

int64_t MemoryLeftForSolve() {
  int64_t available = MachineMemoryBytes();
  if (available <= 0) return available;
  long long mappedPages = 0, residentPages = 0;
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%lld %lld", &mappedPages, &residentPages) != 2) mappedPages = residentPages = 0;
    fclose(statm);
  }
  struct rlimit limit;
  bool addressSpaceBinds = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                           static_cast<int64_t>(limit.rlim_cur) <= available;
  int64_t held = (addressSpaceBinds ? mappedPages : residentPages) * sysconf(_SC_PAGESIZE);
  return std::max<int64_t>(available - held, 0);
}

int64_t OutputEncoderBytes(const SolvePlan& plan) {
  // The widest pixel any output stores: four float samples.
  return EncoderBytes(static_cast<long long>(plan.imageWidth) * 16);
}

int64_t ThreadStackBytes() {
  struct rlimit limit;
  int64_t stack = 8 * kMegabyte;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stack = static_cast<int64_t>(limit.rlim_cur);
  return (1 + MultiStreamIOServer::kThreads) * stack + SolverHelperStackBytes();
}

int64_t LevelStreamBytes(int64_t width, int64_t height, int storageSize, int iterations, bool outOfCore) {
  // The longest window: the solution rows of a prolongation pass with residuals.
  const int windowRows = StreamingSolver<float, 1, 2, 3>::kSweepLag * iterations + 11;
  const int rowBytes = static_cast<int>(width * 3 * storageSize);
  int64_t bytes = outOfCore ? 2 * RowStreamState::BufferBytes(rowBytes, static_cast<int>(height), windowRows)
                            : 2 * static_cast<int64_t>(rowBytes) * height;
  // Solution, right-hand-side and residual windows of 12-byte samples, two residual rows before
  // rounding, and each solver thread's scratch rows (about 28 bytes a column).
  return bytes + (2 * windowRows + 5) * width * 12 + width * 2 * 3 * 8 + SolverThreads() * (32 * width + 16384);
}

int64_t InCoreSolveBytes(int64_t width, int64_t height) {
  int64_t samples = width * height;
  return samples * 2 * 12 * 4 / 3;
}

int64_t InCoreRunBytes(const SolvePlan& plan, int sampleSize) {
  const int Wp = plan.workingWidth, Hp = plan.workingHeight;
  int64_t gradients = RowStreamState::BufferBytes(XGradientPixels(plan) * 3 * sampleSize, Hp, 1) +
                      RowStreamState::BufferBytes(Wp * 3 * sampleSize, Hp - 1, 1);
  return InCoreSolveBytes(plan.solveWidth, plan.solveHeight) + gradients + ThreadStackBytes() + OutputEncoderBytes(plan);
}

int64_t OutOfCoreScratchBytes(const SolvePlan& plan, int inCoreRes, int storageSize, bool finishedRowsFile) {
  int levels = CountLevels(plan.solveWidth, plan.solveHeight, inCoreRes, plan.wrapX);
  int64_t total = 0;
  int64_t width = plan.solveWidth, height = plan.solveHeight;
  for (int level = 0; level < levels; level++, width /= 2, height /= 2)
    total += 2 * RoundUpToSector(width * height * 3 * storageSize);
  // The finished rows wait in a float scratch file until their mean is known.
  if (finishedRowsFile) total += RoundUpToSector(static_cast<int64_t>(plan.solveWidth) * plan.solveHeight * 3 * 4);
  return total;
}

int64_t MachineMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  int64_t memory = pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : -1;
  int64_t group = ControlGroupLimit();
  if (group > 0 && (memory < 0 || group < memory)) memory = group;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    int64_t addressSpace = static_cast<int64_t>(limit.rlim_cur);
    if (memory < 0 || addressSpace < memory) memory = addressSpace;
  }
  return memory;
}

const char* ScratchDirectory() {
  const char* tmp = getenv("TMP");
  struct stat info;
  if (tmp && *tmp && stat(tmp, &info) == 0 && S_ISDIR(info.st_mode)) return tmp;
  return ".";
}

int64_t FreeScratchBytes() {
  struct statvfs info;
  if (statvfs(ScratchDirectory(), &info) != 0) return -1;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

namespace {

// The largest --inCoreRes that solves `plan` out-of-core with at least `levels` levels and whose
// run, counted as OutOfCoreRunBytes counts it, fits in `available` bytes; 0 when none does. Each
// level more halves the coarsest in-core solve but adds that level's buffers.
int FittingInCoreRes(const SolvePlan& plan, int levels, int storageSize, int sampleSize, int iterations,
                     int64_t available, bool finishedRowsFile) {
  for (int more = levels;; more++) {
    if (more > 1) {
      CoarseLevel finer = CoarsestLevel(plan, more - 1);
      int halfWidth = 0, halfHeight = 0;
      if (!CoarserLevelSize(static_cast<int>(finer.width), static_cast<int>(finer.height), halfWidth, halfHeight,
                            plan.wrapX))
        return 0;
    }
    CoarseLevel coarse = CoarsestLevel(plan, more);
    int resolution = OutOfCoreResolution(coarse.width, coarse.height);
    if (resolution < 1 || CountLevels(plan.solveWidth, plan.solveHeight, resolution, plan.wrapX) != more) return 0;
    if (OutOfCoreRunBytes(plan, more, storageSize, sampleSize, iterations, finishedRowsFile) <= available)
      return resolution;
  }
}

}  // namespace

bool CheckInCoreResources(const SolvePlan& plan, int sampleSize, int storageSize, int iterations,
                          bool finishedRowsFile) {
  int64_t available = MemoryLeftForSolve();
  int resolution = FittingInCoreRes(plan, 1, storageSize, sampleSize, iterations, available, finishedRowsFile);
  char advice[160] = "no --inCoreRes makes it fit out-of-core either";
  if (resolution > 0)
    snprintf(advice, sizeof advice, "use a smaller --inCoreRes (%d or less solves it out-of-core)", resolution);
  return ReportMemory("In-core solve", plan.solveWidth, plan.solveHeight, InCoreRunBytes(plan, sampleSize), advice);
}

bool CheckOutOfCoreResources(const SolvePlan& plan, int inCoreRes, int storageSize, int sampleSize, int iterations,
                             bool finishedRowsFile) {
  int levels = CountLevels(plan.solveWidth, plan.solveHeight, inCoreRes, plan.wrapX);
  int64_t needed = OutOfCoreRunBytes(plan, levels, storageSize, sampleSize, iterations, finishedRowsFile);
  int64_t available = MemoryLeftForSolve();
  if (available >= 0 && needed > available) {
    int resolution =
        FittingInCoreRes(plan, levels + 1, storageSize, sampleSize, iterations, available, finishedRowsFile);
    char advice[160] = "no --inCoreRes makes it fit: the streams of its levels alone need more";
    if (resolution > 0) snprintf(advice, sizeof advice, "use a smaller --inCoreRes (%d or less)", resolution);
    CoarseLevel coarse = CoarsestLevel(plan, levels);
    fprintf(stderr,
            "The out-of-core solve, with its coarsest level of %lld x %lld in memory, needs %lld MB, but this process "
            "has %lld MB left: %s\n",
            static_cast<long long>(coarse.width), static_cast<long long>(coarse.height),
            static_cast<long long>((needed + kMegabyte - 1) / kMegabyte), static_cast<long long>(available / kMegabyte),
            advice);
    return false;
  }

  int64_t scratch = OutOfCoreScratchBytes(plan, inCoreRes, storageSize, finishedRowsFile);
  int64_t free = FreeScratchBytes();
  if (free < 0 || scratch <= free) return true;
  fprintf(stderr, "Out-of-core solve needs %lld MB of scratch space in %s, but only %lld MB are free\n",
          static_cast<long long>((scratch + kMegabyte - 1) / kMegabyte), ScratchDirectory(),
          static_cast<long long>(free / kMegabyte));
  return false;
}
