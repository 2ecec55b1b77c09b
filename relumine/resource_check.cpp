// Refusals before a solve starts: memory for the in-core solve, scratch space for the out-of-core levels.
#include "relumine/resource_check.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "multigrid/solve_drivers.h"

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

int64_t RoundUpToSector(int64_t bytes) { return (bytes + 511) / 512 * 512; }

// The largest inCoreRes that puts a solve of width x height out-of-core.
int OutOfCoreResolution(int64_t width, int64_t height) {
  int64_t resolution = static_cast<int64_t>(std::sqrt(static_cast<double>(width * height)));
  while (resolution * resolution > width * height) resolution--;
  while ((resolution + 1) * (resolution + 1) <= width * height) resolution++;
  return static_cast<int>(resolution);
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

}  // namespace

int64_t InCoreSolveBytes(int64_t width, int64_t height) {
  int64_t samples = width * height;
  return samples * 2 * 12 * 4 / 3 + samples * 12;
}

int64_t InCoreRunBytes(const SolvePlan& plan, int sampleSize) {
  int64_t Wp = plan.workingWidth, Hp = plan.workingHeight;
  int64_t gradients = ((Wp - 1) * Hp + Wp * (Hp - 1)) * 3 * sampleSize;
  return InCoreSolveBytes(plan.solveWidth, plan.solveHeight) + gradients;
}

int64_t OutOfCoreScratchBytes(const SolvePlan& plan, int inCoreRes, int storageSize) {
  int levels = CountLevels(plan.solveWidth, plan.solveHeight, inCoreRes);
  int64_t total = 0;
  int64_t width = plan.solveWidth, height = plan.solveHeight;
  for (int level = 0; level < levels; level++, width /= 2, height /= 2)
    total += 2 * RoundUpToSector(width * height * 3 * storageSize);
  // The finished rows wait in a float scratch file until their mean is known.
  total += RoundUpToSector(static_cast<int64_t>(plan.solveWidth) * plan.solveHeight * 3 * 4);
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

bool CheckInCoreResources(const SolvePlan& plan, int sampleSize) {
  char advice[128];
  snprintf(advice, sizeof advice, "use a smaller --inCoreRes (%d or less solves it out-of-core)",
           OutOfCoreResolution(plan.solveWidth, plan.solveHeight));
  return ReportMemory("In-core solve", plan.solveWidth, plan.solveHeight, InCoreRunBytes(plan, sampleSize), advice);
}

bool CheckOutOfCoreResources(const SolvePlan& plan, int inCoreRes, int storageSize) {
  // The coarsest out-of-core level is solved again in memory, with its two coarse buffers.
  int levels = CountLevels(plan.solveWidth, plan.solveHeight, inCoreRes);
  int64_t coarseWidth = static_cast<int64_t>(plan.solveWidth) >> (levels - 1);
  int64_t coarseHeight = static_cast<int64_t>(plan.solveHeight) >> (levels - 1);
  int64_t coarseBytes = InCoreSolveBytes(coarseWidth, coarseHeight) + coarseWidth * coarseHeight * 2 * 12;
  // A smaller --inCoreRes helps only when the coarsest level can be halved once more.
  char advice[128] = "its coarsest out-of-core level cannot be halved further";
  if (coarseWidth % 8 == 0 && coarseHeight % 2 == 0)
    snprintf(advice, sizeof advice, "use a smaller --inCoreRes (%d or less)",
             OutOfCoreResolution(coarseWidth / 2, coarseHeight / 2));
  if (!ReportMemory("The in-core solve of the coarsest out-of-core level", coarseWidth, coarseHeight, coarseBytes,
                    advice))
    return false;

  int64_t needed = OutOfCoreScratchBytes(plan, inCoreRes, storageSize);
  int64_t available = FreeScratchBytes();
  if (available < 0 || needed <= available) return true;
  fprintf(stderr, "Out-of-core solve needs %lld MB of scratch space in %s, but only %lld MB are free\n",
          static_cast<long long>((needed + kMegabyte - 1) / kMegabyte), ScratchDirectory(),
          static_cast<long long>(available / kMegabyte));
  return false;
}
