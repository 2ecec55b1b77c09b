// Zero-filled memory for the in-memory stores of a level, mapped in before use.
#include "multigrid/level_memory.h"

#include <sys/mman.h>

#include <cstdint>

#include "multigrid/channel_team.h"
#include "support/fatal_error.h"

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kSmallPage = size_t(4) << 10;

// Writes a byte into every small page of [begin, end) of the block, so that the kernel maps it in.
void TouchSmallPages(char* block, size_t begin, size_t end) {
  for (size_t offset = begin; offset < end; offset += kSmallPage) static_cast<volatile char*>(block)[offset] = 0;
}

// Touches every page of the block, a huge page per task on the solver threads. The kernel zeroes
// a page at its first write; left to the rows stored there, each 2 MiB fault (milliseconds) held
// up the step that met it while the other threads waited for that step to end.
void FaultInOnTheTeam(char* block, size_t bytes) {
  const int pages = static_cast<int>((bytes + kHugePage - 1) / kHugePage);
  ForEachTask(pages, true, [block, bytes](int page, int) {
    const size_t begin = static_cast<size_t>(page) * kHugePage;
    const size_t end = begin + kHugePage < bytes ? begin + kHugePage : bytes;
    TouchSmallPages(block, begin, end);
  });
}

// Maps every small page of the block in one call, or touches them on a kernel without the call.
void PopulateSmallPages(char* block, size_t bytes) {
  if (madvise(block, bytes, MADV_POPULATE_WRITE) == 0) return;
  TouchSmallPages(block, 0, bytes);
}

}  // namespace

void* AllocateLevelMemory(size_t bytes) {
  // Whole pages from mmap are zero already; the advice is only a hint, refused or not.
  size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) FatalError("Failed to allocate\n");
  // Keep the block on a 2 MiB boundary, remembering the mapping's start and length before it.
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  uintptr_t block = (start + 2 * sizeof(size_t) + kHugePage - 1) / kHugePage * kHugePage;
  size_t* header = reinterpret_cast<size_t*>(block) - 2;
  header[0] = start;
  header[1] = length;
  // With a team the huge pages are faulted in parallel and then spare the rows' walks through the
  // page tables. A single thread takes every fault on its own path, and where the host of a
  // virtual machine takes back free memory (free page reporting), a huge page whose memory it took
  // back costs far more to fault in than its small pages mapped in one call: at 2 GiB, 2.3-2.8 s
  // against 0.84 s, and an in-memory solve of 64 megapixels on one thread 7.6-7.8 s against
  // 6.3-6.9 s.
  if (SolverThreads() > 1) {
    madvise(reinterpret_cast<void*>(block), length - (block - start), MADV_HUGEPAGE);
    FaultInOnTheTeam(reinterpret_cast<char*>(block), bytes);
  } else {
    PopulateSmallPages(reinterpret_cast<char*>(block), bytes);
  }
  return reinterpret_cast<void*>(block);
}

void FreeLevelMemory(void* block) {
  if (!block) return;
  const size_t* header = static_cast<const size_t*>(block) - 2;
  munmap(reinterpret_cast<void*>(header[0]), header[1]);
}
