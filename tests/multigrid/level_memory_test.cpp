// Level memory comes back zeroed and on a 2 MiB boundary, and is mapped in before or behind the writes of the pass that fills it.
#include "multigrid/level_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "multigrid/channel_team.h"

namespace {

// Pages of [block, block + bytes) that are not resident.
size_t MissingPages(const char* block, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  if (mincore(const_cast<char*>(block), bytes, resident.data()) != 0) return resident.size();
  size_t missing = 0;
  for (unsigned char flags : resident) missing += (flags & 1) ? 0 : 1;
  return missing;
}

// Whether every page of every block is resident within a few seconds.
bool AllMappedInSoon(const std::vector<char*>& blocks, const std::vector<size_t>& sizes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t missing = 0;
    for (size_t b = 0; b < blocks.size(); b++) missing += MissingPages(blocks[b], sizes[b]);
    if (missing == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Every block of a chain comes back aligned and zero, the rows the caller stores before and
// while the pages are mapped in stay, and every page is resident soon after the pass begins:
// mapped in behind it for fewer threads than processors, before it for a team on all of them.
TEST(LevelMemory, ZeroedAlignedAndMappedInBehindTheWritesForEveryThreadCount) {
  const std::vector<size_t> sizes = {1, 4096 * 3 + 1, (size_t(3) << 20) + 5, size_t(9) << 20, size_t(40) << 20};
  for (int threads : {1, 4, DefaultSolverThreads()}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    SetSolverThreads(threads);
    std::vector<char*> blocks;
    for (size_t bytes : sizes) {
      char* block = static_cast<char*>(AllocateLevelMemory(bytes));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (uintptr_t(2) << 20), 0u) << bytes << " bytes";
      blocks.push_back(block);
    }
    // Rows stored before the mapping begins, and while it runs, front to back as a pass stores them.
    char* largest = blocks.back();
    const size_t half = sizes.back() / 2;
    memset(largest, 0x11, 4096);
    BeginMappingLevelMemory();
    for (size_t offset = 4096; offset < half; offset += 4096) memset(largest + offset, 0x5a, 4096);
    EXPECT_TRUE(AllMappedInSoon(blocks, sizes));
    size_t wrong = 0;
    for (size_t i = 0; i < 4096; i++) wrong += largest[i] != 0x11;
    for (size_t i = 4096; i < half; i++) wrong += largest[i] != 0x5a;
    for (size_t i = half; i < sizes.back(); i++) wrong += largest[i] != 0;
    for (size_t b = 0; b + 1 < blocks.size(); b++)
      for (size_t i = 0; i < sizes[b]; i++) wrong += blocks[b][i] != 0;
    EXPECT_EQ(wrong, 0u);
    for (size_t b = 0; b < blocks.size(); b++) {
      memset(blocks[b], 0x77, sizes[b]);
      EXPECT_EQ(blocks[b][sizes[b] - 1], 0x77);
      FreeLevelMemory(blocks[b]);
    }
  }
  SetSolverThreads(1);
  FreeLevelMemory(nullptr);
}

// Whether [block, block + bytes) is unmapped within a few seconds: freed memory goes back to the
// system on the mapping thread.
bool UnmappedSoon(const char* block, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mincore(const_cast<char*>(block), bytes, resident.data()) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return errno == ENOMEM;
}

// A block freed while it is being mapped in, and one freed before its mapping began, leave the
// blocks made after them whole, and every freed block goes back to the system.
TEST(LevelMemory, FreedWhileBeingMappedIn) {
  const size_t bytes = size_t(64) << 20;
  char* early = static_cast<char*>(AllocateLevelMemory(bytes));
  BeginMappingLevelMemory();
  FreeLevelMemory(early);
  char* never = static_cast<char*>(AllocateLevelMemory(bytes));
  FreeLevelMemory(never);
  char* later = static_cast<char*>(AllocateLevelMemory(bytes));
  BeginMappingLevelMemory();
  EXPECT_TRUE(AllMappedInSoon({later}, {bytes}));
  size_t nonzero = 0;
  for (size_t i = 0; i < bytes; i++) nonzero += later[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  FreeLevelMemory(later);
  EXPECT_TRUE(UnmappedSoon(later, bytes));
}

}  // namespace
