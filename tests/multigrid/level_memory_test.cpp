// Level memory comes back zeroed, on a 2 MiB boundary and already mapped in, for one thread or a team.
#include "multigrid/level_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

TEST(LevelMemory, ZeroedAlignedAndMappedInForEveryThreadCount) {
  const size_t sizes[] = {1, 4096 * 3 + 1, (size_t(3) << 20) + 5, size_t(9) << 20};
  for (int threads : {1, 4}) {
    SetSolverThreads(threads);
    for (size_t bytes : sizes) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << bytes << " bytes");
      char* block = static_cast<char*>(AllocateLevelMemory(bytes));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (uintptr_t(2) << 20), 0u);
      EXPECT_EQ(MissingPages(block, bytes), 0u);
      size_t nonzero = 0;
      for (size_t i = 0; i < bytes; i++) nonzero += block[i] != 0;
      EXPECT_EQ(nonzero, 0u);
      memset(block, 0x5a, bytes);
      EXPECT_EQ(block[bytes - 1], 0x5a);
      FreeLevelMemory(block);
    }
  }
  SetSolverThreads(1);
  FreeLevelMemory(nullptr);
}

}  // namespace
